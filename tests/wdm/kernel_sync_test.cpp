// Dispatcher objects, locks and delays on the platform clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/platform_fixture.hpp"
#include "wdm/irql.hpp"
#include "wdm/timer_service.hpp"

namespace vorn::test {
namespace {

class KernelSyncTest : public PlatformTest {
protected:
    // Waits (in real time) until `n` threads sleep on the manual clock.
    void AwaitSleepers(size_t n)
    {
        while (clock().Waiters() < n) std::this_thread::yield();
    }
};

LARGE_INTEGER RelativeMs(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

TEST_F(KernelSyncTest, WaitTimesOutExactlyWhenTheClockReachesTheDeadline)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        LARGE_INTEGER timeout = RelativeMs(100);
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    AwaitSleepers(1);
    clock().AdvanceMs(99);
    AwaitSleepers(1);
    EXPECT_EQ(result.load(), STATUS_PENDING);
    clock().AdvanceMs(1);
    waiter.join();
    EXPECT_NT(STATUS_TIMEOUT, result.load());
}

TEST_F(KernelSyncTest, SignalledEventEndsTheWaitBeforeItsTimeout)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        LARGE_INTEGER timeout = RelativeMs(100);
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    AwaitSleepers(1);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_NT_SUCCESS(result.load());
    LARGE_INTEGER zero{};
    EXPECT_NT_SUCCESS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero)); // stays signalled
    KeClearEvent(&event);
    EXPECT_NT(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero));
}

TEST_F(KernelSyncTest, ARelativeTimeLongerThanTheClockCanCountNeverFallsDue)
{
    clock().AdvanceMs(1000); // a clock that has run for a while
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER longest;
    longest.QuadPart = -MAXLONGLONG;
    KeSetTimer(&timer, longest, nullptr);
    clock().AdvanceMs(24LL * 3600 * 1000);
    platform().timers().Settle();
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeCancelTimer(&timer));

    // A wait with such a time-out ends only when its object is signalled.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] { result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &longest); });
    AwaitSleepers(1);
    clock().AdvanceMs(24LL * 3600 * 1000);
    EXPECT_EQ(result.load(), STATUS_PENDING);
    KeSetEvent(&event, 0, FALSE);
    waiter.join();
    EXPECT_NT_SUCCESS(result.load());
}

TEST(RealClockTest, AWaitWithTheLongestRelativeTimeOutEndsWhenSignalled)
{
    Platform platform; // the real clock
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER longest;
    longest.QuadPart = -MAXLONGLONG;
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] { result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &longest); });
    KeSetEvent(&event, 0, FALSE);
    waiter.join();
    EXPECT_NT_SUCCESS(result.load());
}

TEST_F(KernelSyncTest, SynchronizationEventReleasesOneWaiterPerSignal)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            woken++;
        });
    for (int i = 1; i <= 3; ++i) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        while (woken.load() < i) std::this_thread::yield();
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
}

TEST_F(KernelSyncTest, DelayLastsUntilTheClockHasAdvancedByTheInterval)
{
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        LARGE_INTEGER interval = RelativeMs(100);
        EXPECT_NT_SUCCESS(KeDelayExecutionThread(KernelMode, FALSE, &interval));
        done = true;
    });
    AwaitSleepers(1);
    clock().AdvanceMs(50);
    AwaitSleepers(1);
    EXPECT_FALSE(done.load());
    clock().AdvanceMs(50);
    sleeper.join();
    EXPECT_TRUE(done.load());
}

TEST_F(KernelSyncTest, SpinLockAndFastMutexExcludeEachOther)
{
    KSPIN_LOCK spin;
    KeInitializeSpinLock(&spin);
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    long underSpin = 0, underMutex = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&spin, &old);
                EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                ++underSpin;
                KeReleaseSpinLock(&spin, old);
                ExAcquireFastMutex(&mutex);
                EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
                ++underMutex;
                ExReleaseFastMutex(&mutex);
            }
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(underSpin, 8000);
    EXPECT_EQ(underMutex, 8000);
}

TEST_F(KernelSyncTest, KernelMutexIsRecursiveForItsOwnerAndExclusiveForOthers)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_NT_SUCCESS(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr));
    ASSERT_NT_SUCCESS(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr));
    std::atomic<NTSTATUS> other{STATUS_PENDING};
    std::thread([&] {
        LARGE_INTEGER zero{};
        other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
    }).join();
    EXPECT_NT(STATUS_TIMEOUT, other.load());
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_LE(KeReadStateMutex(&mutex), 0); // still owned once
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(locks::HeldCount(), 0u);
}

TEST_F(KernelSyncTest, InterruptTimeFollowsThePlatformClock)
{
    ULONGLONG before = KeQueryInterruptTime();
    clock().AdvanceMs(250);
    EXPECT_EQ(KeQueryInterruptTime() - before, 2'500'000u);
}

struct DpcLog {
    std::vector<ULONGLONG> firedAt;
    std::vector<KIRQL> irqls;
};

VOID RecordDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *log = static_cast<DpcLog *>(context);
    log->firedAt.push_back(KeQueryInterruptTime());
    log->irqls.push_back(KeGetCurrentIrql());
}

TEST_F(KernelSyncTest, TimersQueueTheirDpcWhenTheClockReachesTheDueTime)
{
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &log);
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(100), &dpc));
    clock().AdvanceMs(99);
    platform().timers().Settle();
    EXPECT_TRUE(log.firedAt.empty());
    EXPECT_FALSE(KeReadStateTimer(&timer));
    clock().AdvanceMs(1);
    platform().timers().Settle();
    EXPECT_EQ(log.firedAt, std::vector<ULONGLONG>{1'000'000});
    EXPECT_EQ(log.irqls, std::vector<KIRQL>{DISPATCH_LEVEL});
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer)); // already expired
}

TEST_F(KernelSyncTest, PeriodicTimerFiresOncePerPeriodUntilCancelled)
{
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, RecordDpc, &log);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimerEx(&timer, RelativeMs(10), 10, &dpc);
    for (int i = 0; i < 3; ++i) {
        clock().AdvanceMs(10);
        platform().timers().Settle();
    }
    EXPECT_EQ(log.firedAt.size(), 3u);
    EXPECT_TRUE(KeCancelTimer(&timer));
    clock().AdvanceMs(50);
    platform().timers().Settle();
    EXPECT_EQ(log.firedAt.size(), 3u);
}

TEST_F(KernelSyncTest, ResettingAQueuedTimerReportsItWasQueued)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(50), nullptr));
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(80), nullptr));
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] { result = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr); });
    clock().AdvanceMs(50);
    platform().timers().Settle();
    EXPECT_EQ(result.load(), STATUS_PENDING);
    clock().AdvanceMs(30);
    waiter.join();
    EXPECT_NT_SUCCESS(result.load());
}

} // namespace
} // namespace vorn::test
