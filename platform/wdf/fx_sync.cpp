#include "wdf/fx_sync.hpp"

#include <bugcodes.h>

#include <string>

#include "wdf/fx_driver.hpp"
#include "wdm/irql.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

// --------------------------------------------------------------- scope lock

FxSyncLock::FxSyncLock(bool passive) : passive_(passive)
{
    KeInitializeSpinLock(&spin_);
    ExInitializeFastMutex(&mutex_);
}

bool FxSyncLock::HeldByCurrentThread() const
{
    return __atomic_load_n(&owner_, __ATOMIC_RELAXED) == CurrentThreadToken();
}

void FxSyncLock::Acquire()
{
    if (passive_) {
        // A passive scope runs its callbacks at PASSIVE_LEVEL, so the lock
        // does not raise the IRQL the way a fast mutex would.
        uint64_t id = locks::EnsureId(&mutex_.Id);
        locks::CheckBeforeAcquire(this, id, LockKind::SyncLock);
        if (InterlockedDecrement(&mutex_.Count) != 0)
            KeWaitForSingleObject(&mutex_.Event, Executive, KernelMode, FALSE, nullptr);
        locks::NoteAcquired(this, id, LockKind::SyncLock);
    } else {
        oldIrql_ = KeAcquireSpinLockRaiseToDpc(&spin_);
    }
    __atomic_store_n(&owner_, CurrentThreadToken(), __ATOMIC_RELAXED);
    ++depth_;
}

void FxSyncLock::Release()
{
    --depth_;
    __atomic_store_n(&owner_, 0, __ATOMIC_RELAXED);
    if (passive_) {
        locks::NoteReleased(this, mutex_.Id, LockKind::SyncLock);
        if (InterlockedIncrement(&mutex_.Count) != 1) KeSetEvent(&mutex_.Event, 0, FALSE);
    } else {
        KeReleaseSpinLock(&spin_, oldIrql_);
    }
    RunDeferred();
}

void FxSyncLock::RunDeferred()
{
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard g(deferredLock_);
            if (deferred_.empty()) return;
            work = std::move(deferred_.front());
            deferred_.pop_front();
        }
        Acquire();
        work();
        --depth_;
        __atomic_store_n(&owner_, 0, __ATOMIC_RELAXED);
        if (passive_) {
            locks::NoteReleased(this, mutex_.Id, LockKind::SyncLock);
            if (InterlockedIncrement(&mutex_.Count) != 1) KeSetEvent(&mutex_.Event, 0, FALSE);
        } else {
            KeReleaseSpinLock(&spin_, oldIrql_);
        }
    }
}

void FxSyncLock::Run(std::function<void()> work)
{
    if (HeldByCurrentThread()) {
        std::lock_guard g(deferredLock_);
        deferred_.push_back(std::move(work));
        return;
    }
    if (passive_ && CurrentIrql() > PASSIVE_LEVEL) {
        // A passive scope cannot be entered from raised IRQL: a system
        // worker thread runs the work instead.
        QueueSystemWork([this, w = std::move(work)]() mutable { Run(std::move(w)); });
        return;
    }
    Acquire();
    work();
    Release();
}

// ---------------------------------------------------------- driver's locks

void FxSpinLock::Acquire()
{
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock_);
    oldIrql_ = old;
}

void FxSpinLock::Release() { KeReleaseSpinLock(&lock_, oldIrql_); }

FxWaitLock::FxWaitLock() : FxObject(FxType::WaitLock), id_(locks::NewLockId())
{
    KeInitializeEvent(&event_, SynchronizationEvent, TRUE);
}

NTSTATUS FxWaitLock::Acquire(PLONGLONG timeout)
{
    ULONG_PTR me = CurrentThreadToken();
    if (__atomic_load_n(&owner_, __ATOMIC_RELAXED) == me)
        Violation("WdfWaitLockAcquire on a wait lock this thread already holds", this);
    locks::CheckBeforeAcquire(this, id_, LockKind::FrameworkWaitLock);
    LARGE_INTEGER t;
    if (timeout) t.QuadPart = *timeout;
    NTSTATUS status = KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, timeout ? &t : nullptr);
    if (status == STATUS_TIMEOUT) return STATUS_TIMEOUT;
    __atomic_store_n(&owner_, me, __ATOMIC_RELAXED);
    locks::NoteAcquired(this, id_, LockKind::FrameworkWaitLock);
    return STATUS_SUCCESS;
}

void FxWaitLock::Release()
{
    if (__atomic_load_n(&owner_, __ATOMIC_RELAXED) != CurrentThreadToken())
        Violation("WdfWaitLockRelease by a thread that does not hold the wait lock", this);
    locks::NoteReleased(this, id_, LockKind::FrameworkWaitLock);
    __atomic_store_n(&owner_, 0, __ATOMIC_RELAXED);
    KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK *SpinLock)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    *SpinLock = nullptr;
    if (VORN_INJECT_FAULT("WdfSpinLockCreate")) return STATUS_INSUFFICIENT_RESOURCES;
    auto *lock = new FxSpinLock;
    NTSTATUS status = lock->Initialize(SpinLockAttributes, lock->driver(), __func__);
    if (!NT_SUCCESS(status)) return status;
    *SpinLock = lock->handleAs<WDFSPINLOCK>();
    return STATUS_SUCCESS;
}

VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    Check<FxSpinLock>(SpinLock, FxType::SpinLock, __func__)->Acquire();
}

VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock)
{
    Check<FxSpinLock>(SpinLock, FxType::SpinLock, __func__)->Release();
}

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK *Lock)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    *Lock = nullptr;
    if (VORN_INJECT_FAULT("WdfWaitLockCreate")) return STATUS_INSUFFICIENT_RESOURCES;
    auto *lock = new FxWaitLock;
    NTSTATUS status = lock->Initialize(LockAttributes, lock->driver(), __func__);
    if (!NT_SUCCESS(status)) return status;
    *Lock = lock->handleAs<WDFWAITLOCK>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout)
{
    FxWaitLock *lock = Check<FxWaitLock>(Lock, FxType::WaitLock, __func__);
    // Only a zero time-out (a try) may be asked for above PASSIVE_LEVEL.
    if ((Timeout == nullptr || *Timeout != 0) && CurrentIrql() > PASSIVE_LEVEL) {
        std::string what = std::string(__func__) + " with a time-out other than zero";
        verifier::RequireIrqlAtMost(PASSIVE_LEVEL, what.c_str());
    }
    verifier::RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return lock->Acquire(Timeout);
}

VOID WdfWaitLockRelease(WDFWAITLOCK Lock)
{
    Check<FxWaitLock>(Lock, FxType::WaitLock, __func__)->Release();
}
