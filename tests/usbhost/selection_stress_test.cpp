// Real threads against the PDO's pipe and cancel bookkeeping:
//  - transfers submitted on pipe handles while another thread selects
//    interfaces and configurations again (which closes those handles and
//    frees their pipes): each ends exactly once, done, cancelled by the
//    selection or refused as an unknown handle;
//  - a cancel racing a transfer's completion while the same IRP is sent
//    again at once: only the submission the cancel was meant for may end
//    cancelled.
// The interleavings are for AddressSanitizer and ThreadSanitizer.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>

#include "support/wire_fixture.hpp"

namespace vorn::test {
namespace {

using ::testing::AnyOf;

// The wire device's pipes as the last selection left them.
struct PublishedPipes {
    std::atomic<USBD_PIPE_HANDLE> in81{nullptr}, out02{nullptr};
};

class SelectionStressTest : public WireTest {
protected:
    void SetUp() override
    {
        WireTest::SetUp();
        Start(usb::WireMode::Unpaced);
        config_ = model_->layout().configurations.at(0).bytes;
        Configure();
    }

    // SELECT_CONFIGURATION of both interfaces; publishes the new handles.
    void Configure()
    {
        auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
        USBD_INTERFACE_LIST_ENTRY list[3] = {};
        for (UCHAR i = 0; i < 2; ++i) list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1);
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
        ASSERT_NE(urb, nullptr);
        EXPECT_NT_SUCCESS(SendUrb(urb));
        configuration_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        published_.in81 = list[0].Interface->Pipes[0].PipeHandle;
        published_.out02 = list[1].Interface->Pipes[1].PipeHandle;
        ExFreePool(urb);
    }
    // NULL descriptor: every handle closes.
    void Deconfigure()
    {
        URB urb{};
        UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
        EXPECT_NT_SUCCESS(SendUrb(&urb));
    }
    // SELECT_INTERFACE of `number` at alternate 0; publishes its new handle.
    void SelectInterface(UCHAR number)
    {
        const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(2);
        std::vector<UCHAR> memory(std::max<size_t>(size, sizeof(URB))); // the macro writes through a PURB
        auto *urb = reinterpret_cast<PURB>(memory.data());
        UsbBuildSelectInterfaceRequest(urb, size, configuration_, number, 0);
        urb->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(2);
        EXPECT_NT_SUCCESS(SendUrb(urb));
        const USBD_PIPE_INFORMATION *pipes = urb->UrbSelectInterface.Interface.Pipes;
        if (number == 0) published_.in81 = pipes[0].PipeHandle;
        else published_.out02 = pipes[1].PipeHandle;
    }

    std::vector<UCHAR> config_;
    USBD_CONFIGURATION_HANDLE configuration_ = nullptr; // the selecting thread's
    PublishedPipes published_;
};

// A transfer on a handle the selection closed is refused on the caller's
// thread, as an unknown handle.
void ExpectRefusedAsUnknown(NTSTATUS sent, const UrbRequest &r)
{
    EXPECT_NT(STATUS_INVALID_PARAMETER, sent);
    EXPECT_USBD(USBD_STATUS_INVALID_PIPE_HANDLE, r.usbd());
}

TEST_F(SelectionStressTest, TransfersOnReplacedPipesEndCancelledOrRefused)
{
    constexpr int kRounds = 150;
    std::atomic<bool> stop{false};
    std::atomic<int> running{2};
    // Leaves the count on every way out of a thread, so that the selecting
    // thread (which keeps cancelling the IN thread's last transfer) ends.
    struct Leaving {
        std::atomic<int> &count;
        ~Leaving() { count.fetch_sub(1); }
    };

    // IN on the scripted function: nothing to read, so each stays pending
    // until a selection of interface 0 ends it.
    std::thread reader([&] {
        Leaving leaving{running};
        UrbRequest r(pdo_);
        while (!stop.load()) {
            r.Bulk(published_.in81.load(), 512);
            NTSTATUS sent = r.Send();
            ASSERT_TRUE(r.Wait());
            if (sent != STATUS_PENDING) {
                ExpectRefusedAsUnknown(sent, r);
                continue;
            }
            EXPECT_NT(STATUS_CANCELLED, r.status());
            EXPECT_USBD(USBD_STATUS_CANCELED, r.usbd());
        }
    });
    // OUT to the sink: moves at once unless a selection gets there first.
    std::thread writer([&] {
        Leaving leaving{running};
        UrbRequest r(pdo_);
        while (!stop.load()) {
            r.BulkOut(published_.out02.load(), std::vector<UCHAR>(1536, 0x5A));
            NTSTATUS sent = r.Send();
            ASSERT_TRUE(r.Wait());
            if (sent != STATUS_PENDING && r.status() == STATUS_INVALID_PARAMETER) {
                ExpectRefusedAsUnknown(sent, r);
            } else if (r.status() == STATUS_CANCELLED) {
                EXPECT_USBD(USBD_STATUS_CANCELED, r.usbd());
            } else {
                EXPECT_NT(STATUS_SUCCESS, r.status());
                EXPECT_EQ(r.length(), 1536u);
            }
        }
    });

    for (int round = 0; round < kRounds; ++round) {
        SelectInterface(0);
        SelectInterface(1);
        if (round % 8 == 7) {
            Deconfigure();
            Configure();
        }
    }
    stop = true;
    // The reader's last transfer may have gone to a live pipe after the
    // last selection: selecting again ends it.
    while (running.load() > 1) SelectInterface(0);
    reader.join();
    writer.join();

    // Quiet now: a handle from before a selection is unknown, the new one works.
    USBD_PIPE_HANDLE old = published_.out02.load();
    SelectInterface(1);
    UrbRequest r(pdo_);
    r.BulkOut(old, {1, 2, 3});
    ExpectRefusedAsUnknown(r.Send(), r);
    ASSERT_TRUE(r.Wait());
    r.BulkOut(published_.out02.load(), {1, 2, 3});
    EXPECT_NT_SUCCESS(r.Call());
}

// One IRP sent again and again. Even submissions are cancelled by another
// thread while they may be completing; the completion routine sends the
// next (odd) submission at once, without waiting for that cancel to return,
// as a client reusing its IRP from the completion routine may. A
// submission ends cancelled only if its own IRP was cancelled (Cancel set):
// a cancel taken from submission n must never end submission n + 1.
class ResentIrp {
public:
    ResentIrp(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe)
        : pdo_(pdo), pipe_(pipe), irp_(IoAllocateIrp(pdo->StackSize, FALSE)), data_(512, 0x3C)
    {
    }
    ~ResentIrp() { IoFreeIrp(irp_); }

    // The submitting thread: `pairs` even submissions, each cancelled by
    // the cancelling thread, each followed by an odd one.
    void Submit(int pairs)
    {
        for (int n = 0; n < pairs && !failed_.load(); ++n) {
            const int even = 2 * n;
            // The cancel of the previous even submission has returned: the
            // IRP is this thread's alone again.
            std::unique_lock g(lock_);
            ASSERT_TRUE(changed_.wait_for(g, kWireTimeout, [&] { return cancelled_ >= even - 2 && completed_ == even - 1; }));
            g.unlock();
            IoReuseIrp(irp_, STATUS_NOT_SUPPORTED);
            Send(even);
            cancelFor_.store(even);
        }
        std::unique_lock g(lock_);
        EXPECT_TRUE(changed_.wait_for(g, kWireTimeout, [&] { return completed_ == 2 * pairs - 1 || failed_.load(); }));
    }

    // The cancelling thread.
    void Cancel(int pairs)
    {
        for (int even = 0; even < 2 * pairs && !failed_.load(); even += 2) {
            while (cancelFor_.load() < even && !failed_.load()) std::this_thread::yield();
            IoCancelIrp(irp_);
            std::lock_guard g(lock_);
            cancelled_ = even;
            changed_.notify_all();
        }
    }
    void Fail()
    {
        failed_ = true;
        std::lock_guard g(lock_);
        changed_.notify_all();
    }

private:
    // Arms the IRP without IoReuseIrp: a late IoCancelIrp of the previous
    // submission may still be running on another thread (it only sets
    // Cancel and takes the cancel routine, both atomic).
    void Send(int generation)
    {
        std::memset(&urb_, 0, sizeof urb_);
        UsbBuildInterruptOrBulkTransferRequest(&urb_, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe_,
                                               data_.data(), nullptr, static_cast<ULONG>(data_.size()), 0, nullptr);
        irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp_->IoStatus.Information = 0;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp_);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sp->Parameters.Others.Argument1 = &urb_;
        __atomic_store_n(&irp_->Cancel, FALSE, __ATOMIC_SEQ_CST);
        generation_ = generation;
        IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
        (void)IoCallDriver(pdo_, irp_);
    }

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto *self = static_cast<ResentIrp *>(context);
        const int generation = self->generation_;
        const NTSTATUS status = irp->IoStatus.Status;
        const bool cancelSet = __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != FALSE;
        if (status == STATUS_CANCELLED) {
            EXPECT_TRUE(cancelSet) << "submission " << generation << " ended cancelled, but its IRP was never cancelled";
            EXPECT_USBD(USBD_STATUS_CANCELED, self->urb_.UrbHeader.Status);
        } else {
            EXPECT_NT(STATUS_SUCCESS, status) << "submission " << generation;
        }
        if (generation % 2 == 0) {
            self->Send(generation + 1); // at once, while the cancel may still run
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        std::lock_guard g(self->lock_);
        self->completed_ = generation;
        self->changed_.notify_all();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT pdo_;
    USBD_PIPE_HANDLE pipe_;
    PIRP irp_;
    URB urb_{};
    std::vector<UCHAR> data_;
    int generation_ = 0; // written by whoever sends, read by the completion routine of that send
    std::atomic<int> cancelFor_{-1};
    std::atomic<bool> failed_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    int cancelled_ = -2;  // lock_: the even submission whose cancel has returned
    int completed_ = -1;  // lock_: the last odd submission completed
};

TEST_F(SelectionStressTest, ALateCancelNeverEndsTheSubmissionSentAfterIt)
{
    constexpr int kPairs = 300;
    ResentIrp resent(pdo_, published_.out02.load());
    std::thread canceller([&] { resent.Cancel(kPairs); });
    resent.Submit(kPairs);
    if (HasFailure()) resent.Fail();
    canceller.join();
}

} // namespace
} // namespace vorn::test
