// IRQL, spin locks, dispatcher objects (events, mutexes), fast mutexes,
// delays and time.
//
// Dispatcher objects follow the kernel's design: one dispatcher lock (a host
// mutex, a leaf lock) guards every object's signal state and wait list; a
// waiting thread links a wait block from its stack into the object's list
// and sleeps on the block's condition variable. Time-outs are measured on
// the platform clock, so a manual clock drives them in tests.
#include <limits>
#include <bugcodes.h>
#include <wdm.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sched.h>

#include "wdm/clock.hpp"
#include "wdm/dispatcher.hpp"
#include "wdm/irql.hpp"
#include "wdm/kernel_time.hpp"
#include "wdm/verifier.hpp"

using namespace vorn;

// ------------------------------------------------------------------- IRQL

KIRQL KeGetCurrentIrql(void) { return CurrentIrql(); }

KIRQL KfRaiseIrql(KIRQL NewIrql)
{
    KIRQL old = CurrentIrql();
    if (NewIrql < old) {
        char rule[128];
        std::snprintf(rule, sizeof rule, "KeRaiseIrql to %u from the higher IRQL %u", NewIrql, old);
        verifier::BugCheck(IRQL_NOT_LESS_OR_EQUAL, rule, nullptr, NewIrql, old);
    }
    SetIrql(NewIrql);
    return old;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    KIRQL old = CurrentIrql();
    if (NewIrql > old) {
        char rule[128];
        std::snprintf(rule, sizeof rule, "KeLowerIrql to %u from the lower IRQL %u", NewIrql, old);
        verifier::BugCheck(IRQL_NOT_LESS_OR_EQUAL, rule, nullptr, NewIrql, old);
    }
    SetIrql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel(void) { return KfRaiseIrql(DISPATCH_LEVEL); }

// ------------------------------------------------------------- spin locks

namespace {

void SpinAcquire(PKSPIN_LOCK lock)
{
    uint64_t id = locks::EnsureId(&lock->Id);
    ULONG_PTR me = CurrentThreadToken();
    if (__atomic_load_n(&lock->Owner, __ATOMIC_RELAXED) == me)
        verifier::BugCheck(SPIN_LOCK_ALREADY_OWNED, "spin lock acquired twice by the same thread", lock,
                           reinterpret_cast<ULONG_PTR>(lock));
    locks::CheckBeforeAcquire(lock, id, LockKind::SpinLock);
    unsigned spins = 0;
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(&lock->Owner, &expected, me, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        // A host thread holding the lock can be descheduled, unlike a
        // processor at DISPATCH_LEVEL: yield instead of burning the core.
        if (++spins > 64) sched_yield();
    }
    locks::NoteAcquired(lock, id, LockKind::SpinLock);
}

void SpinRelease(PKSPIN_LOCK lock)
{
    ULONG_PTR me = CurrentThreadToken();
    if (__atomic_load_n(&lock->Owner, __ATOMIC_RELAXED) != me)
        verifier::BugCheck(SPIN_LOCK_NOT_OWNED, "spin lock released by a thread that does not own it", lock,
                           reinterpret_cast<ULONG_PTR>(lock), __atomic_load_n(&lock->Owner, __ATOMIC_RELAXED), me);
    locks::NoteReleased(lock, lock->Id, LockKind::SpinLock);
    __atomic_store_n(&lock->Owner, 0, __ATOMIC_RELEASE);
}

} // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    SpinLock->Owner = 0;
    SpinLock->Id = locks::NewLockId();
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    KIRQL old = CurrentIrql();
    SetIrql(DISPATCH_LEVEL);
    SpinAcquire(SpinLock);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    SpinRelease(SpinLock);
    KeLowerIrql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    if (CurrentIrql() < DISPATCH_LEVEL)
        verifier::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "KeAcquireSpinLockAtDpcLevel called below DISPATCH_LEVEL",
                           SpinLock, CurrentIrql());
    SpinAcquire(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { SpinRelease(SpinLock); }

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock)
{
    return __atomic_load_n(&SpinLock->Owner, __ATOMIC_RELAXED) == 0 ? TRUE : FALSE;
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->Lock = SpinLock;
    LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLock(LockHandle->Lock, LockHandle->OldIrql);
}

// ------------------------------------------------------ dispatcher objects

namespace {

std::mutex &DispatcherLock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

struct WaitBlock {
    LIST_ENTRY entry;
    std::condition_variable cv;
    bool satisfied = false;
    ULONG_PTR thread = 0;
};

WaitBlock *BlockOf(PLIST_ENTRY e) { return CONTAINING_RECORD(e, WaitBlock, entry); }

void CheckInitialized(DISPATCHER_HEADER *h, const char *routine)
{
    if (h->WaitListHead.Flink == nullptr) {
        char rule[128];
        std::snprintf(rule, sizeof rule, "%s on a dispatcher object that was never initialized", routine);
        verifier::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, rule, h);
    }
}

// Hands a signalled object to waiters. Dispatcher lock held.
void SatisfyWaiters(DISPATCHER_HEADER *h)
{
    while (!IsListEmpty(&h->WaitListHead) && h->SignalState > 0) {
        WaitBlock *w = BlockOf(RemoveHeadList(&h->WaitListHead));
        w->entry.Flink = w->entry.Blink = nullptr;
        switch (h->Type) {
        case DISPATCHER_TYPE_NOTIFICATION_EVENT:
        case DISPATCHER_TYPE_NOTIFICATION_TIMER: break; // stays signalled; wakes everyone
        case DISPATCHER_TYPE_SYNCHRONIZATION_EVENT:
        case DISPATCHER_TYPE_SYNCHRONIZATION_TIMER: h->SignalState = 0; break;
        case DISPATCHER_TYPE_MUTANT: {
            auto *m = reinterpret_cast<PKMUTANT>(h);
            h->SignalState = 0; // owned once by the woken thread
            m->OwnerToken = w->thread;
            break;
        }
        }
        w->satisfied = true;
        w->cv.notify_one();
    }
}

// Takes the object for the current thread if it is signalled. Dispatcher lock held.
bool TryAcquire(DISPATCHER_HEADER *h, ULONG_PTR me)
{
    switch (h->Type) {
    case DISPATCHER_TYPE_NOTIFICATION_EVENT:
    case DISPATCHER_TYPE_NOTIFICATION_TIMER: return h->SignalState > 0;
    case DISPATCHER_TYPE_SYNCHRONIZATION_EVENT:
    case DISPATCHER_TYPE_SYNCHRONIZATION_TIMER:
        if (h->SignalState > 0) {
            h->SignalState = 0;
            return true;
        }
        return false;
    case DISPATCHER_TYPE_MUTANT: {
        auto *m = reinterpret_cast<PKMUTANT>(h);
        if (h->SignalState > 0 || m->OwnerToken == me) {
            // Kernel mutexes are recursive: the owner may wait again.
            h->SignalState--;
            m->OwnerToken = me;
            return true;
        }
        return false;
    }
    }
    return false;
}

} // namespace

namespace vorn {

void SignalDispatcherObject(DISPATCHER_HEADER *header)
{
    std::lock_guard g(DispatcherLock());
    header->SignalState = 1;
    SatisfyWaiters(header);
}

void ResetDispatcherObject(DISPATCHER_HEADER *header)
{
    std::lock_guard g(DispatcherLock());
    header->SignalState = 0;
}

LONG ReadDispatcherState(DISPATCHER_HEADER *header)
{
    std::lock_guard g(DispatcherLock());
    return header->SignalState;
}

} // namespace vorn

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Event->Header.Type =
        Type == NotificationEvent ? DISPATCHER_TYPE_NOTIFICATION_EVENT : DISPATCHER_TYPE_SYNCHRONIZATION_EVENT;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN)
{
    verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    std::lock_guard g(DispatcherLock());
    CheckInitialized(&Event->Header, "KeSetEvent");
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    SatisfyWaiters(&Event->Header);
    return old;
}

VOID KeClearEvent(PRKEVENT Event)
{
    std::lock_guard g(DispatcherLock());
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event)
{
    std::lock_guard g(DispatcherLock());
    LONG old = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return old;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard g(DispatcherLock());
    return Event->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG)
{
    Mutex->Header.Type = DISPATCHER_TYPE_MUTANT;
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    Mutex->OwnerThread = nullptr;
    Mutex->OwnerToken = 0;
    Mutex->Id = locks::NewLockId();
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN)
{
    ULONG_PTR me = CurrentThreadToken();
    std::lock_guard g(DispatcherLock());
    if (Mutex->OwnerToken != me || Mutex->Header.SignalState > 0)
        verifier::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "mutex released by a thread that does not own it",
                           Mutex, reinterpret_cast<ULONG_PTR>(Mutex), Mutex->OwnerToken, me);
    LONG old = Mutex->Header.SignalState;
    if (++Mutex->Header.SignalState > 0) {
        locks::NoteReleased(Mutex, Mutex->Id, LockKind::Mutex);
        Mutex->OwnerToken = 0;
        SatisfyWaiters(&Mutex->Header);
    }
    return old;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard g(DispatcherLock());
    return Mutex->Header.SignalState;
}

namespace vorn {

Clock &CurrentClock()
{
    if (Platform *p = Platform::TryCurrent()) return p->clock();
    static RealClock *fallback = new RealClock;
    return *fallback;
}

Ticks DeadlineFromTimeout(const LARGE_INTEGER &timeout)
{
    if (timeout.QuadPart < 0) {
        // A relative time longer than the clock can count to from now never
        // falls due; it must not wrap into a deadline in the past.
        Ticks now = CurrentClock().Now();
        if (timeout.QuadPart < now - std::numeric_limits<Ticks>::max()) return std::numeric_limits<Ticks>::max();
        return now - timeout.QuadPart;
    }
    return timeout.QuadPart; // absolute, on the interrupt-time scale
}

} // namespace vorn

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout)
{
    auto *h = static_cast<DISPATCHER_HEADER *>(Object);
    {
        std::lock_guard g(DispatcherLock());
        CheckInitialized(h, "KeWaitForSingleObject");
    }
    if (Timeout == nullptr || Timeout->QuadPart != 0)
        verifier::RequireIrqlAtMost(APC_LEVEL, "KeWaitForSingleObject with a non-zero time-out");
    ULONG_PTR me = CurrentThreadToken();
    bool isMutex = h->Type == DISPATCHER_TYPE_MUTANT;
    auto *mutex = reinterpret_cast<PKMUTANT>(h);
    if (isMutex) {
        bool recursive;
        {
            std::lock_guard g(DispatcherLock());
            recursive = mutex->OwnerToken == me && h->SignalState <= 0;
        }
        if (!recursive) locks::CheckBeforeAcquire(mutex, mutex->Id, LockKind::Mutex);
    }
    Clock &clock = CurrentClock();
    Ticks deadline = Timeout ? DeadlineFromTimeout(*Timeout) : 0;

    std::unique_lock g(DispatcherLock());
    bool wasFree = isMutex && h->SignalState > 0;
    if (TryAcquire(h, me)) {
        g.unlock();
        if (wasFree) locks::NoteAcquired(mutex, mutex->Id, LockKind::Mutex);
        return STATUS_SUCCESS;
    }
    if (Timeout != nullptr && (Timeout->QuadPart == 0 || clock.Now() >= deadline)) return STATUS_TIMEOUT;

    WaitBlock w;
    w.thread = me;
    InsertTailList(&h->WaitListHead, &w.entry);
    while (!w.satisfied) {
        if (Timeout == nullptr) {
            w.cv.wait(g);
        } else if (!clock.WaitUntil(g, w.cv, deadline) && !w.satisfied) {
            RemoveEntryList(&w.entry);
            return STATUS_TIMEOUT;
        }
    }
    g.unlock();
    if (isMutex) locks::NoteAcquired(mutex, mutex->Id, LockKind::Mutex);
    return STATUS_SUCCESS;
}

// ----------------------------------------------------------- fast mutexes

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = 0;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    FastMutex->Id = locks::NewLockId();
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    verifier::RequireIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex");
    ULONG_PTR me = CurrentThreadToken();
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) == me)
        verifier::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "fast mutex acquired twice by the same thread",
                           FastMutex, reinterpret_cast<ULONG_PTR>(FastMutex));
    locks::CheckBeforeAcquire(FastMutex, FastMutex->Id, LockKind::FastMutex);
    KIRQL old = CurrentIrql();
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_fetch_add(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    SetIrql(APC_LEVEL);
    __atomic_store_n(&FastMutex->Owner, me, __ATOMIC_RELAXED);
    FastMutex->OldIrql = old;
    locks::NoteAcquired(FastMutex, FastMutex->Id, LockKind::FastMutex);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    verifier::RequireIrqlAtMost(APC_LEVEL, "ExTryToAcquireFastMutex");
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) return FALSE;
    KIRQL old = CurrentIrql();
    SetIrql(APC_LEVEL);
    __atomic_store_n(&FastMutex->Owner, CurrentThreadToken(), __ATOMIC_RELAXED);
    FastMutex->OldIrql = old;
    locks::CheckBeforeAcquire(FastMutex, FastMutex->Id, LockKind::FastMutex);
    locks::NoteAcquired(FastMutex, FastMutex->Id, LockKind::FastMutex);
    return TRUE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    ULONG_PTR me = CurrentThreadToken();
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) != me)
        verifier::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                           "fast mutex released by a thread that does not own it", FastMutex,
                           reinterpret_cast<ULONG_PTR>(FastMutex), FastMutex->Owner, me);
    locks::NoteReleased(FastMutex, FastMutex->Id, LockKind::FastMutex);
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    __atomic_store_n(&FastMutex->Owner, 0, __ATOMIC_RELAXED);
    if (InterlockedIncrement(&FastMutex->Count) != 1) KeSetEvent(&FastMutex->Event, 0, FALSE);
    SetIrql(old);
}

// ------------------------------------------------------------------- time

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    verifier::RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    if (Interval == nullptr || Interval->QuadPart == 0) {
        sched_yield();
        return STATUS_SUCCESS;
    }
    Clock &clock = CurrentClock();
    Ticks deadline = DeadlineFromTimeout(*Interval);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock g(m);
    while (clock.Now() < deadline) clock.WaitUntil(g, cv, deadline);
    return STATUS_SUCCESS;
}

ULONGLONG KeQueryInterruptTime(void) { return static_cast<ULONGLONG>(CurrentClock().Now()); }

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    // 100 ns units since 1601-01-01, the platform's system-time scale.
    constexpr int64_t kEpochDelta = 116444736000000000LL;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    CurrentTime->QuadPart = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + kEpochDelta;
}

ULONG KeQueryTimeIncrement(void) { return 156250; } // 15.625 ms clock tick

VOID KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    TickCount->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime() / KeQueryTimeIncrement());
}

PKTHREAD KeGetCurrentThread(void) { return reinterpret_cast<PKTHREAD>(CurrentThreadToken()); }
