// I/O targets from the driver's side: the device's default target, sending
// requests the driver created or received from a queue, completion
// routines, time-outs, stopping and starting the target, and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fx_fixture.hpp"
#include "wdm/timer_service.hpp"

namespace vorn::test {
namespace {

using io::Handle;
using io::Overlapped;

// What the device below does with a control request: answer at once, or
// keep it until the test completes it.
constexpr ULONG kAnswer = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x910, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kPark = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x911, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr char kData[] = "abcdefgh";

// The WDM device below the framework device. kAnswer requests complete at
// once with answerStatus/answerInformation (and kData in the system buffer
// when there is one); kPark requests wait, cancelable unless `cancelable`
// is false, until CompleteNext or their cancellation.
class Lower {
public:
    static Lower *current; // the cancel routine is a plain function

    NTSTATUS answerStatus = STATUS_SUCCESS;
    ULONG_PTR answerInformation = 0;
    std::atomic<bool> cancelable{true};
    // Cancelled requests complete a little later on a thread of their own,
    // so that whoever waits for them really has to wait.
    std::atomic<bool> deferCancel{false};
    std::atomic<int> received{0};
    // Set while the test holds the target stopped: whatever arrives then
    // came through a stopped target.
    std::atomic<bool> closed{false};
    std::atomic<int> receivedWhileClosed{0};

    NTSTATUS Dispatch(PIRP irp)
    {
        received++;
        if (closed) receivedWhileClosed++;
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode != kPark) {
            Fill(irp, answerInformation);
            return TestDriver::Complete(irp, answerStatus, answerInformation);
        }
        bool cancelledAlready = false;
        {
            std::lock_guard g(mutex_);
            IoMarkIrpPending(irp);
            if (cancelable) {
                IoSetCancelRoutine(irp, Cancel);
                cancelledAlready =
                    __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr) != nullptr;
            }
            if (!cancelledAlready) irps_.push_back(irp);
        }
        if (cancelledAlready) TestDriver::Complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }

    // Completes the oldest kept request that is not being cancelled.
    bool CompleteNext(NTSTATUS status, ULONG_PTR information = 0)
    {
        PIRP irp = nullptr;
        {
            std::lock_guard g(mutex_);
            for (auto it = irps_.begin(); it != irps_.end(); ++it) {
                if (IoSetCancelRoutine(*it, nullptr) != nullptr || !cancelable) {
                    irp = *it;
                    irps_.erase(it);
                    break;
                }
            }
        }
        if (irp == nullptr) return false;
        Fill(irp, information);
        TestDriver::Complete(irp, status, information);
        return true;
    }

    size_t Kept()
    {
        std::lock_guard g(mutex_);
        return irps_.size();
    }

    void Join()
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard g(mutex_);
            threads.swap(threads_);
        }
        for (auto &t : threads) t.join();
    }

private:
    static void Fill(PIRP irp, ULONG_PTR information)
    {
        if (irp->AssociatedIrp.SystemBuffer != nullptr && information != 0)
            std::memcpy(irp->AssociatedIrp.SystemBuffer, kData, information);
    }

    static VOID Cancel(PDEVICE_OBJECT, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        Lower *self = current;
        std::lock_guard g(self->mutex_);
        self->irps_.erase(std::remove(self->irps_.begin(), self->irps_.end(), irp), self->irps_.end());
        if (self->deferCancel) {
            self->threads_.emplace_back([irp] {
                // Nothing shows the stop waiting for this completion: the
                // pause gives a stop that returns too early time to show it.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                TestDriver::Complete(irp, STATUS_CANCELLED);
            });
            return;
        }
        TestDriver::Complete(irp, STATUS_CANCELLED);
    }

    std::mutex mutex_; // guards irps_ and threads_
    std::deque<PIRP> irps_;
    std::vector<std::thread> threads_;
};
Lower *Lower::current = nullptr;

// What a completion routine saw; `calls` is written last.
struct Seen {
    std::atomic<int> calls{0};
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    WDF_REQUEST_TYPE type = WdfRequestTypeNoFormat;
    WDFIOTARGET target = nullptr;
    NTSTATUS requestStatus = STATUS_PENDING;
};

VOID Record(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context)
{
    auto *seen = static_cast<Seen *>(context);
    seen->status = params->IoStatus.Status;
    seen->information = params->IoStatus.Information;
    seen->type = params->Type;
    seen->target = target;
    seen->requestStatus = WdfRequestGetStatus(request);
    seen->calls++;
}

// A forwarding driver's routine: completes the queue's request with what
// the target answered.
VOID CompleteWithTargetResult(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                              WDFCONTEXT context)
{
    ++*static_cast<std::atomic<int> *>(context);
    WdfRequestCompleteWithInformation(request, params->IoStatus.Status, params->IoStatus.Information);
}

void FormatIoctl(WDFREQUEST request, ULONG code)
{
    IO_STACK_LOCATION stack{};
    stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack.Parameters.DeviceIoControl.IoControlCode = code;
    WdfRequestWdmFormatUsingStackLocation(request, &stack);
}

// Formats for the device below and sets the recording routine.
void Prepare(WDFREQUEST request, ULONG code, Seen *seen)
{
    FormatIoctl(request, code);
    WdfRequestSetCompletionRoutine(request, Record, seen);
}

class IoTargetTest : public FxTest {
protected:
    void SetUp() override
    {
        FxTest::SetUp();
        Lower::current = &lower;
        pdoExt()->handlers[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) { return lower.Dispatch(irp); };
    }

    void TearDown() override
    {
        lower.Join();
        FxTest::TearDown(); // removal cancels whatever a failed test left sent
        lower.Join();
        Lower::current = nullptr;
    }

    void MakeDevice(std::function<NTSTATUS(WDFDEVICE)> configure = {})
    {
        ProbeDeviceOptions o;
        o.name = u"\\Device\\VornTarget";
        o.configure = std::move(configure);
        ASSERT_NT_SUCCESS(AddProbe(o, &device_));
        target_ = WdfDeviceGetIoTarget(device_);
        ASSERT_NE(target_, nullptr);
    }

    WDFREQUEST NewRequest(WDFIOTARGET target = nullptr)
    {
        WDFREQUEST r = nullptr;
        EXPECT_NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target ? target : target_, &r));
        return r;
    }

    void AdvanceMs(int64_t ms)
    {
        clock().AdvanceMs(ms);
        platform().timers().Settle();
    }

    Lower lower;
    WDFDEVICE device_ = nullptr;
    WDFIOTARGET target_ = nullptr;
};

TEST_F(IoTargetTest, DefaultTargetIsTheDeviceBelow)
{
    MakeDevice();
    EXPECT_EQ(WdfIoTargetGetDevice(target_), device_);
    EXPECT_EQ(WdfIoTargetWdmGetTargetDeviceObject(target_), pdo());
    EXPECT_EQ(WdfIoTargetGetState(target_), WdfIoTargetStarted);
}

TEST_F(IoTargetTest, EachSendRunsTheCompletionRoutineOnceWithTheLowerDevicesAnswer)
{
    MakeDevice();
    struct Answer {
        NTSTATUS status;
        ULONG_PTR information;
    };
    const Answer answers[] = {{STATUS_SUCCESS, 7}, {STATUS_DEVICE_BUSY, 0}, {STATUS_BUFFER_OVERFLOW, 3}};
    WDFREQUEST r = NewRequest();
    Seen seen;
    int sends = 0;
    for (const Answer &a : answers) {
        SCOPED_TRACE(sends);
        if (sends > 0) Reuse(r);
        lower.answerStatus = a.status;
        lower.answerInformation = a.information;
        Prepare(r, kAnswer, &seen);
        ASSERT_TRUE(WdfRequestSend(r, target_, WDF_NO_SEND_OPTIONS));
        ++sends;
        EXPECT_EQ(seen.calls.load(), sends);
        EXPECT_NT(a.status, seen.status);
        EXPECT_EQ(seen.information, a.information);
        EXPECT_EQ(seen.type, WdfRequestTypeDeviceControl);
        EXPECT_EQ(seen.target, target_);
        EXPECT_NT(a.status, seen.requestStatus);
    }
    // Reused and formatted again, the request has no routine until one is set.
    Reuse(r);
    FormatIoctl(r, kAnswer);
    ASSERT_TRUE(WdfRequestSend(r, target_, WDF_NO_SEND_OPTIONS));
    EXPECT_EQ(lower.received.load(), sends + 1);
    EXPECT_EQ(seen.calls.load(), sends);
    WdfObjectDelete(r);
}

TEST_F(IoTargetTest, SynchronousSendReturnsOnceTheLowerDeviceCompletes)
{
    MakeDevice();
    WDFREQUEST r = NewRequest();
    Seen seen;
    Prepare(r, kPark, &seen);
    std::thread below([&] {
        if (WaitFor([&] { return lower.Kept() == 1; })) lower.CompleteNext(STATUS_DEVICE_BUSY);
    });
    auto options = Options(WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    EXPECT_TRUE(WdfRequestSend(r, target_, &options)); // sent, whatever the answer
    below.join();
    EXPECT_NT(STATUS_DEVICE_BUSY, WdfRequestGetStatus(r));
    EXPECT_EQ(seen.calls.load(), 0);
}

TEST_F(IoTargetTest, TimeOutCancelsTheRequestWithIoTimeout)
{
    MakeDevice();
    WDFREQUEST r = NewRequest();
    Seen seen;
    Prepare(r, kPark, &seen);
    auto options = Options(0, WDF_REL_TIMEOUT_IN_MS(100));
    ASSERT_TRUE(WdfRequestSend(r, target_, &options));
    AdvanceMs(99);
    EXPECT_EQ(seen.calls.load(), 0);
    AdvanceMs(1);
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_NT(STATUS_IO_TIMEOUT, seen.status);
    EXPECT_NT(STATUS_IO_TIMEOUT, WdfRequestGetStatus(r));
    EXPECT_EQ(lower.Kept(), 0u);

    // Answered in time: the lower device's status, and no late time-out.
    Reuse(r);
    Prepare(r, kPark, &seen);
    ASSERT_TRUE(WdfRequestSend(r, target_, &options));
    ASSERT_TRUE(lower.CompleteNext(STATUS_SUCCESS));
    AdvanceMs(500);
    EXPECT_EQ(seen.calls.load(), 2);
    EXPECT_NT(STATUS_SUCCESS, seen.status);
}

TEST_F(IoTargetTest, TimeOutAlsoEndsARequestWaitingInAStoppedTarget)
{
    MakeDevice();
    WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
    WDFREQUEST r = NewRequest();
    Seen seen;
    Prepare(r, kPark, &seen);
    auto options = Options(0, WDF_REL_TIMEOUT_IN_MS(100));
    ASSERT_TRUE(WdfRequestSend(r, target_, &options));
    AdvanceMs(100);
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_NT(STATUS_IO_TIMEOUT, seen.status);
    ASSERT_NT_SUCCESS(WdfIoTargetStart(target_));
    EXPECT_EQ(lower.received.load(), 0); // it never went down
    EXPECT_EQ(seen.calls.load(), 1);
}

TEST_F(IoTargetTest, SynchronousSendWithATimeOutReturnsIoTimeout)
{
    MakeDevice();
    WDFREQUEST r = NewRequest();
    FormatIoctl(r, kPark);
    std::thread clockThread([&] {
        if (WaitFor([&] { return lower.Kept() == 1; })) AdvanceMs(50);
    });
    auto options = Options(WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, WDF_REL_TIMEOUT_IN_MS(50));
    EXPECT_TRUE(WdfRequestSend(r, target_, &options));
    clockThread.join();
    EXPECT_NT(STATUS_IO_TIMEOUT, WdfRequestGetStatus(r));
    EXPECT_EQ(lower.Kept(), 0u);
}

TEST_F(IoTargetTest, StoppedTargetHoldsRequestsUntilItStarts)
{
    MakeDevice();
    WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
    EXPECT_EQ(WdfIoTargetGetState(target_), WdfIoTargetStopped);
    WDFREQUEST held = NewRequest(), ignoring = NewRequest();
    Seen heldSeen, ignoringSeen;
    Prepare(held, kAnswer, &heldSeen);
    ASSERT_TRUE(WdfRequestSend(held, target_, WDF_NO_SEND_OPTIONS));
    EXPECT_EQ(lower.received.load(), 0);
    EXPECT_EQ(heldSeen.calls.load(), 0);

    Prepare(ignoring, kAnswer, &ignoringSeen);
    auto options = Options(WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
    ASSERT_TRUE(WdfRequestSend(ignoring, target_, &options));
    EXPECT_EQ(lower.received.load(), 1);
    EXPECT_EQ(ignoringSeen.calls.load(), 1);

    ASSERT_NT_SUCCESS(WdfIoTargetStart(target_));
    EXPECT_EQ(WdfIoTargetGetState(target_), WdfIoTargetStarted);
    EXPECT_EQ(lower.received.load(), 2);
    EXPECT_EQ(heldSeen.calls.load(), 1);
    EXPECT_NT(STATUS_SUCCESS, heldSeen.status);

    // What waits in a stopped target is cancelled there by a cancelling stop.
    WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
    Reuse(held);
    Prepare(held, kAnswer, &heldSeen);
    ASSERT_TRUE(WdfRequestSend(held, target_, WDF_NO_SEND_OPTIONS));
    WdfIoTargetStop(target_, WdfIoTargetCancelSentIo);
    EXPECT_EQ(heldSeen.calls.load(), 2);
    EXPECT_NT(STATUS_CANCELLED, heldSeen.status);
    EXPECT_EQ(lower.received.load(), 2);
    ASSERT_NT_SUCCESS(WdfIoTargetStart(target_));
}

TEST_F(IoTargetTest, StopReturnsOnlyAfterTheCompletionRoutinesOfSentRequests)
{
    struct Row {
        WDF_IO_TARGET_SENT_IO_ACTION action;
        NTSTATUS expected;
    };
    for (Row row : {Row{WdfIoTargetCancelSentIo, STATUS_CANCELLED}, Row{WdfIoTargetWaitForSentIoToComplete, STATUS_SUCCESS}}) {
        SCOPED_TRACE(row.action);
        MakeDevice();
        lower.deferCancel = row.action == WdfIoTargetCancelSentIo;
        WDFREQUEST a = NewRequest(), b = NewRequest(), ignoring = NewRequest();
        Seen aSeen, bSeen, ignoringSeen;
        Prepare(a, kPark, &aSeen);
        Prepare(b, kPark, &bSeen);
        Prepare(ignoring, kPark, &ignoringSeen);
        ASSERT_TRUE(WdfRequestSend(a, target_, WDF_NO_SEND_OPTIONS));
        ASSERT_TRUE(WdfRequestSend(b, target_, WDF_NO_SEND_OPTIONS));
        auto options = Options(WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
        ASSERT_TRUE(WdfRequestSend(ignoring, target_, &options));
        ASSERT_EQ(lower.Kept(), 3u);
        std::thread below;
        if (row.action == WdfIoTargetWaitForSentIoToComplete) {
            below = std::thread([&] {
                // The stop holds the target's lock from setting the state
                // until it waits, so once the state reads stopped it waits.
                EXPECT_TRUE(WaitFor([&] { return WdfIoTargetGetState(target_) == WdfIoTargetStopped; }));
                lower.CompleteNext(STATUS_SUCCESS); // the two oldest: a and b
                lower.CompleteNext(STATUS_SUCCESS);
            });
        }
        WdfIoTargetStop(target_, row.action);
        EXPECT_EQ(aSeen.calls.load(), 1);
        EXPECT_EQ(bSeen.calls.load(), 1);
        EXPECT_NT(row.expected, aSeen.status);
        EXPECT_NT(row.expected, bSeen.status);
        if (below.joinable()) below.join();
        lower.Join();
        // Sent regardless of the target's state: neither cancelled nor awaited.
        EXPECT_EQ(ignoringSeen.calls.load(), 0);
        ASSERT_TRUE(lower.CompleteNext(STATUS_SUCCESS));
        EXPECT_EQ(ignoringSeen.calls.load(), 1);
        ASSERT_NT_SUCCESS(WdfIoTargetStart(target_));
        for (WDFREQUEST r : {a, b, ignoring}) WdfObjectDelete(r);
        Remove(device_);
    }
}

TEST_F(IoTargetTest, StopLeavingSentIoPendingReturnsAtOnce)
{
    MakeDevice();
    WDFREQUEST r = NewRequest();
    Seen seen;
    Prepare(r, kPark, &seen);
    ASSERT_TRUE(WdfRequestSend(r, target_, WDF_NO_SEND_OPTIONS));
    WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
    EXPECT_EQ(WdfIoTargetGetState(target_), WdfIoTargetStopped);
    EXPECT_EQ(seen.calls.load(), 0);
    EXPECT_EQ(lower.Kept(), 1u);
    ASSERT_TRUE(lower.CompleteNext(STATUS_SUCCESS, 2));
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.information, 2u);
    ASSERT_NT_SUCCESS(WdfIoTargetStart(target_));
}

TEST_F(IoTargetTest, CancelSentRequestReachesOnlyARequestThatCanBeCancelled)
{
    MakeDevice();
    WDFREQUEST r = NewRequest();
    Seen seen;
    Prepare(r, kPark, &seen);
    EXPECT_FALSE(WdfRequestCancelSentRequest(r)); // not sent

    ASSERT_TRUE(WdfRequestSend(r, target_, WDF_NO_SEND_OPTIONS));
    EXPECT_TRUE(WdfRequestCancelSentRequest(r));
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_NT(STATUS_CANCELLED, seen.status);
    EXPECT_FALSE(WdfRequestCancelSentRequest(r)); // already back

    // The lower device keeps it without a cancel routine.
    lower.cancelable = false;
    Reuse(r);
    Prepare(r, kPark, &seen);
    ASSERT_TRUE(WdfRequestSend(r, target_, WDF_NO_SEND_OPTIONS));
    EXPECT_FALSE(WdfRequestCancelSentRequest(r));
    EXPECT_EQ(seen.calls.load(), 1);
    ASSERT_TRUE(lower.CompleteNext(STATUS_SUCCESS));
    EXPECT_EQ(seen.calls.load(), 2);

    // Waiting in a stopped target: cancelled there.
    WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
    Reuse(r);
    Prepare(r, kPark, &seen);
    ASSERT_TRUE(WdfRequestSend(r, target_, WDF_NO_SEND_OPTIONS));
    EXPECT_TRUE(WdfRequestCancelSentRequest(r));
    EXPECT_EQ(seen.calls.load(), 3);
    EXPECT_NT(STATUS_CANCELLED, seen.status);
    EXPECT_EQ(lower.received.load(), 2);
    ASSERT_NT_SUCCESS(WdfIoTargetStart(target_));
}

TEST_F(IoTargetTest, SendAndForgetHandsTheApplicationsRequestDown)
{
    int presented = 0;
    std::vector<BOOLEAN> sent;
    MakeDevice([&](WDFDEVICE d) {
        ProbeQueueHooks hooks;
        hooks.ioctl = [&, d](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
            ++presented;
            auto options = Options(WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
            BOOLEAN ok = WdfRequestSend(r, WdfDeviceGetIoTarget(d), &options);
            sent.push_back(ok);
            if (!ok) WdfRequestComplete(r, WdfRequestGetStatus(r));
        };
        return MakeProbeQueue(d, {.defaultQueue = true}, hooks, nullptr);
    });
    // Sent regardless of the target's state.
    WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
    Handle h = Open("\\Device\\VornTarget");
    char first[4] = {}, second[4] = {};
    Overlapped a, b;
    EXPECT_NT(STATUS_PENDING, h.DeviceIoControl(kPark, nullptr, 0, first, sizeof first, nullptr, &a));
    EXPECT_NT(STATUS_PENDING, h.DeviceIoControl(kPark, nullptr, 0, second, sizeof second, nullptr, &b));
    // The sequential queue presented the second at once: the first is no
    // longer the driver's.
    EXPECT_EQ(presented, 2);
    EXPECT_EQ(sent, (std::vector<BOOLEAN>{TRUE, TRUE}));
    EXPECT_EQ(lower.Kept(), 2u);
    ASSERT_TRUE(lower.CompleteNext(STATUS_DEVICE_BUSY));
    EXPECT_NT(STATUS_DEVICE_BUSY, a.Wait());
    ASSERT_TRUE(lower.CompleteNext(STATUS_SUCCESS, 3));
    EXPECT_NT(STATUS_SUCCESS, b.Wait());
    EXPECT_EQ(b.Information(), 3u);
    EXPECT_EQ(std::string(second, 3), "abc");
    ASSERT_NT_SUCCESS(WdfIoTargetStart(target_));
}

TEST_F(IoTargetTest, RemovalCancelsWhatWasSentAndWhatWaitsInTheTarget)
{
    MakeDevice();
    WDFREQUEST sent = NewRequest(), waiting = NewRequest();
    Seen sentSeen, waitingSeen;
    Prepare(sent, kPark, &sentSeen);
    ASSERT_TRUE(WdfRequestSend(sent, target_, WDF_NO_SEND_OPTIONS));
    WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
    Prepare(waiting, kPark, &waitingSeen);
    ASSERT_TRUE(WdfRequestSend(waiting, target_, WDF_NO_SEND_OPTIONS));
    Remove(device_);
    EXPECT_EQ(sentSeen.calls.load(), 1);
    EXPECT_NT(STATUS_CANCELLED, sentSeen.status);
    EXPECT_EQ(waitingSeen.calls.load(), 1);
    EXPECT_NT(STATUS_CANCELLED, waitingSeen.status);
    EXPECT_EQ(lower.received.load(), 1);
    EXPECT_EQ(lower.Kept(), 0u);
    WdfObjectDelete(sent);
    WdfObjectDelete(waiting);
}

// Requests that are children of the device (a driver's own, sent over and
// over) may still wait in a stopped target when the device is removed: the
// target is closed first, so each completes as cancelled before it is
// deleted with the device.
TEST_F(IoTargetTest, TheDevicesOwnRequestsWaitingInItsStoppedTargetCompleteBeforeTheyGoWithIt)
{
    MakeDevice();
    WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
    Seen seen[2];
    for (Seen &s : seen) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = device_;
        WDFREQUEST r = nullptr;
        ASSERT_NT_SUCCESS(WdfRequestCreate(&attributes, target_, &r));
        Prepare(r, kAnswer, &s);
        ASSERT_TRUE(WdfRequestSend(r, target_, WDF_NO_SEND_OPTIONS));
    }
    Remove(device_);
    for (Seen &s : seen) {
        EXPECT_EQ(s.calls.load(), 1);
        EXPECT_NT(STATUS_CANCELLED, s.status);
    }
    EXPECT_EQ(lower.received.load(), 0);
}

TEST_F(IoTargetTest, ForwardedQueueRequestCompletesWithTheLowerDevicesAnswer)
{
    struct Row {
        bool routine;    // the driver completes it in its completion routine
        bool answerLater; // the lower device keeps it first
    };
    for (Row row : {Row{true, false}, Row{true, true}, Row{false, false}, Row{false, true}}) {
        SCOPED_TRACE(::testing::Message() << "routine " << row.routine << " later " << row.answerLater);
        std::atomic<int> routineCalls{0};
        MakeDevice([&, row](WDFDEVICE d) {
            ProbeQueueHooks hooks;
            hooks.ioctl = [&, row, d](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
                WdfRequestFormatRequestUsingCurrentType(r);
                if (row.routine) WdfRequestSetCompletionRoutine(r, CompleteWithTargetResult, &routineCalls);
                if (!WdfRequestSend(r, WdfDeviceGetIoTarget(d), WDF_NO_SEND_OPTIONS))
                    WdfRequestComplete(r, WdfRequestGetStatus(r));
            };
            return MakeProbeQueue(d, {.defaultQueue = true}, hooks, nullptr);
        });
        {
            Handle h = Open("\\Device\\VornTarget");
            struct Answer {
                NTSTATUS status;
                ULONG_PTR information;
            };
            for (Answer answer : {Answer{STATUS_SUCCESS, 3}, Answer{STATUS_DEVICE_BUSY, 0}}) {
                char out[4] = {};
                Overlapped ov;
                lower.answerStatus = answer.status;
                lower.answerInformation = answer.information;
                NTSTATUS issued =
                    h.DeviceIoControl(row.answerLater ? kPark : kAnswer, nullptr, 0, out, sizeof out, nullptr, &ov);
                if (row.answerLater) {
                    EXPECT_NT(STATUS_PENDING, issued);
                    ASSERT_TRUE(lower.CompleteNext(answer.status, answer.information));
                }
                EXPECT_NT(answer.status, ov.Wait());
                EXPECT_EQ(ov.Information(), answer.information);
                EXPECT_EQ(std::string(out, answer.information), std::string(kData, answer.information));
            }
        }
        EXPECT_EQ(routineCalls.load(), row.routine ? 2 : 0);
        Remove(device_);
    }
}

// Sends a request made from a fresh IRP with the target's stack size once and
// returns it; the lower device answers STATUS_SUCCESS with 5 bytes.
class IoTargetIrpRequestTest : public IoTargetTest {
protected:
    WDFREQUEST SendFromIrp(PIRP irp, BOOLEAN requestFreesIrp)
    {
        lower.answerStatus = STATUS_SUCCESS;
        lower.answerInformation = 5;
        WDFREQUEST r = nullptr;
        EXPECT_NT_SUCCESS(WdfRequestCreateFromIrp(WDF_NO_OBJECT_ATTRIBUTES, irp, requestFreesIrp, &r));
        if (r == nullptr) return nullptr;
        EXPECT_EQ(WdfRequestWdmGetIrp(r), irp);
        Seen seen;
        Prepare(r, kAnswer, &seen);
        EXPECT_TRUE(WdfRequestSend(r, target_, WDF_NO_SEND_OPTIONS));
        EXPECT_EQ(seen.calls.load(), 1);
        EXPECT_EQ(seen.information, 5u);
        return r;
    }
    PIRP NewIrp() { return IoAllocateIrp(WdfIoTargetWdmGetTargetDeviceObject(target_)->StackSize, FALSE); }
};

TEST_F(IoTargetIrpRequestTest, RequestThatFreesItsIrpTakesItAlong)
{
    MakeDevice();
    PIRP irp = NewIrp();
    ASSERT_NE(irp, nullptr);
    WDFREQUEST r = SendFromIrp(irp, TRUE);
    ASSERT_NE(r, nullptr);
    WdfObjectDelete(r); // the IRP goes with it (a leak shows under the address sanitizer)
}

TEST_F(IoTargetIrpRequestTest, DriverFreesTheIrpAfterDetachingItFromTheRequest)
{
    MakeDevice();
    PIRP irp = NewIrp();
    ASSERT_NE(irp, nullptr);
    WDFREQUEST r = SendFromIrp(irp, FALSE);
    ASSERT_NE(r, nullptr);
    // The driver's way out: detach the IRP, free it, delete the request.
    WDF_REQUEST_REUSE_PARAMS params;
    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    WDF_REQUEST_REUSE_PARAMS_SET_NEW_IRP(&params, nullptr);
    ASSERT_NT_SUCCESS(WdfRequestReuse(r, &params));
    IoFreeIrp(irp);
    WdfObjectDelete(r);
}

TEST_F(IoTargetTest, SendToATargetDeeperThanTheIrpFailsWithRequestNotAccepted)
{
    // A WDM filter between the framework device and its physical device
    // makes the target's stack two deep.
    PDEVICE_OBJECT physical = NewPdo();
    PDEVICE_OBJECT filter = bus_->CreateDevice({.attachTo = physical});
    TestExt(filter)->handlers[IRP_MJ_DEVICE_CONTROL] = TestDriver::PassDown;
    TestExt(physical)->handlers[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        return TestDriver::Complete(irp, STATUS_SUCCESS, 1);
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe({.name = u"\\Device\\VornDeep"}, &device, true, physical));
    WDFIOTARGET target = WdfDeviceGetIoTarget(device);
    ASSERT_EQ(WdfIoTargetWdmGetTargetDeviceObject(target), filter);

    PIRP irp = IoAllocateIrp(1, FALSE);
    WDFREQUEST shallow;
    ASSERT_NT_SUCCESS(WdfRequestCreateFromIrp(WDF_NO_OBJECT_ATTRIBUTES, irp, TRUE, &shallow));
    Seen seen;
    Prepare(shallow, kAnswer, &seen);
    EXPECT_FALSE(WdfRequestSend(shallow, target, WDF_NO_SEND_OPTIONS));
    EXPECT_NT(STATUS_REQUEST_NOT_ACCEPTED, WdfRequestGetStatus(shallow));
    EXPECT_EQ(seen.calls.load(), 0);
    WdfObjectDelete(shallow);

    // A request created for that target has room for it.
    WDFREQUEST sized = NewRequest(target);
    Prepare(sized, kAnswer, &seen);
    ASSERT_TRUE(WdfRequestSend(sized, target, WDF_NO_SEND_OPTIONS));
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_NT(STATUS_SUCCESS, seen.status);
    EXPECT_EQ(seen.information, 1u);
    WdfObjectDelete(sized);
}

TEST_F(IoTargetTest, ConcurrentSendsCancelsAndTargetStopsCompleteEachSendOnce)
{
    MakeDevice();
    constexpr int kSenders = 4;
    constexpr int kRounds = 150;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, cancelled{0};
    // The device below answers whatever it keeps, oldest first.
    std::thread below([&] {
        while (!done) {
            if (!lower.CompleteNext(STATUS_SUCCESS)) std::this_thread::yield();
        }
    });
    // The target stops and starts again and again (from one thread, as the
    // framework requires); sends made meanwhile wait in the target.
    std::thread toggler([&] {
        while (!done) {
            WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
            std::this_thread::yield();
            (void)WdfIoTargetStart(target_);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            WDFREQUEST r = nullptr;
            if (!NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target_, &r))) {
                failures++;
                return;
            }
            Seen seen;
            std::minstd_rand random(static_cast<unsigned>(t + 1));
            for (int round = 1; round <= kRounds; ++round) {
                if (round > 1) {
                    WDF_REQUEST_REUSE_PARAMS params;
                    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
                    if (!NT_SUCCESS(WdfRequestReuse(r, &params))) {
                        failures++;
                        break;
                    }
                }
                Prepare(r, kPark, &seen);
                if (!WdfRequestSend(r, target_, WDF_NO_SEND_OPTIONS)) {
                    failures++;
                    break;
                }
                if (random() % 2) WdfRequestCancelSentRequest(r); // races the answer
                if (!WaitFor([&] { return seen.calls.load() >= round; }) || seen.calls.load() != round) {
                    failures++;
                    break;
                }
                if (seen.status == STATUS_CANCELLED)
                    cancelled++;
                else if (seen.status != STATUS_SUCCESS)
                    failures++;
            }
            // No completion arrives late or twice (a short pause: nothing
            // can be waited on for a completion that must not come).
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (seen.calls.load() != kRounds) failures++;
            WdfObjectDelete(r);
        });
    }
    for (auto &s : senders) s.join();
    done = true;
    toggler.join();
    below.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_EQ(WdfIoTargetGetState(target_), WdfIoTargetStarted);
    EXPECT_EQ(lower.Kept(), 0u);
}

// A read pump as a serial driver runs one: each completion routine reuses
// and resends its request at once, whatever the status, while another
// thread stops the target with cancellation and starts it again. The
// device answers reads at random moments, so resends race the stops.
struct Pump {
    WDFIOTARGET target = nullptr;
    std::atomic<bool> *pumping = nullptr;
    std::atomic<int> sends{0}, ends{0}, refused{0};
};

VOID PumpRoutine(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT context)
{
    auto *pump = static_cast<Pump *>(context);
    pump->ends++;
    if (!*pump->pumping) return;
    WDF_REQUEST_REUSE_PARAMS params;
    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    if (!NT_SUCCESS(WdfRequestReuse(request, &params))) {
        pump->refused++;
        return;
    }
    FormatIoctl(request, kPark);
    WdfRequestSetCompletionRoutine(request, PumpRoutine, pump);
    pump->sends++;
    if (!WdfRequestSend(request, pump->target, WDF_NO_SEND_OPTIONS)) {
        pump->sends--;
        pump->refused++;
    }
}

TEST_F(IoTargetTest, ResendsRacingACancellingStopEndOnceAndStayInTheStoppedTarget)
{
    MakeDevice();
    constexpr int kPumps = 2;
    constexpr int kStops = 150;
    std::atomic<bool> pumping{true}, done{false}, rescue{false};
    std::atomic<int> hungStops{0};
    // The device answers what it keeps while the target is started: an
    // answer in flight when a stop begins makes its routine resend during
    // the stop. Once stopped it answers nothing more, so a stop that waits
    // for a request it did not cancel never returns (unless rescued).
    std::thread below([&] {
        while (!done) {
            bool answer = rescue || WdfIoTargetGetState(target_) == WdfIoTargetStarted;
            if (!answer || !lower.CompleteNext(STATUS_SUCCESS)) std::this_thread::yield();
        }
    });
    Pump pumps[kPumps];
    WDFREQUEST requests[kPumps];
    for (int i = 0; i < kPumps; ++i) {
        pumps[i].target = target_;
        pumps[i].pumping = &pumping;
        requests[i] = NewRequest();
        FormatIoctl(requests[i], kPark);
        WdfRequestSetCompletionRoutine(requests[i], PumpRoutine, &pumps[i]);
        pumps[i].sends++;
        ASSERT_TRUE(WdfRequestSend(requests[i], target_, WDF_NO_SEND_OPTIONS));
    }
    for (int round = 0; round < kStops; ++round) {
        // Stops on a thread of its own, so that a stop that hangs is seen.
        std::atomic<bool> returned{false};
        std::thread stopper([&] {
            WdfIoTargetStop(target_, WdfIoTargetCancelSentIo);
            lower.closed = true;
            returned = true;
        });
        if (!WaitFor([&] { return returned.load(); }, 20000)) {
            hungStops++;
            rescue = true; // let the device answer so that the stop ends
        }
        stopper.join();
        std::this_thread::yield(); // a resend that slipped past the stop would arrive now
        EXPECT_EQ(lower.Kept(), 0u) << "round " << round;
        lower.closed = false;
        EXPECT_NT_SUCCESS(WdfIoTargetStart(target_));
        if (hungStops != 0) break;
    }
    // Once this stop has returned no routine is running and none resends:
    // what it left waiting in the target goes down at the start and ends.
    pumping = false;
    WdfIoTargetStop(target_, WdfIoTargetCancelSentIo);
    EXPECT_NT_SUCCESS(WdfIoTargetStart(target_));
    EXPECT_TRUE(WaitFor([&] {
        for (Pump &p : pumps)
            if (p.ends.load() != p.sends.load()) return false;
        return true;
    }));
    done = true;
    below.join();
    EXPECT_EQ(hungStops.load(), 0);
    EXPECT_EQ(lower.receivedWhileClosed.load(), 0);
    for (Pump &p : pumps) {
        EXPECT_EQ(p.refused.load(), 0);
        EXPECT_EQ(p.ends.load(), p.sends.load()); // each send ended exactly once
    }
    EXPECT_EQ(lower.Kept(), 0u);
    for (WDFREQUEST r : requests) WdfObjectDelete(r);
}

// A DPC that keeps the timer thread until the test opens it, so that DPCs
// queued after it (a time-out's) wait in the DPC queue.
struct TimerThreadGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false, left = false;
    KTIMER timer{};
    KDPC dpc{};

    ~TimerThreadGate()
    {
        // A failed test must not leave the timer thread held.
        Open();
        if (KeCancelTimer(&timer)) return;
        std::unique_lock g(mutex);
        changed.wait(g, [this] { return left; });
    }
    static VOID Hold(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *gate = static_cast<TimerThreadGate *>(context);
        std::unique_lock g(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(g, [gate] { return gate->open; });
        gate->left = true;
        gate->changed.notify_all();
    }
    // Closes the timer thread at the platform time `ms` from now.
    void ArmMs(LONGLONG ms)
    {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Hold, this);
        LARGE_INTEGER due;
        due.QuadPart = WDF_REL_TIMEOUT_IN_MS(ms);
        KeSetTimer(&timer, due, &dpc);
    }
    bool WaitEntered()
    {
        std::unique_lock g(mutex);
        return changed.wait_for(g, std::chrono::seconds(20), [this] { return entered; });
    }
    void Open()
    {
        std::lock_guard g(mutex);
        open = true;
        changed.notify_all();
    }
};

// Records each completion and resends once, with a time-out of its own.
struct ResendOnce {
    WDFIOTARGET target = nullptr;
    LONGLONG resendTimeout = 0;
    bool resent = false;
    std::vector<NTSTATUS> statuses;

    static VOID Routine(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context)
    {
        auto *self = static_cast<ResendOnce *>(context);
        self->statuses.push_back(params->IoStatus.Status);
        if (self->resent) return;
        self->resent = true;
        Reuse(request);
        FormatIoctl(request, kPark);
        WdfRequestSetCompletionRoutine(request, Routine, self);
        auto options = Options(0, self->resendTimeout);
        EXPECT_TRUE(WdfRequestSend(request, self->target, &options));
    }
};

TEST_F(IoTargetTest, ATimeOutThatFellDueForAnEarlierSendLeavesTheResendAlone)
{
    // The device answers a send just as its time-out falls due: the time-out's
    // DPC is queued (behind the gate) when the completion routine resends.
    // The resend waits at the device or, with the target stopped, in the
    // target; only its own time-out ends it.
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "resent to a stopped target" : "resent to the device");
        MakeDevice();
        TimerThreadGate gate;
        gate.ArmMs(100); // before the send's timer: its DPC runs first
        WDFREQUEST r = NewRequest();
        ResendOnce resend;
        resend.target = target_;
        resend.resendTimeout = WDF_REL_TIMEOUT_IN_MS(1000);
        FormatIoctl(r, kPark);
        WdfRequestSetCompletionRoutine(r, ResendOnce::Routine, &resend);
        auto options = Options(0, WDF_REL_TIMEOUT_IN_MS(100));
        ASSERT_TRUE(WdfRequestSend(r, target_, &options));
        clock().AdvanceMs(100);
        ASSERT_TRUE(gate.WaitEntered());
        if (stopped) WdfIoTargetStop(target_, WdfIoTargetLeaveSentIoPending);
        ASSERT_TRUE(lower.CompleteNext(STATUS_SUCCESS)); // the routine resends
        gate.Open();
        platform().timers().Settle();
        EXPECT_EQ(resend.statuses, std::vector<NTSTATUS>{STATUS_SUCCESS});
        EXPECT_EQ(lower.Kept(), stopped ? 0u : 1u);

        AdvanceMs(999);
        EXPECT_EQ(resend.statuses.size(), 1u);
        AdvanceMs(1);
        EXPECT_EQ(resend.statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_IO_TIMEOUT}));
        EXPECT_EQ(lower.Kept(), 0u);
        EXPECT_EQ(lower.received.load(), 1 + (stopped ? 0 : 1));
        if (stopped) {
            ASSERT_NT_SUCCESS(WdfIoTargetStart(target_));
        }
        WdfObjectDelete(r);
        Remove(device_);
        lower.received = 0;
    }
}

using IoTargetDeathTest = IoTargetTest;

TEST_F(IoTargetDeathTest, SendsTheFrameworkRefuses)
{
    struct Row {
        const char *name;
        void (*send)(WDFREQUEST, WDFIOTARGET);
        const char *rule;
    };
    const Row rows[] = {
        {"unformatted", [](WDFREQUEST r, WDFIOTARGET t) { WdfRequestSend(r, t, WDF_NO_SEND_OPTIONS); },
         "WDF_VIOLATION.*\n.*never formatted"},
        {"created request sent and forgotten",
         [](WDFREQUEST r, WDFIOTARGET t) {
             FormatIoctl(r, kAnswer);
             auto options = Options(WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
             WdfRequestSend(r, t, &options);
         },
         "WDF_VIOLATION.*\n.*send-and-forget of a request the driver created"},
    };
    MakeDevice();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DEATH(row.send(NewRequest(), target_), row.rule);
    }
}

} // namespace
} // namespace vorn::test
