// A controller with two completion threads delivers two completions at
// once: each of two bulk transfers' completion routines waits until the
// other has started. With one thread the first would wait in vain.
#include <usbdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/wire_fixture.hpp"

namespace vorn::test {
namespace {

struct Rendezvous {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;  // lock
    int finished = 0; // lock
    int metTheOther = 0; // lock: routines that saw the other one running beside them
};

struct Transfer {
    URB urb{};
    UCHAR buffer[512]{};
    PIRP irp = nullptr;
    Rendezvous *meeting = nullptr;
};

NTSTATUS MeetTheOther(PDEVICE_OBJECT, PIRP, PVOID context)
{
    Rendezvous &r = *static_cast<Transfer *>(context)->meeting;
    std::unique_lock g(r.lock);
    ++r.started;
    r.changed.notify_all();
    if (r.changed.wait_for(g, std::chrono::seconds(5), [&r] { return r.started == 2; })) ++r.metTheOther;
    ++r.finished;
    r.changed.notify_all();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class CompletionThreadsTest : public WireTest {};

TEST_F(CompletionThreadsTest, TwoCompletionThreadsRunTwoCompletionRoutinesAtOnce)
{
    completionThreads_ = 2;
    ASSERT_NO_FATAL_FAILURE(Start(usb::WireMode::Unpaced));
    Rendezvous meeting;
    Transfer transfers[2];
    for (Transfer &t : transfers) {
        t.meeting = &meeting;
        t.irp = IoAllocateIrp(pdo_->StackSize, FALSE);
        ASSERT_NE(t.irp, nullptr);
        // The source-sink function fills every IN transfer at once.
        UsbBuildInterruptOrBulkTransferRequest(&t.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe(0x82),
                                               t.buffer, nullptr, sizeof t.buffer, USBD_SHORT_TRANSFER_OK, nullptr);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(t.irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sp->Parameters.Others.Argument1 = &t.urb;
        IoSetCompletionRoutine(t.irp, MeetTheOther, &t, TRUE, TRUE, TRUE);
    }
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

} // namespace
} // namespace vorn::test
