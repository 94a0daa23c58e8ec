// A controller with two completion threads delivers two completions at
// once: each of two bulk transfers' completion routines waits until the
// other has started. With one thread the first would wait in vain, and
// routines run one at a time in the order the wire finished their transfers,
// whichever wire thread delivers them.
#include <usbdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/wire_fixture.hpp"

namespace vorn::test {
namespace {

struct Rendezvous {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;  // lock
    int finished = 0; // lock
    int metTheOther = 0; // lock: routines that saw the other one running beside them
    int running = 0;     // lock
    int mostRunning = 0; // lock: the most routines that ran at once
    std::vector<int> order; // lock: the transfers' numbers, as their routines started
    std::chrono::milliseconds patience{5000}; // how long a routine waits for the other
    bool released = false; // lock: HoldTheFirst lets the first routine go on
};

struct Transfer {
    URB urb{};
    UCHAR buffer[512]{};
    PIRP irp = nullptr;
    Rendezvous *meeting = nullptr;
    int number = 0;
};

NTSTATUS MeetTheOther(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto *t = static_cast<Transfer *>(context);
    Rendezvous &r = *t->meeting;
    std::unique_lock g(r.lock);
    ++r.started;
    r.order.push_back(t->number);
    r.mostRunning = std::max(r.mostRunning, ++r.running);
    r.changed.notify_all();
    if (r.changed.wait_for(g, r.patience, [&r] { return r.started == 2; })) ++r.metTheOther;
    --r.running;
    ++r.finished;
    r.changed.notify_all();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Records its transfer's number; the first routine to start waits until the
// test releases it.
NTSTATUS HoldTheFirst(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto *t = static_cast<Transfer *>(context);
    Rendezvous &r = *t->meeting;
    std::unique_lock g(r.lock);
    r.order.push_back(t->number);
    r.mostRunning = std::max(r.mostRunning, ++r.running);
    if (++r.started == 1) {
        r.changed.notify_all();
        r.changed.wait_for(g, kWireTimeout, [&r] { return r.released; });
    }
    --r.running;
    ++r.finished;
    r.changed.notify_all();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class CompletionThreadsTest : public WireTest {
protected:
    // A bulk transfer on `endpoint` (IN, or OUT of the whole buffer) whose
    // completion routine is `routine`.
    void Prepare(Transfer &t, UCHAR endpoint, Rendezvous &meeting, int number,
                 PIO_COMPLETION_ROUTINE routine = MeetTheOther)
    {
        t.meeting = &meeting;
        t.number = number;
        t.irp = IoAllocateIrp(pdo_->StackSize, FALSE);
        ASSERT_NE(t.irp, nullptr);
        const bool in = (endpoint & 0x80) != 0;
        UsbBuildInterruptOrBulkTransferRequest(&t.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe(endpoint),
                                               t.buffer, nullptr, sizeof t.buffer,
                                               in ? USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN : 0, nullptr);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(t.irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sp->Parameters.Others.Argument1 = &t.urb;
        IoSetCompletionRoutine(t.irp, routine, &t, TRUE, TRUE, TRUE);
    }
};

TEST_F(CompletionThreadsTest, TwoCompletionThreadsRunTwoCompletionRoutinesAtOnce)
{
    completionThreads_ = 2;
    ASSERT_NO_FATAL_FAILURE(Start(usb::WireMode::Unpaced));
    Rendezvous meeting;
    Transfer transfers[2];
    // The source-sink function fills every IN transfer at once.
    for (Transfer &t : transfers) ASSERT_NO_FATAL_FAILURE(Prepare(t, 0x82, meeting, 0));
    for (Transfer &t : transfers) EXPECT_NT(STATUS_PENDING, IoCallDriver(pdo_, t.irp));
    {
        std::unique_lock g(meeting.lock);
        ASSERT_TRUE(meeting.changed.wait_for(g, kWireTimeout, [&meeting] { return meeting.finished == 2; }));
        EXPECT_EQ(meeting.metTheOther, 2);
    }
    for (Transfer &t : transfers) {
        EXPECT_NT(STATUS_SUCCESS, t.irp->IoStatus.Status);
        EXPECT_EQ(t.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, sizeof t.buffer);
        IoFreeIrp(t.irp);
    }
}

// One completion thread: a transfer cancelled from this thread is delivered
// by the completion thread; one the wire finishes while that routine runs
// waits for it, though the wire's own thread could deliver it at once.
TEST_F(CompletionThreadsTest, OneCompletionThreadRunsRoutinesOneAtATimeInTheOrderTheTransfersFinished)
{
    ASSERT_NO_FATAL_FAILURE(Start(usb::WireMode::Unpaced));
    Rendezvous meeting;
    meeting.patience = std::chrono::milliseconds(200); // proves the second did not start beside the first
    Transfer cancelled, filled;
    // The scripted function answers nothing until told: the transfer waits.
    ASSERT_NO_FATAL_FAILURE(Prepare(cancelled, 0x81, meeting, 1));
    ASSERT_NO_FATAL_FAILURE(Prepare(filled, 0x82, meeting, 2));
    EXPECT_NT(STATUS_PENDING, IoCallDriver(pdo_, cancelled.irp));
    EXPECT_TRUE(IoCancelIrp(cancelled.irp));
    {
        std::unique_lock g(meeting.lock);
        ASSERT_TRUE(meeting.changed.wait_for(g, kWireTimeout, [&meeting] { return meeting.started == 1; }));
    }
    EXPECT_NT(STATUS_PENDING, IoCallDriver(pdo_, filled.irp));
    {
        std::unique_lock g(meeting.lock);
        ASSERT_TRUE(meeting.changed.wait_for(g, kWireTimeout, [&meeting] { return meeting.finished == 2; }));
        EXPECT_EQ(meeting.mostRunning, 1);
        EXPECT_EQ(meeting.order, (std::vector<int>{1, 2}));
    }
    EXPECT_NT(STATUS_CANCELLED, cancelled.irp->IoStatus.Status);
    EXPECT_NT(STATUS_SUCCESS, filled.irp->IoStatus.Status);
    IoFreeIrp(cancelled.irp);
    IoFreeIrp(filled.irp);
}

// Completions keep the order their transfers finished in, whichever thread
// finished them: the wire finishes two transfers in one pass (both due after
// the same delay), and while the first one's routine runs this thread cancels
// a third. The cancelled one is delivered last, though it was queued while
// the wire's second was still undelivered.
TEST_F(CompletionThreadsTest, ATransferCancelledWhileTheWireDeliversCompletesAfterThoseTheWireFinishedBefore)
{
    ASSERT_NO_FATAL_FAILURE(Start(usb::WireMode::Unpaced));
    usb::EndpointFaults delayed;
    delayed.delayMs = 10;
    model_->SetFaults(0x82, delayed);
    model_->SetFaults(0x02, delayed);
    Rendezvous meeting;
    Transfer in, out, cancelled;
    ASSERT_NO_FATAL_FAILURE(Prepare(in, 0x82, meeting, 1, HoldTheFirst));
    ASSERT_NO_FATAL_FAILURE(Prepare(out, 0x02, meeting, 2, HoldTheFirst));
    ASSERT_NO_FATAL_FAILURE(Prepare(cancelled, 0x81, meeting, 3, HoldTheFirst)); // the scripted function waits
    for (Transfer *t : {&in, &out, &cancelled}) EXPECT_NT(STATUS_PENDING, IoCallDriver(pdo_, t->irp));
    clock().AdvanceMs(10);
    {
        std::unique_lock g(meeting.lock);
        ASSERT_TRUE(meeting.changed.wait_for(g, kWireTimeout, [&meeting] { return meeting.started == 1; }));
    }
    EXPECT_TRUE(IoCancelIrp(cancelled.irp));
    {
        std::unique_lock g(meeting.lock);
        meeting.released = true;
        meeting.changed.notify_all();
        ASSERT_TRUE(meeting.changed.wait_for(g, kWireTimeout, [&meeting] { return meeting.finished == 3; }));
        ASSERT_EQ(meeting.order.size(), 3u);
        EXPECT_EQ(meeting.order[2], 3);
        EXPECT_EQ(meeting.order[0] + meeting.order[1], 3); // the wire's two, in the order it finished them
        EXPECT_EQ(meeting.mostRunning, 1);
    }
    EXPECT_NT(STATUS_SUCCESS, in.irp->IoStatus.Status);
    EXPECT_NT(STATUS_SUCCESS, out.irp->IoStatus.Status);
    EXPECT_NT(STATUS_CANCELLED, cancelled.irp->IoStatus.Status);
    for (Transfer *t : {&in, &out, &cancelled}) IoFreeIrp(t->irp);
}

} // namespace
} // namespace vorn::test
