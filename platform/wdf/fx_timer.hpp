// WDFTIMER: a kernel timer and DPC that call the driver's EvtTimerFunc.
//
// Creation. The attributes must name a parent (else
// STATUS_WDF_PARENT_NOT_SPECIFIED) that is a device or has a device among
// its ancestors (else STATUS_INVALID_DEVICE_REQUEST). The timer's own
// ExecutionLevel decides where the callback runs: WdfExecutionLevelPassive
// runs it at PASSIVE_LEVEL on a system worker (and then Period must be 0,
// else STATUS_INVALID_PARAMETER); anything else runs it in the timer's DPC
// at DISPATCH_LEVEL on the timer thread, whatever the parent's level. With
// AutomaticSerialization the callback runs under the parent's scope lock
// (ScopeLockFor) through FxSyncLock::Run; a parent with no scope lock makes
// the flag a no-op. The lock's level must match the callback's:
// a passive-level scope lock with a DPC callback, or a spin lock with a
// passive-level callback, is STATUS_WDF_INCOMPATIBLE_EXECUTION_LEVEL. A
// Period above MAXLONG ms (a negative LONG) is STATUS_INVALID_PARAMETER;
// TolerableDelay is accepted and ignored (the platform fires on time). The
// fault point is WdfTimerCreate.
//
// Start and stop. WdfTimerStart(DueTime) arms the timer: a negative DueTime
// is relative, a positive one absolute on the platform clock's scale (the
// kernel's KeSetTimerEx convention here); it returns whether the timer was
// already armed (and is now re-armed). A periodic timer then fires every
// Period ms from its first expiry until stopped. WdfTimerStop returns
// whether the timer was armed; a callback whose DPC was already queued
// still runs. With Wait TRUE (PASSIVE_LEVEL only) it also waits for every
// queued DPC and for running callbacks of this timer; Wait TRUE from the
// timer's own callback, or while holding the passive scope lock the
// callback needs, would deadlock and is a WDF_VIOLATION.
//
// Deletion (Dispose) cancels the timer; later starts are ignored. At
// PASSIVE_LEVEL, outside the timer's callback and without its scope lock,
// deletion waits like WdfTimerStop(TRUE): a queued callback still runs.
// Where it cannot wait (raised IRQL, the timer's own DPC-level callback, the
// scope lock held) a callback that has not started is dropped, and a
// reference keeps the timer's memory until the timer thread and any running
// callback are done with it. Deleting a passive-level timer from its own
// callback deadlocks, as the framework documents; here it is a WDF_VIOLATION.
//
// Locks: state_ guards inFlight_ and the flags below; only the timer
// service's lock is taken under it (arming and cancelling), and no callback
// runs under it. The KTIMER and KDPC belong to the timer service while the
// timer is armed or its DPC queued.
#pragma once

#include <wdf.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "wdf/fx_object.hpp"

namespace vorn::wdf {

class FxSyncLock;

class FxTimer final : public FxObject {
public:
    FxTimer(const WDF_TIMER_CONFIG &config, bool passive, FxSyncLock *lock);

    bool Start(LONGLONG dueTime);
    bool Stop(bool wait);

protected:
    void Dispose() override;
    bool CleansUpAtPassiveLevel() const override { return true; }

private:
    static VOID DpcRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);
    void Fire();   // in the DPC: one expiry
    void Invoke(); // calls the driver, under the scope lock when serialised
    void Done();   // an expiry has been handled
    bool InOwnCallback() const;
    void WaitIdle(); // PASSIVE_LEVEL: queued DPCs flushed and no expiry in flight

    WDF_TIMER_CONFIG config_;
    bool passive_;
    FxSyncLock *lock_; // the parent's scope lock, or nullptr
    KTIMER timer_{};
    KDPC dpc_{};

    std::mutex state_;
    std::condition_variable idle_;
    unsigned inFlight_ = 0;             // state_: expiries whose callback has not finished
    bool disposed_ = false;             // state_
    std::atomic<bool> dropPending_{false}; // callbacks not yet started are skipped
};

} // namespace vorn::wdf
