// Framework timers on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peripheral_fixture.hpp"
#include "wdf/fx_sync.hpp"
#include "wdm/irql.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/timer_service.hpp"
#include "wdm/verifier.hpp"

namespace vorn::test {
namespace {

// What the callbacks saw; reset for every test.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<KIRQL> irql{0xFF};
    std::atomic<bool> onTimerThread{false};
    std::atomic<bool> onWorker{false};
    std::atomic<bool> heldScopeLock{false};
    std::atomic<KIRQL> cleanupIrql{0xFF};
    std::function<void(WDFTIMER)> extra; // set before the timer can fire
    std::mutex eventsLock;
    std::vector<std::string> events;
    void Note(std::string e)
    {
        std::lock_guard g(eventsLock);
        events.push_back(std::move(e));
    }
};
Seen *g_seen = nullptr;

VOID OnTimer(WDFTIMER timer)
{
    g_seen->irql = CurrentIrql();
    g_seen->onTimerThread = Platform::Current().timers().IsTimerThread();
    g_seen->onWorker = Platform::Current().workers().IsWorkerThread();
    wdf::FxSyncLock *lock = wdf::ScopeLockFor(Fx(WdfTimerGetParentObject(timer)));
    g_seen->heldScopeLock = lock != nullptr && lock->HeldByCurrentThread();
    if (g_seen->extra) g_seen->extra(timer);
    ++g_seen->calls;
}

VOID NoteCleanup(WDFOBJECT)
{
    g_seen->cleanupIrql = CurrentIrql();
    g_seen->Note("cleanup");
}
VOID NoteDestroy(WDFOBJECT) { g_seen->Note("destroy"); }

class TimerTest : public PeripheralTest {
protected:
    void SetUp() override
    {
        g_seen = &seen_;
        PeripheralTest::SetUp();
    }
    void TearDown() override
    {
        PeripheralTest::TearDown();
        g_seen = nullptr;
    }

    NTSTATUS Create(WDFOBJECT parent, WDFTIMER *timer, ULONG period = 0, BOOLEAN serialized = FALSE,
                    WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent)
    {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT_PERIODIC(&config, OnTimer, static_cast<LONG>(period));
        config.AutomaticSerialization = serialized;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = parent;
        attributes.ExecutionLevel = level;
        attributes.EvtCleanupCallback = NoteCleanup;
        attributes.EvtDestroyCallback = NoteDestroy;
        return WdfTimerCreate(&config, &attributes, timer);
    }

    WDFTIMER Timer(WDFOBJECT parent, ULONG period = 0)
    {
        WDFTIMER timer = nullptr;
        EXPECT_NT_SUCCESS(Create(parent, &timer, period));
        return timer;
    }

    void AdvanceMs(int64_t ms)
    {
        clock().AdvanceMs(ms);
        Settle();
    }

    Seen seen_;
};
using TimerDeathTest = TimerTest;

TEST_F(TimerTest, CreationChecksTheConfigurationAndTheParent)
{
    WDFDEVICE plain = AddDevice();
    WDFDEVICE spinScope = AddDevice(WdfSynchronizationScopeDevice);
    WDFDEVICE passiveScope = AddDevice(WdfSynchronizationScopeDevice, WdfExecutionLevelPassive);
    WDFCOLLECTION underDevice;
    WDF_OBJECT_ATTRIBUTES under;
    WDF_OBJECT_ATTRIBUTES_INIT(&under);
    under.ParentObject = plain;
    ASSERT_NT_SUCCESS(WdfCollectionCreate(&under, &underDevice));

    struct Case {
        const char *what;
        std::function<NTSTATUS(WDFTIMER *)> create;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"no attributes",
         [](WDFTIMER *t) {
             WDF_TIMER_CONFIG config;
             WDF_TIMER_CONFIG_INIT(&config, OnTimer);
             return WdfTimerCreate(&config, WDF_NO_OBJECT_ATTRIBUTES, t);
         },
         STATUS_WDF_PARENT_NOT_SPECIFIED},
        {"no parent", [&](WDFTIMER *t) { return Create(nullptr, t); }, STATUS_WDF_PARENT_NOT_SPECIFIED},
        {"driver parent", [&](WDFTIMER *t) { return Create(driver(), t); }, STATUS_INVALID_DEVICE_REQUEST},
        {"object under a device", [&](WDFTIMER *t) { return Create(underDevice, t); }, STATUS_SUCCESS},
        {"config size",
         [&](WDFTIMER *t) {
             WDF_TIMER_CONFIG config;
             WDF_TIMER_CONFIG_INIT(&config, OnTimer);
             config.Size -= 1;
             WDF_OBJECT_ATTRIBUTES attributes;
             WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
             attributes.ParentObject = plain;
             return WdfTimerCreate(&config, &attributes, t);
         },
         STATUS_INFO_LENGTH_MISMATCH},
        {"negative period", [&](WDFTIMER *t) { return Create(plain, t, 0x80000000u); }, STATUS_INVALID_PARAMETER},
        {"periodic passive timer",
         [&](WDFTIMER *t) { return Create(plain, t, 10, FALSE, WdfExecutionLevelPassive); },
         STATUS_INVALID_PARAMETER},
        {"DPC callback under a passive lock", [&](WDFTIMER *t) { return Create(passiveScope, t, 0, TRUE); },
         STATUS_WDF_INCOMPATIBLE_EXECUTION_LEVEL},
        {"passive callback under a spin lock",
         [&](WDFTIMER *t) { return Create(spinScope, t, 0, TRUE, WdfExecutionLevelPassive); },
         STATUS_WDF_INCOMPATIBLE_EXECUTION_LEVEL},
        {"passive callback under a passive lock",
         [&](WDFTIMER *t) { return Create(passiveScope, t, 0, TRUE, WdfExecutionLevelPassive); }, STATUS_SUCCESS},
        {"not serialised under a passive lock", [&](WDFTIMER *t) { return Create(passiveScope, t, 0, FALSE); },
         STATUS_SUCCESS},
        {"serialised without a scope lock", [&](WDFTIMER *t) { return Create(plain, t, 0, TRUE); }, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WDFTIMER timer = reinterpret_cast<WDFTIMER>(1);
        EXPECT_NT(c.expected, c.create(&timer));
        if (NT_SUCCESS(c.expected))
            EXPECT_NE(timer, nullptr);
        else
            EXPECT_EQ(timer, nullptr);
    }

    verifier::FaultPlan plan;
    plan.point = "WdfTimerCreate";
    verifier::AddFaultPlan(plan);
    WDFTIMER timer;
    EXPECT_NT(STATUS_INSUFFICIENT_RESOURCES, Create(plain, &timer));
}

TEST_F(TimerTest, OneShotFiresOnceExactlyAtItsDueTimeInADpc)
{
    WDFDEVICE device = AddDevice();
    WDFTIMER timer = Timer(device);
    EXPECT_EQ(WdfTimerGetParentObject(timer), WDFOBJECT(device));
    EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10)));
    AdvanceMs(9);
    EXPECT_EQ(seen_.calls.load(), 0);
    AdvanceMs(1);
    EXPECT_EQ(seen_.calls.load(), 1);
    EXPECT_EQ(seen_.irql.load(), DISPATCH_LEVEL);
    EXPECT_TRUE(seen_.onTimerThread.load());
    AdvanceMs(100);
    EXPECT_EQ(seen_.calls.load(), 1);
}

TEST_F(TimerTest, AbsoluteDueTimeIsOnThePlatformClock)
{
    WDFTIMER timer = Timer(AddDevice());
    clock().AdvanceMs(5);
    EXPECT_FALSE(WdfTimerStart(timer, clock().Now() + WDF_ABS_TIMEOUT_IN_MS(20)));
    AdvanceMs(19);
    EXPECT_EQ(seen_.calls.load(), 0);
    AdvanceMs(1);
    EXPECT_EQ(seen_.calls.load(), 1);
}

TEST_F(TimerTest, StartReportsWhetherTheTimerWasAlreadyQueued)
{
    WDFTIMER timer = Timer(AddDevice());
    EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10)));
    AdvanceMs(5);
    EXPECT_TRUE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10))); // re-armed: now due at 15 ms
    AdvanceMs(9);
    EXPECT_EQ(seen_.calls.load(), 0);
    AdvanceMs(1);
    EXPECT_EQ(seen_.calls.load(), 1);
    EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10))); // it had expired
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilStopped)
{
    WDFTIMER timer = Timer(AddDevice(), 5);
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(3));
    AdvanceMs(3);
    EXPECT_EQ(seen_.calls.load(), 1);
    for (int i = 2; i <= 5; ++i) {
        AdvanceMs(4);
        EXPECT_EQ(seen_.calls.load(), i - 1);
        AdvanceMs(1);
        EXPECT_EQ(seen_.calls.load(), i);
    }
    EXPECT_TRUE(WdfTimerStop(timer, FALSE)); // a periodic timer stays queued
    AdvanceMs(50);
    EXPECT_EQ(seen_.calls.load(), 5);
    EXPECT_FALSE(WdfTimerStop(timer, TRUE));
}

TEST_F(TimerTest, StopBeforeTheDueTimeCancels)
{
    WDFTIMER timer = Timer(AddDevice());
    EXPECT_FALSE(WdfTimerStop(timer, FALSE)); // never started
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10));
    EXPECT_TRUE(WdfTimerStop(timer, FALSE));
    AdvanceMs(20);
    EXPECT_EQ(seen_.calls.load(), 0);
}

TEST_F(TimerTest, StopWithWaitReturnsAfterTheRunningCallback)
{
    std::atomic<bool> entered{false}, release{false};
    seen_.extra = [&](WDFTIMER) {
        entered = true;
        while (!release) std::this_thread::yield();
        seen_.Note("callback returns");
    };
    WDFTIMER timer = Timer(AddDevice());
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
    clock().AdvanceMs(1);
    while (!entered) std::this_thread::yield();

    std::thread stopper([&] {
        EXPECT_FALSE(WdfTimerStop(timer, TRUE)); // expired: no longer queued
        seen_.Note("stop returns");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // room for a wrong early return
    release = true;
    stopper.join();
    EXPECT_EQ(seen_.events, (std::vector<std::string>{"callback returns", "stop returns"}));
}

TEST_F(TimerTest, PassiveTimerRunsOnASystemWorker)
{
    WDFTIMER timer;
    ASSERT_NT_SUCCESS(Create(AddDevice(), &timer, 0, FALSE, WdfExecutionLevelPassive));
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10));
    AdvanceMs(10);
    EXPECT_EQ(seen_.calls.load(), 1);
    EXPECT_EQ(seen_.irql.load(), PASSIVE_LEVEL);
    EXPECT_TRUE(seen_.onWorker.load());
}

TEST_F(TimerTest, SerialisedCallbackRunsUnderTheScopeLock)
{
    struct Case {
        WDF_EXECUTION_LEVEL deviceLevel;
        WDF_EXECUTION_LEVEL timerLevel;
        KIRQL callbackIrql;
    };
    const Case cases[] = {
        {WdfExecutionLevelInheritFromParent, WdfExecutionLevelInheritFromParent, DISPATCH_LEVEL},
        {WdfExecutionLevelPassive, WdfExecutionLevelPassive, PASSIVE_LEVEL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.callbackIrql));
        seen_.calls = 0;
        WDFDEVICE device = AddDevice(WdfSynchronizationScopeDevice, c.deviceLevel);
        wdf::FxSyncLock *lock = wdf::ScopeLockFor(Fx(device));
        ASSERT_NE(lock, nullptr);
        WDFTIMER timer;
        ASSERT_NT_SUCCESS(Create(device, &timer, 0, TRUE, c.timerLevel));

        // Another holder of the lock keeps the callback out until it lets go.
        std::atomic<bool> holding{false}, letGo{false}, releasing{false};
        std::thread holder([&] {
            lock->Acquire();
            holding = true;
            while (!letGo) std::this_thread::yield();
            releasing = true;
            lock->Release();
        });
        while (!holding) std::this_thread::yield();
        std::atomic<bool> ranWhileHeld{false};
        seen_.extra = [&](WDFTIMER) { ranWhileHeld = !releasing; };
        WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
        clock().AdvanceMs(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // room for a wrong early callback
        letGo = true;
        holder.join();
        Settle();
        EXPECT_EQ(seen_.calls.load(), 1);
        EXPECT_FALSE(ranWhileHeld.load());
        EXPECT_TRUE(seen_.heldScopeLock.load());
        EXPECT_EQ(seen_.irql.load(), c.callbackIrql);
        seen_.extra = nullptr;
    }
}

TEST_F(TimerTest, DeletionWaitsForARunningCallbackBeforeCleanup)
{
    std::atomic<bool> entered{false}, release{false};
    seen_.extra = [&](WDFTIMER) {
        entered = true;
        while (!release) std::this_thread::yield();
        seen_.Note("callback returns");
    };
    WDFTIMER timer = Timer(AddDevice());
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
    clock().AdvanceMs(1);
    while (!entered) std::this_thread::yield();
    std::thread deleter([&] { WdfObjectDelete(timer); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // room for a wrong early cleanup
    release = true;
    deleter.join();
    Settle(); // the expiry lets go of its reference just after the deletion wakes
    EXPECT_EQ(seen_.events, (std::vector<std::string>{"callback returns", "cleanup", "destroy"}));
}

TEST_F(TimerTest, DeletingTheDeviceStopsItsTimers)
{
    WDFDEVICE device = AddDevice();
    WDFTIMER periodic = Timer(device, 5);
    WdfTimerStart(periodic, WDF_REL_TIMEOUT_IN_MS(5));
    AdvanceMs(5);
    EXPECT_EQ(seen_.calls.load(), 1);
    Remove(device);
    AdvanceMs(50);
    EXPECT_EQ(seen_.calls.load(), 1);
    EXPECT_EQ(seen_.events, (std::vector<std::string>{"cleanup", "destroy"}));
}

// Deleted at DISPATCH_LEVEL, the timer still runs its cleanup callback at
// PASSIVE_LEVEL, as documented: the rest of the deletion goes to a system
// worker.
TEST_F(TimerTest, TimerMayDeleteItselfFromItsDpcCallbackAndIsCleanedUpAtPassiveLevel)
{
    seen_.extra = [](WDFTIMER timer) { WdfObjectDelete(timer); };
    WDFTIMER timer = Timer(AddDevice(), 5);
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(5));
    AdvanceMs(5);
    AdvanceMs(50);
    platform().workers().Drain();
    EXPECT_EQ(seen_.calls.load(), 1);
    EXPECT_EQ(seen_.irql.load(), DISPATCH_LEVEL);
    EXPECT_EQ(seen_.cleanupIrql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(seen_.events, (std::vector<std::string>{"cleanup", "destroy"}));
}

TEST_F(TimerDeathTest, StopWithWaitFromTheTimersOwnCallback)
{
    EXPECT_DEATH(
        {
            seen_.extra = [](WDFTIMER timer) { WdfTimerStop(timer, TRUE); };
            WDFTIMER timer;
            (void)Create(AddDevice(), &timer, 0, FALSE, WdfExecutionLevelPassive);
            WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
            AdvanceMs(1);
        },
        "WDF_VIOLATION.*\n.*WdfTimerStop with Wait TRUE from the timer's own EvtTimerFunc");
}

TEST_F(TimerDeathTest, StopWithWaitAtDispatchLevel)
{
    EXPECT_DEATH(
        {
            seen_.extra = [](WDFTIMER timer) { WdfTimerStop(timer, TRUE); };
            WDFTIMER timer = Timer(AddDevice());
            WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
            AdvanceMs(1);
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*\n.*WdfTimerStop with Wait TRUE called at IRQL 2");
}

TEST_F(TimerDeathTest, PassiveTimerDeletingItselfFromItsCallback)
{
    EXPECT_DEATH(
        {
            seen_.extra = [](WDFTIMER timer) { WdfObjectDelete(timer); };
            WDFTIMER timer;
            (void)Create(AddDevice(), &timer, 0, FALSE, WdfExecutionLevelPassive);
            WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
            AdvanceMs(1);
        },
        "WDF_VIOLATION.*\n.*WdfObjectDelete of a passive-level timer from its own EvtTimerFunc");
}

} // namespace
} // namespace vorn::test
