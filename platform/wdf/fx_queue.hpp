// WDFQUEUE: requests waiting to be presented, the requests the driver owns,
// dispatching (sequential, parallel, manual), the driver's start, stop,
// purge and drain, and the power side: stop notices before the device
// leaves D0, resume notices after it returns, and the purge for removal.
//
// Dispatch loop. Presenting happens in a loop that at most one thread runs
// per queue at a time. A completion (or any state change) that arrives
// while the loop runs, even from inside a callback the loop called, only
// marks the loop to go round again, so presentation is never recursive;
// callbacks run under the queue's scope lock, which defers them when the
// presenting thread already holds it.
//
// Power. For a power-managed queue the device's leaving D0 sends each
// driver-owned request a stop notice (WdfRequestStopActionSuspend, with
// WdfRequestStopRequestCancelable when it is cancelable) and waits until
// every one is acknowledged (WdfRequestStopAcknowledge) or completed; a
// queue without EvtIoStop waits for completion. Re-entering D0 sends resume
// notices to the acknowledged requests and starts presenting again. Removal
// cancels the waiting requests, sends stop notices with
// WdfRequestStopActionPurge and waits for completion. A wait that does not
// end within the stop watchdog (real time) stops the system with
// DRIVER_POWER_STATE_FAILURE, naming the request.
//
// Locks: lock_ guards the fields marked below and the queue bookkeeping of
// each request the queue holds (FxRequest's queue methods require it); it is
// a leaf: no callback and no request completion runs under it.
#pragma once

#include <wdf.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "wdf/fx_object.hpp"
#include "wdf/fx_sync.hpp"
#include "wdm/thread_annotations.hpp"

namespace vorn::wdf {

class FxDevice;
class FxRequest;

class FxIoQueue final : public FxObject {
public:
    FxIoQueue(FxDevice *device, const WDF_IO_QUEUE_CONFIG &config);
    ~FxIoQueue() override;

    // Completes setup after Initialize: scope lock, execution level, power.
    void Setup();

    FxDevice *owner() const { return device_; }
    const WDF_IO_QUEUE_CONFIG &config() const { return config_; }
    bool powerManaged() const { return powerManaged_; }
    FxSyncLock *syncLock() const { return syncLock_; }
    WDF_EXECUTION_LEVEL level() const { return level_; }

    // A new request for this queue; completes it at once when the queue
    // refuses it.
    void Enqueue(FxRequest *request, bool atHead = false);
    bool HasCallbackFor(WDF_REQUEST_TYPE type) const;

    // Driver control.
    void Start();
    void Stop(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait);
    void Purge(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait);
    void Drain(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait);
    WDF_IO_QUEUE_STATE State(ULONG *queued, ULONG *driverOwned);
    NTSTATUS RetrieveNext(FxRequest **request);

    // Requests leaving the driver's ownership.
    void OnDriverRequestDone(FxRequest *request);
    NTSTATUS ForwardTo(FxRequest *request, FxIoQueue *destination, bool requeue);
    // A child device's request moving on to a queue of its parent: the IRP
    // steps to its next stack location, which the parent's queue then owns.
    NTSTATUS ForwardToParent(FxRequest *request, FxIoQueue *destination);
    void Acknowledge(FxRequest *request, bool requeue);
    // The IRP of a waiting request was cancelled.
    void CancelWaiting(FxRequest *request);

    // Power side.
    void PowerStop(bool purge);
    void PowerResume();
    // A child device removed while its description is still present starts
    // again later: its queues, shut by the removal, accept requests again.
    void ReopenAfterRemoval();
    bool HoldsDriverRequests();

    static void SetStopWatchdog(std::chrono::milliseconds limit);
    // The default queue and queues the device dispatches to stay until the
    // device goes; a driver's WdfObjectDelete on them returns doing nothing.
    bool ProtectedFromDriverDelete();

protected:
    void Dispose() override;

private:
    // FxRequest's queue bookkeeping names this queue's lock_.
    friend class FxRequest;

    struct Waiter {
        enum Kind { Stop, Purge, Drain } kind;
        PFN_WDF_IO_QUEUE_STATE callback;
        WDFCONTEXT context;
        bool *done; // synchronous callers wait on this
    };

    void Dispatch();
    bool CanPresentLocked() const VORN_REQUIRES(lock_);
    void Present(FxRequest *request);
    void CollectReadyWaitersLocked(std::vector<Waiter> &ready) VORN_REQUIRES(lock_);
    void FireWaiters(std::vector<Waiter> &ready);
    // Leaves lock_ while it completes or hands over what it took, and takes
    // it again before it returns.
    void CancelAllWaiting() VORN_REQUIRES(lock_);
    bool PowerStopSettledLocked(bool purge) VORN_REQUIRES(lock_);
    void WaitPowerStop(MutexLock &g, bool purge) VORN_REQUIRES(lock_);
    void WaitPresentationsStarted(MutexLock &g) VORN_REQUIRES(lock_);
    // Takes `request` off the driver-owned list and out of the queue.
    void UnlistDriverRequestLocked(FxRequest *request) VORN_REQUIRES(lock_);
    // A request arriving at the pending list; false when its IRP was
    // cancelled on its way in (it then belongs to no queue).
    bool ListPendingLocked(FxRequest *request, bool atHead) VORN_REQUIRES(lock_);
    void RunUnderScope(std::function<void()> work);
    void DeliverCanceled(FxRequest *request);
    static DRIVER_CANCEL WaitingCancelRoutine;

    FxDevice *device_;
    WDF_IO_QUEUE_CONFIG config_;
    bool powerManaged_ = true;
    FxSyncLock *syncLock_ = nullptr;
    std::unique_ptr<FxSyncLock> ownLock_;
    WDF_EXECUTION_LEVEL level_ = WdfExecutionLevelDispatch;

    Mutex lock_;
    std::condition_variable changed_;
    std::list<FxRequest *> pending_ VORN_GUARDED_BY(lock_);
    std::list<FxRequest *> owned_ VORN_GUARDED_BY(lock_);
    bool accepting_ VORN_GUARDED_BY(lock_) = true;
    bool dispatching_ VORN_GUARDED_BY(lock_) = true;
    bool pnpHeld_ VORN_GUARDED_BY(lock_) = false; // a power-managed queue while its device is not in D0
    bool powerStopping_ VORN_GUARDED_BY(lock_) = false;
    bool purgedForRemoval_ VORN_GUARDED_BY(lock_) = false;
    bool dispatchActive_ VORN_GUARDED_BY(lock_) = false;
    bool redispatch_ VORN_GUARDED_BY(lock_) = false;
    std::vector<Waiter> waiters_ VORN_GUARDED_BY(lock_);
};

} // namespace vorn::wdf
