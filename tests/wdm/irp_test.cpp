// IRPs on their way down a device stack and back up.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/wdm_test_driver.hpp"
#include "support/platform_fixture.hpp"
#include "wdm/io_manager.hpp"
#include "wdm/irp_plumbing.hpp"

namespace vorn::test {
namespace {

struct Trace {
    std::vector<std::string> calls;
};

// Each layer above the bottom copies its location down and watches the IRP
// come back with a completion routine that records who it ran for.
struct Layer {
    Trace *trace;
    std::string name;
    PDEVICE_OBJECT device;
    NTSTATUS routineResult = STATUS_SUCCESS;
    PIRP held = nullptr;
};

NTSTATUS Watch(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto *layer = static_cast<Layer *>(context);
    EXPECT_EQ(device, layer->device) << layer->name;
    layer->trace->calls.push_back(layer->name + " completion");
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (layer->routineResult == STATUS_MORE_PROCESSING_REQUIRED) layer->held = irp;
    return layer->routineResult;
}

class IrpTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        driver_ = std::make_unique<TestDriver>();
        bottom_ = driver_->CreateDevice({.name = u"\\Device\\VornStack"});
        middle_.device = driver_->CreateDevice({.attachTo = bottom_});
        top_.device = driver_->CreateDevice({.attachTo = middle_.device});
        for (Layer *l : {&middle_, &top_}) {
            l->trace = &trace_;
            TestExt(l->device)->handlers[IRP_MJ_DEVICE_CONTROL] = [l](PDEVICE_OBJECT d, PIRP irp) {
                l->trace->calls.push_back(l->name + " dispatch");
                IoCopyCurrentIrpStackLocationToNext(irp);
                IoSetCompletionRoutine(irp, Watch, l, TRUE, TRUE, TRUE);
                return IoCallDriver(TestExt(d)->lower, irp);
            };
        }
        middle_.name = "middle";
        top_.name = "top";
        TestExt(bottom_)->handlers[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
            trace_.calls.push_back("bottom completes");
            return TestDriver::Complete(irp, STATUS_SUCCESS, 0);
        };
    }
    void TearDown() override
    {
        driver_.reset();
        PlatformTest::TearDown();
    }

    std::unique_ptr<TestDriver> driver_;
    PDEVICE_OBJECT bottom_ = nullptr;
    Layer middle_, top_;
    Trace trace_;
};

TEST_F(IrpTest, StackSizeGrowsWithEachAttachedDevice)
{
    EXPECT_EQ(bottom_->StackSize, 1);
    EXPECT_EQ(middle_.device->StackSize, 2);
    EXPECT_EQ(top_.device->StackSize, 3);
    EXPECT_EQ(IoGetAttachedDevice(bottom_), top_.device);
}

TEST_F(IrpTest, CompletionRoutinesRunBottomUpWithTheirOwnDevice)
{
    io::Handle h;
    ASSERT_NT_SUCCESS(io::Open("\\Device\\VornStack", {}, &h));
    EXPECT_NT_SUCCESS(h.DeviceIoControl(CTL_CODE(0x22, 1, METHOD_BUFFERED, 0), nullptr, 0, nullptr, 0));
    EXPECT_EQ(trace_.calls, (std::vector<std::string>{"top dispatch", "middle dispatch", "bottom completes",
                                                      "middle completion", "top completion"}));
}

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionUntilTheOwnerCompletesAgain)
{
    // The top layer takes the IRP back on its way up, then finishes it later.
    TestExt(top_.device)->handlers[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT d, PIRP irp) {
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Watch, &top_, TRUE, TRUE, TRUE);
        IoCallDriver(TestExt(d)->lower, irp);
        return STATUS_PENDING;
    };
    top_.routineResult = STATUS_MORE_PROCESSING_REQUIRED;
    io::Handle h;
    io::OpenParams p;
    p.overlapped = true;
    ASSERT_NT_SUCCESS(io::Open("\\Device\\VornStack", p, &h));
    io::Overlapped ov;
    EXPECT_NT(STATUS_PENDING, h.DeviceIoControl(CTL_CODE(0x22, 1, METHOD_BUFFERED, 0), nullptr, 0, nullptr, 0,
                                                nullptr, &ov));
    ASSERT_NE(top_.held, nullptr);
    EXPECT_FALSE(ov.Done());
    top_.held->IoStatus.Status = STATUS_DEVICE_BUSY; // the owner decides the final outcome
    IoCompleteRequest(top_.held, IO_NO_INCREMENT);
    EXPECT_NT(STATUS_DEVICE_BUSY, ov.Wait());
}

// A driver-allocated IRP: the invoke flags decide which routines run.
struct Seen {
    int calls = 0;
};
NTSTATUS Count(PDEVICE_OBJECT, PIRP, PVOID context)
{
    static_cast<Seen *>(context)->calls++;
    return STATUS_SUCCESS;
}
NTSTATUS Reclaim(PDEVICE_OBJECT, PIRP, PVOID context)
{
    static_cast<Seen *>(context)->calls++;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IrpTest, InvokeFlagsSelectTheRoutinesThatRun)
{
    struct Case {
        NTSTATUS status;
        bool cancelled;
        BOOLEAN onSuccess, onError, onCancel;
        int expected;
    } cases[] = {
        {STATUS_SUCCESS, false, TRUE, FALSE, FALSE, 1},   {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, 0},
        {STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, 1}, {STATUS_UNSUCCESSFUL, false, TRUE, FALSE, TRUE, 0},
        {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, 1},  {STATUS_CANCELLED, true, TRUE, FALSE, FALSE, 0},
        {STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, 1}, // a warning is not a success
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status << " " << int(c.onSuccess) << int(c.onError)
                                        << int(c.onCancel));
        TestExt(bottom_)->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&c](PDEVICE_OBJECT, PIRP irp) {
            irp->Cancel = c.cancelled;
            return TestDriver::Complete(irp, c.status);
        };
        PIRP irp = IoAllocateIrp(bottom_->StackSize + 1, FALSE);
        ASSERT_NE(irp, nullptr);
        Seen probe, owner;
        // The sender keeps a location of its own whose routine always runs and
        // takes the IRP back; the probe sits in the location of the bottom device.
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
        own->DeviceObject = top_.device;
        own->CompletionRoutine = Reclaim;
        own->Context = &owner;
        own->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, Count, &probe, c.onSuccess, c.onError, c.onCancel);
        IoCallDriver(bottom_, irp);
        EXPECT_EQ(probe.calls, c.expected);
        EXPECT_EQ(owner.calls, 1);
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, AnIrpSentAndWaitedForComesBackWithTheOutcomeTheStackBelowGaveIt)
{
    // The middle layer forwards and waits; the bottom pends the IRP and ends
    // it from another thread, so both waits really block.
    TestExt(middle_.device)->handlers[IRP_MJ_PNP] = [](PDEVICE_OBJECT d, PIRP irp) {
        NTSTATUS below = ForwardIrpAndWait(TestExt(d)->lower, irp);
        return CompleteIrp(irp, below, irp->IoStatus.Information + 1);
    };
    std::thread finisher;
    TestExt(bottom_)->handlers[IRP_MJ_PNP] = [&finisher](PDEVICE_OBJECT, PIRP irp) {
        EXPECT_NT(STATUS_NOT_SUPPORTED, irp->IoStatus.Status); // how a PnP IRP starts out
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType, BusQueryInstanceID);
        IoMarkIrpPending(irp);
        finisher = std::thread([irp] { CompleteIrp(irp, STATUS_DEVICE_BUSY, 41); });
        return STATUS_PENDING;
    };
    TestExt(top_.device)->handlers[IRP_MJ_PNP] = TestDriver::PassDown;
    ULONG_PTR information = 0;
    EXPECT_NT(STATUS_DEVICE_BUSY,
              SendNewIrpAndWait(top_.device, IRP_MJ_PNP, IRP_MN_QUERY_ID,
                                [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = BusQueryInstanceID; },
                                &information));
    finisher.join();
    EXPECT_EQ(information, 42U);
}

} // namespace
} // namespace vorn::test
