// Queues seen from an application: dispatching, the driver's start, stop,
// purge and drain, and the power side's stop, resume and purge notices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fx_fixture.hpp"
#include "wdf/fx_queue.hpp"

namespace vorn::test {
namespace {

using io::Handle;
using io::Overlapped;

constexpr ULONG kHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kAnswer = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Requests a test holds, in arrival order; guarded by its own lock.
struct Held {
    std::mutex mutex;
    std::deque<WDFREQUEST> requests;
    void Add(WDFREQUEST r)
    {
        std::lock_guard g(mutex);
        requests.push_back(r);
    }
    WDFREQUEST Take()
    {
        std::lock_guard g(mutex);
        if (requests.empty()) return nullptr;
        WDFREQUEST r = requests.front();
        requests.pop_front();
        return r;
    }
    size_t Size()
    {
        std::lock_guard g(mutex);
        return requests.size();
    }
    bool Contains(WDFREQUEST r)
    {
        std::lock_guard g(mutex);
        return std::find(requests.begin(), requests.end(), r) != requests.end();
    }
};

VOID CompleteCancelled(WDFREQUEST r) { WdfRequestComplete(r, STATUS_CANCELLED); }

class QueueTest : public FxTest {
protected:
    // A device with a default parallel queue for control requests and a
    // sequential queue for reads, both holding what they receive.
    WDFDEVICE MakeDevice(ProbeQueueOptions reads = {}, ProbeQueueOptions controls = {.dispatch = WdfIoQueueDispatchParallel,
                                                                                    .defaultQueue = true})
    {
        ProbeDeviceOptions o;
        o.name = u"\\Device\\VornQueue";
        o.configure = [this, reads, controls](WDFDEVICE d) {
            ProbeQueueHooks readHooks;
            readHooks.read = [this](WDFQUEUE, WDFREQUEST r, size_t) { OnRead(r); };
            // Control requests forwarded here are held like reads.
            readHooks.ioctl = [this](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) { this->reads.Add(r); };
            readHooks.stop = [this](WDFQUEUE q, WDFREQUEST r, ULONG flags) { OnStop(q, r, flags); };
            readHooks.resume = [this](WDFQUEUE, WDFREQUEST r) { resumed.push_back(r); };
            NTSTATUS s = MakeProbeQueue(d, reads, readHooks, &readQueue);
            if (!NT_SUCCESS(s)) return s;
            s = WdfDeviceConfigureRequestDispatching(d, readQueue, WdfRequestTypeRead);
            if (!NT_SUCCESS(s)) return s;
            ProbeQueueHooks controlHooks;
            controlHooks.ioctl = [this](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) { OnControl(r, code); };
            return MakeProbeQueue(d, controls, controlHooks, &controlQueue);
        };
        WDFDEVICE device;
        EXPECT_NT_SUCCESS(AddProbe(o, &device));
        return device;
    }

    virtual void OnRead(WDFREQUEST r)
    {
        if (cancelableReads) WdfRequestMarkCancelable(r, CompleteCancelled);
        reads.Add(r);
    }
    virtual void OnControl(WDFREQUEST r, ULONG code)
    {
        if (onControl_) {
            onControl_(r);
            return;
        }
        if (code == kHold) {
            controls.Add(r);
            return;
        }
        WdfRequestComplete(r, STATUS_SUCCESS);
    }
    virtual void OnStop(WDFQUEUE q, WDFREQUEST r, ULONG flags)
    {
        if (onStop_) {
            onStop_(q, r, flags);
            return;
        }
        stops.push_back(flags);
        if (flags & WdfRequestStopActionPurge) {
            if (!(flags & WdfRequestStopRequestCancelable) || WdfRequestUnmarkCancelable(r) != STATUS_CANCELLED) {
                reads.Take();
                WdfRequestComplete(r, STATUS_CANCELLED);
            }
            return;
        }
        if (ackOnStop) WdfRequestStopAcknowledge(r, requeueOnStop);
    }

    // Completes the oldest held read with `n` bytes of 'x'.
    void CompleteRead(ULONG n)
    {
        WDFREQUEST r = reads.Take();
        ASSERT_NE(r, nullptr);
        if (cancelableReads) {
            ASSERT_NT_SUCCESS(WdfRequestUnmarkCancelable(r));
        }
        void *buffer;
        ASSERT_NT_SUCCESS(WdfRequestRetrieveOutputBuffer(r, n, &buffer, nullptr));
        std::memset(buffer, 'x', n);
        WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, n);
    }

    WDFQUEUE readQueue = nullptr, controlQueue = nullptr;
    Held reads, controls;
    bool cancelableReads = false;
    bool ackOnStop = true;
    bool requeueOnStop = false;
    std::vector<ULONG> stops;
    std::vector<WDFREQUEST> resumed;
    std::function<void(WDFREQUEST)> onControl_;
    std::function<void(WDFQUEUE, WDFREQUEST, ULONG)> onStop_;
};

TEST_F(QueueTest, SequentialQueuePresentsOneRequestAtATimeInArrivalOrder)
{
    MakeDevice();
    Handle h = Open("\\Device\\VornQueue");
    char buf[3][4];
    Overlapped ov[3];
    for (int i = 0; i < 3; ++i) EXPECT_NT(STATUS_PENDING, h.Read(buf[i], 4, nullptr, &ov[i]));
    EXPECT_EQ(reads.Size(), 1u);
    ULONG queued = 0, owned = 0;
    WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(readQueue, &queued, &owned);
    EXPECT_EQ(queued, 2u);
    EXPECT_EQ(owned, 1u);
    EXPECT_TRUE(WDF_IO_QUEUE_READY(state));
    for (int i = 0; i < 3; ++i) {
        CompleteRead(static_cast<ULONG>(i + 1));
        EXPECT_NT_SUCCESS(ov[i].Wait());
        EXPECT_EQ(ov[i].Information(), static_cast<ULONG_PTR>(i + 1));
    }
    EXPECT_TRUE(WDF_IO_QUEUE_IDLE(WdfIoQueueGetState(readQueue, nullptr, nullptr)));
}

TEST_F(QueueTest, CompletionInsideTheCallbackPresentsTheNextRequestAfterItReturns)
{
    // Reads complete inside EvtIoRead; the queue must present the next one
    // only once the callback has returned, never from inside it.
    int depth = 0, maxDepth = 0, presented = 0;
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornQueue";
    o.configure = [&](WDFDEVICE d) {
        ProbeQueueHooks hooks;
        hooks.read = [&](WDFQUEUE, WDFREQUEST r, size_t) {
            maxDepth = std::max(maxDepth, ++depth);
            ++presented;
            WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 0);
            --depth;
        };
        return MakeProbeQueue(d, {.defaultQueue = true}, hooks, nullptr);
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    Handle h = Open("\\Device\\VornQueue");
    char buf[8][1];
    Overlapped ov[8];
    for (int i = 0; i < 8; ++i) h.Read(buf[i], 1, nullptr, &ov[i]);
    for (auto &v : ov) EXPECT_NT_SUCCESS(v.Wait());
    EXPECT_EQ(presented, 8);
    EXPECT_EQ(maxDepth, 1);
}

TEST_F(QueueTest, ParallelQueueRespectsItsPresentedLimit)
{
    MakeDevice({}, {.dispatch = WdfIoQueueDispatchParallel, .defaultQueue = true, .presentedLimit = 2});
    Handle h = Open("\\Device\\VornQueue");
    Overlapped ov[4];
    for (auto &v : ov) EXPECT_NT(STATUS_PENDING, h.DeviceIoControl(kHold, nullptr, 0, nullptr, 0, nullptr, &v));
    EXPECT_EQ(controls.Size(), 2u);
    WdfRequestComplete(controls.Take(), STATUS_SUCCESS);
    EXPECT_NT_SUCCESS(ov[0].Wait());
    EXPECT_EQ(controls.Size(), 2u); // the third was presented in its place
    // Completing one presents the next: all four go through in the end.
    while (WDFREQUEST r = controls.Take()) WdfRequestComplete(r, STATUS_SUCCESS);
    for (auto &v : ov) EXPECT_NT_SUCCESS(v.Wait());
}

TEST_F(QueueTest, ManualQueueHandsOutRequestsOnlyWhenAsked)
{
    WDFQUEUE manual = nullptr;
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornQueue";
    o.configure = [&](WDFDEVICE d) {
        return MakeProbeQueue(d, {.dispatch = WdfIoQueueDispatchManual, .defaultQueue = true}, {}, &manual);
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    WDFREQUEST r = nullptr;
    EXPECT_NT(STATUS_NO_MORE_ENTRIES, WdfIoQueueRetrieveNextRequest(manual, &r));
    Handle h = Open("\\Device\\VornQueue");
    Overlapped ov;
    EXPECT_NT(STATUS_PENDING, h.DeviceIoControl(kHold, nullptr, 0, nullptr, 0, nullptr, &ov));
    ASSERT_NT_SUCCESS(WdfIoQueueRetrieveNextRequest(manual, &r));
    EXPECT_EQ(WdfRequestGetIoQueue(r), manual);
    WdfRequestComplete(r, STATUS_DEVICE_BUSY);
    EXPECT_NT(STATUS_DEVICE_BUSY, ov.Wait());
}

TEST_F(QueueTest, ZeroLengthTransfersAreCompletedByTheFrameworkUnlessAllowed)
{
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        int presented = 0;
        ProbeDeviceOptions o;
        o.name = u"\\Device\\VornZero";
        o.configure = [&](WDFDEVICE d) {
            ProbeQueueHooks hooks;
            hooks.write = [&](WDFQUEUE, WDFREQUEST r, size_t n) {
                ++presented;
                WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, n);
            };
            return MakeProbeQueue(d, {.defaultQueue = true, .allowZeroLength = allow}, hooks, nullptr);
        };
        WDFDEVICE device;
        ASSERT_NT_SUCCESS(AddProbe(o, &device));
        {
            Handle h = Open("\\Device\\VornZero", false);
            ULONG_PTR n = 99;
            EXPECT_NT_SUCCESS(h.Write("", 0, &n));
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(presented, allow ? 1 : 0);
        Remove(device);
    }
}

TEST_F(QueueTest, RequestsWithNoQueueOrNoHandlerAreInvalid)
{
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornNoQueue";
    o.configure = [](WDFDEVICE d) {
        ProbeQueueHooks hooks;
        hooks.read = [](WDFQUEUE, WDFREQUEST r, size_t) { WdfRequestComplete(r, STATUS_SUCCESS); };
        return MakeProbeQueue(d, {.defaultQueue = true}, hooks, nullptr);
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    Handle h = Open("\\Device\\VornNoQueue", false);
    EXPECT_NT(STATUS_INVALID_DEVICE_REQUEST, h.DeviceIoControl(kHold, nullptr, 0, nullptr, 0));
    char c;
    EXPECT_NT_SUCCESS(h.Read(&c, 1));
}

TEST_F(QueueTest, CreationChecksItsConfiguration)
{
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe({.name = u"\\Device\\VornCreate"}, &device));
    auto create = [&](auto edit) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
        config.EvtIoDefault = [](WDFQUEUE, WDFREQUEST r) { WdfRequestComplete(r, STATUS_SUCCESS); };
        edit(config);
        WDFQUEUE q;
        return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &q);
    };
    EXPECT_NT_SUCCESS(create([](WDF_IO_QUEUE_CONFIG &c) { c.DefaultQueue = TRUE; }));
    EXPECT_NT(STATUS_UNSUCCESSFUL, create([](WDF_IO_QUEUE_CONFIG &c) { c.DefaultQueue = TRUE; }));
    EXPECT_NT(STATUS_WDF_NO_CALLBACK, create([](WDF_IO_QUEUE_CONFIG &c) { c.EvtIoDefault = nullptr; }));
    EXPECT_NT(STATUS_INFO_LENGTH_MISMATCH, create([](WDF_IO_QUEUE_CONFIG &c) { c.Size = 8; }));
    EXPECT_NT(STATUS_INVALID_PARAMETER,
              create([](WDF_IO_QUEUE_CONFIG &c) { c.Settings.Parallel.NumberOfPresentedRequests = 3; }));
    EXPECT_NT_SUCCESS(create([](WDF_IO_QUEUE_CONFIG &c) {
        c.DispatchType = WdfIoQueueDispatchManual;
        c.EvtIoDefault = nullptr;
    }));
}

std::atomic<int> g_stateCallbacks{0};
VOID CountStateCallback(WDFQUEUE, WDFCONTEXT) { g_stateCallbacks++; }

TEST_F(QueueTest, StopKeepsAcceptingAndReportsWhenTheDriverIsDone)
{
    MakeDevice();
    Handle h = Open("\\Device\\VornQueue");
    char a[2], b[2];
    Overlapped first, second;
    h.Read(a, 2, nullptr, &first);
    g_stateCallbacks = 0;
    WdfIoQueueStop(readQueue, CountStateCallback, nullptr);
    EXPECT_TRUE(WDF_IO_QUEUE_STOPPED(WdfIoQueueGetState(readQueue, nullptr, nullptr)) == FALSE); // driver still owns one
    h.Read(b, 2, nullptr, &second);
    EXPECT_EQ(reads.Size(), 1u); // accepted, not presented
    EXPECT_EQ(g_stateCallbacks.load(), 0);
    CompleteRead(2);
    EXPECT_NT_SUCCESS(first.Wait());
    EXPECT_EQ(g_stateCallbacks.load(), 1);
    ULONG queued = 0;
    WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(readQueue, &queued, nullptr);
    EXPECT_TRUE(WDF_IO_QUEUE_STOPPED(state));
    EXPECT_EQ(queued, 1u);
    WdfIoQueueStart(readQueue);
    CompleteRead(1);
    EXPECT_NT_SUCCESS(second.Wait());
}

TEST_F(QueueTest, PurgeCancelsWaitingAndCancelableRequestsAndRefusesNewOnes)
{
    cancelableReads = true;
    MakeDevice({.dispatch = WdfIoQueueDispatchParallel, .presentedLimit = 2});
    Handle h = Open("\\Device\\VornQueue");
    char buf[4][2];
    Overlapped ov[4];
    for (int i = 0; i < 3; ++i) h.Read(buf[i], 2, nullptr, &ov[i]);
    ASSERT_EQ(reads.Size(), 2u);
    // The second held read stops being cancelable: the purge waits for it.
    WDFREQUEST kept = reads.requests.back();
    ASSERT_NT_SUCCESS(WdfRequestUnmarkCancelable(kept));
    g_stateCallbacks = 0;
    WdfIoQueuePurge(readQueue, CountStateCallback, nullptr);
    EXPECT_NT(STATUS_CANCELLED, ov[0].Wait()); // its cancel routine ran
    EXPECT_NT(STATUS_CANCELLED, ov[2].Wait()); // it was still waiting
    EXPECT_NT(STATUS_INVALID_DEVICE_STATE, h.Read(buf[3], 2, nullptr, &ov[3]));
    EXPECT_EQ(g_stateCallbacks.load(), 0);
    reads.requests.clear();
    WdfRequestComplete(kept, STATUS_SUCCESS);
    EXPECT_NT_SUCCESS(ov[1].Wait());
    EXPECT_EQ(g_stateCallbacks.load(), 1);
    EXPECT_TRUE(WDF_IO_QUEUE_PURGED(WdfIoQueueGetState(readQueue, nullptr, nullptr)));
    WdfIoQueueStart(readQueue);
    EXPECT_NT(STATUS_PENDING, h.Read(buf[3], 2, nullptr, &ov[3]));
    ASSERT_NT_SUCCESS(WdfRequestUnmarkCancelable(reads.requests.front()));
    cancelableReads = false;
    CompleteRead(1);
    EXPECT_NT_SUCCESS(ov[3].Wait());
}

TEST_F(QueueTest, PurgeInsideACallbackRunsCancelRoutinesAfterTheCallbackReturns)
{
    cancelableReads = true;
    bool insideControl = false, cancelRanInside = false;
    struct Capture {
        bool *inside;
        bool *ranInside;
    };
    static Capture *capture;
    Capture c{&insideControl, &cancelRanInside};
    capture = &c;
    MakeDevice();
    Handle h = Open("\\Device\\VornQueue");
    char buf[2];
    Overlapped read, control;
    h.Read(buf, 2, nullptr, &read);
    ASSERT_EQ(reads.Size(), 1u);
    ASSERT_NT_SUCCESS(WdfRequestUnmarkCancelable(reads.requests.front()));
    WdfRequestMarkCancelable(reads.requests.front(), [](WDFREQUEST r) {
        *capture->ranInside = *capture->inside;
        WdfRequestComplete(r, STATUS_CANCELLED);
    });
    // The control callback runs under the device's scope lock and purges
    // the read queue from there.
    constexpr ULONG kPurge = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
    onControl_ = [&](WDFREQUEST r) {
        insideControl = true;
        WdfIoQueuePurge(readQueue, nullptr, nullptr);
        insideControl = false;
        WdfRequestComplete(r, STATUS_SUCCESS);
    };
    h.DeviceIoControl(kPurge, nullptr, 0, nullptr, 0, nullptr, &control);
    EXPECT_NT_SUCCESS(control.Wait());
    EXPECT_NT(STATUS_CANCELLED, read.Wait());
    EXPECT_FALSE(cancelRanInside);
    reads.requests.clear();
}

TEST_F(QueueTest, DrainDeliversWhatIsQueuedAndRefusesNewRequests)
{
    MakeDevice();
    Handle h = Open("\\Device\\VornQueue");
    char buf[3][2];
    Overlapped ov[3];
    h.Read(buf[0], 2, nullptr, &ov[0]);
    h.Read(buf[1], 2, nullptr, &ov[1]);
    g_stateCallbacks = 0;
    WdfIoQueueDrain(readQueue, CountStateCallback, nullptr);
    EXPECT_NT(STATUS_INVALID_DEVICE_STATE, h.Read(buf[2], 2, nullptr, &ov[2]));
    CompleteRead(1);
    CompleteRead(1);
    EXPECT_NT_SUCCESS(ov[0].Wait());
    EXPECT_NT_SUCCESS(ov[1].Wait());
    EXPECT_EQ(g_stateCallbacks.load(), 1);
    EXPECT_TRUE(WDF_IO_QUEUE_DRAINED(WdfIoQueueGetState(readQueue, nullptr, nullptr)));
}

TEST_F(QueueTest, ForwardingFollowsTheDestinationsState)
{
    MakeDevice();
    Handle h = Open("\\Device\\VornQueue");
    Overlapped ov;
    h.DeviceIoControl(kHold, nullptr, 0, nullptr, 0, nullptr, &ov);
    WDFREQUEST r = controls.Take();
    ASSERT_NE(r, nullptr);
    WdfRequestMarkCancelable(r, CompleteCancelled);
    EXPECT_NT(STATUS_INVALID_DEVICE_REQUEST, WdfRequestForwardToIoQueue(r, readQueue));
    ASSERT_NT_SUCCESS(WdfRequestUnmarkCancelable(r));
    EXPECT_NT(STATUS_INVALID_DEVICE_REQUEST, WdfRequestForwardToIoQueue(r, controlQueue));
    WdfIoQueueDrain(readQueue, nullptr, nullptr);
    EXPECT_NT(STATUS_WDF_BUSY, WdfRequestForwardToIoQueue(r, readQueue));
    WdfIoQueueStart(readQueue);
    ASSERT_NT_SUCCESS(WdfRequestForwardToIoQueue(r, readQueue));
    EXPECT_EQ(reads.Size(), 1u); // presented by the read queue now
    EXPECT_EQ(WdfRequestGetIoQueue(r), readQueue);
    reads.Take();
    WdfRequestComplete(r, STATUS_SUCCESS);
    EXPECT_NT_SUCCESS(ov.Wait());
}

// ------------------------------------------------------------------ power

TEST_F(QueueTest, PowerDownSuspendsHeldRequestsAndPowerUpResumesThem)
{
    cancelableReads = true;
    ackOnStop = false; // the stop hook below acknowledges by hand
    WDFDEVICE device = MakeDevice();
    Handle h = Open("\\Device\\VornQueue");
    char buf[2][4];
    Overlapped held, later;
    h.Read(buf[0], 4, nullptr, &held);
    ASSERT_EQ(reads.Size(), 1u);
    WDFREQUEST r = reads.requests.front();
    // The driver's stop notice: take back cancelability and acknowledge.
    std::vector<ULONG> flags;
    onStop_ = [&](WDFQUEUE, WDFREQUEST req, ULONG f) {
        flags.push_back(f);
        ASSERT_NT_SUCCESS(WdfRequestUnmarkCancelable(req));
        WdfRequestStopAcknowledge(req, FALSE);
    };
    ASSERT_NT_SUCCESS(PowerDown(device));
    EXPECT_EQ(flags, std::vector<ULONG>{WdfRequestStopActionSuspend | WdfRequestStopRequestCancelable});
    EXPECT_TRUE(WdfIoQueueGetState(readQueue, nullptr, nullptr) & WdfIoQueuePnpHeld);
    h.Read(buf[1], 4, nullptr, &later); // waits while the device sleeps
    ASSERT_NT_SUCCESS(PowerUp(device));
    EXPECT_EQ(resumed, std::vector<WDFREQUEST>{r});
    EXPECT_FALSE(held.Done());
    cancelableReads = false;
    CompleteRead(4); // the handle and its request survived the sleep
    EXPECT_NT_SUCCESS(held.Wait());
    EXPECT_EQ(std::string(buf[0], 4), "xxxx");
    CompleteRead(2);
    EXPECT_NT_SUCCESS(later.Wait());
}

TEST_F(QueueTest, StopNoticeWaitsForThePresentationOfTheRequest)
{
    // A read is completed inside a callback of the device's scope: the next
    // read is taken for presentation, which waits until that callback has
    // returned. A power-down starting meanwhile must not send that read a
    // stop notice before the driver has seen the read itself.
    WDFDEVICE device = MakeDevice();
    Handle h = Open("\\Device\\VornQueue");
    char buf[2][2];
    Overlapped first, second, control;
    h.Read(buf[0], 2, nullptr, &first);
    h.Read(buf[1], 2, nullptr, &second);
    ASSERT_EQ(reads.Size(), 1u);
    std::atomic<int> notices{0}, noticesBeforePresentation{0};
    onStop_ = [&](WDFQUEUE, WDFREQUEST r, ULONG) {
        notices++;
        if (!reads.Contains(r)) noticesBeforePresentation++;
        WdfRequestStopAcknowledge(r, FALSE);
    };
    std::thread powering;
    NTSTATUS powerStatus = STATUS_PENDING;
    bool stopping = false;
    onControl_ = [&](WDFREQUEST c) {
        WdfRequestComplete(c, STATUS_SUCCESS);
        WdfRequestCompleteWithInformation(reads.Take(), STATUS_SUCCESS, 0); // the second read is taken
        powering = std::thread([&] { powerStatus = PowerDown(device); });
        stopping = WaitFor([&] { return (WdfIoQueueGetState(readQueue, nullptr, nullptr) & WdfIoQueuePnpHeld) != 0; });
    };
    EXPECT_NT(STATUS_SUCCESS, h.DeviceIoControl(kAnswer, nullptr, 0, nullptr, 0, nullptr, &control));
    powering.join();
    EXPECT_TRUE(stopping);
    EXPECT_NT_SUCCESS(powerStatus);
    EXPECT_NT_SUCCESS(first.Wait());
    EXPECT_EQ(notices.load(), 1);
    EXPECT_EQ(noticesBeforePresentation.load(), 0);
    ASSERT_NT_SUCCESS(PowerUp(device));
    CompleteRead(2);
    EXPECT_NT_SUCCESS(second.Wait());
}

TEST_F(QueueTest, QueueThatIsNotPowerManagedKeepsDispatchingWhileTheDeviceSleeps)
{
    WDFDEVICE device = MakeDevice({}, {.dispatch = WdfIoQueueDispatchParallel,
                                       .defaultQueue = true,
                                       .powerManaged = WdfFalse});
    Handle h = Open("\\Device\\VornQueue");
    ASSERT_NT_SUCCESS(PowerDown(device));
    EXPECT_TRUE(WdfIoQueueGetState(readQueue, nullptr, nullptr) & WdfIoQueuePnpHeld);
    EXPECT_FALSE(WdfIoQueueGetState(controlQueue, nullptr, nullptr) & WdfIoQueuePnpHeld);
    char buf[2];
    Overlapped read, control;
    EXPECT_NT(STATUS_PENDING, h.Read(buf, 2, nullptr, &read));
    EXPECT_NT(STATUS_SUCCESS, h.DeviceIoControl(kAnswer, nullptr, 0, nullptr, 0, nullptr, &control));
    EXPECT_EQ(reads.Size(), 0u); // the read waits for the device to return to D0
    ASSERT_NT_SUCCESS(PowerUp(device));
    CompleteRead(2);
    EXPECT_NT_SUCCESS(read.Wait());
}

TEST_F(QueueTest, DefaultCallbackReceivesTheTypesWithoutACallbackOfTheirOwn)
{
    std::vector<WDF_REQUEST_TYPE> defaults;
    int readsSeen = 0;
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornQueue";
    o.configure = [&](WDFDEVICE d) {
        ProbeQueueHooks hooks;
        hooks.read = [&](WDFQUEUE, WDFREQUEST r, size_t) {
            ++readsSeen;
            WdfRequestComplete(r, STATUS_SUCCESS);
        };
        hooks.other = [&](WDFQUEUE, WDFREQUEST r) {
            WDF_REQUEST_PARAMETERS params;
            WDF_REQUEST_PARAMETERS_INIT(&params);
            WdfRequestGetParameters(r, &params);
            defaults.push_back(params.Type);
            WdfRequestComplete(r, STATUS_DEVICE_BUSY);
        };
        return MakeProbeQueue(d, {.dispatch = WdfIoQueueDispatchParallel, .defaultQueue = true}, hooks, nullptr);
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    Handle h = Open("\\Device\\VornQueue");
    char buf[2] = {};
    Overlapped read, write, control;
    EXPECT_NT(STATUS_SUCCESS, h.Read(buf, 2, nullptr, &read));
    EXPECT_NT(STATUS_DEVICE_BUSY, h.Write(buf, 2, nullptr, &write));
    EXPECT_NT(STATUS_DEVICE_BUSY, h.DeviceIoControl(kHold, nullptr, 0, nullptr, 0, nullptr, &control));
    EXPECT_EQ(readsSeen, 1);
    EXPECT_EQ(defaults, (std::vector<WDF_REQUEST_TYPE>{WdfRequestTypeWrite, WdfRequestTypeDeviceControl}));
}

// A request requeued at a suspend comes back first, and at the next suspend
// it gets a stop notice again (a transition's notices end with it).
TEST_F(QueueTest, RequeueOnStopPutsTheRequestBackFirstAndTheNextSuspendNotifiesItAgain)
{
    requeueOnStop = true;
    WDFDEVICE device = MakeDevice();
    Handle h = Open("\\Device\\VornQueue");
    char buf[2][2];
    Overlapped first, second;
    h.Read(buf[0], 2, nullptr, &first);
    h.Read(buf[1], 2, nullptr, &second);
    WDFREQUEST r = reads.Take();
    reads.requests.clear();
    std::vector<WDFREQUEST> notified;
    onStop_ = [&](WDFQUEUE, WDFREQUEST req, ULONG) {
        notified.push_back(req);
        WdfRequestStopAcknowledge(req, TRUE);
    };
    ASSERT_NT_SUCCESS(PowerDown(device));
    ULONG queued = 0, owned = 0;
    WdfIoQueueGetState(readQueue, &queued, &owned);
    EXPECT_EQ(queued, 2u);
    EXPECT_EQ(owned, 0u);
    ASSERT_NT_SUCCESS(PowerUp(device));
    EXPECT_EQ(reads.Size(), 1u);
    EXPECT_EQ(reads.requests.front(), r); // the requeued request comes back first
    reads.requests.clear();
    ASSERT_NT_SUCCESS(PowerDown(device));
    EXPECT_EQ(notified, (std::vector<WDFREQUEST>{r, r}));
    ASSERT_NT_SUCCESS(PowerUp(device));
    EXPECT_EQ(reads.Size(), 1u);
    CompleteRead(1);
    EXPECT_NT_SUCCESS(first.Wait());
    CompleteRead(1);
    EXPECT_NT_SUCCESS(second.Wait());
}

TEST_F(QueueTest, SurpriseRemovalPurgesHeldRequestsAndLaterIoFails)
{
    cancelableReads = true;
    WDFDEVICE device = MakeDevice();
    Handle h = Open("\\Device\\VornQueue");
    char buf[3][2];
    Overlapped held, waiting;
    h.Read(buf[0], 2, nullptr, &held);
    h.Read(buf[1], 2, nullptr, &waiting);
    Remove(device, true);
    EXPECT_NT(STATUS_CANCELLED, held.Wait());
    EXPECT_NT(STATUS_CANCELLED, waiting.Wait());
    EXPECT_TRUE(std::find(stops.begin(), stops.end(), WdfRequestStopActionPurge | WdfRequestStopRequestCancelable) !=
                stops.end());
    Overlapped after;
    EXPECT_NT(STATUS_NO_SUCH_DEVICE, h.Read(buf[2], 2, nullptr, &after));
}

using QueueDeathTest = QueueTest;

TEST_F(QueueDeathTest, AStopNoticeNeverAcknowledgedStopsTheSystem)
{
    EXPECT_DEATH(
        {
            wdf::FxIoQueue::SetStopWatchdog(std::chrono::milliseconds(200));
            ackOnStop = false;
            WDFDEVICE device = MakeDevice();
            Handle h = Open("\\Device\\VornQueue");
            char buf[2];
            Overlapped ov;
            h.Read(buf, 2, nullptr, &ov);
            PowerDown(device);
        },
        "DRIVER_POWER_STATE_FAILURE.*\n.*received a stop notice \\(suspend\\) and was neither acknowledged nor "
        "completed");
}

TEST_F(QueueDeathTest, ARequestLeftUncompletedAtRemovalStopsTheSystem)
{
    EXPECT_DEATH(
        {
            wdf::FxIoQueue::SetStopWatchdog(std::chrono::milliseconds(200));
            onStop_ = [](WDFQUEUE, WDFREQUEST, ULONG) {}; // ignores the purge notice
            WDFDEVICE device = MakeDevice();
            Handle h = Open("\\Device\\VornQueue");
            char buf[2];
            Overlapped ov;
            h.Read(buf, 2, nullptr, &ov);
            Remove(device);
        },
        "DRIVER_POWER_STATE_FAILURE.*\n.*received a stop notice \\(purge\\) and was neither completed");
}

} // namespace
} // namespace vorn::test
