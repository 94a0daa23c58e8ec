// Queues. Choices where the framework's documentation is silent or
// contradicts itself:
//   - A request that reaches a queue that does not accept requests (drained,
//     purged, removed) is completed with STATUS_INVALID_DEVICE_STATE;
//     forwarding to such a queue fails with STATUS_WDF_BUSY.
//   - A parallel queue's NumberOfPresentedRequests of 0 means no limit, as
//     (ULONG)-1 does.
//   - Requests still waiting when a device is removed are completed with
//     STATUS_CANCELLED.
#include "wdf/fx_queue.hpp"

#include <bugcodes.h>

#include <atomic>
#include <cstdio>

#include "wdf/fx_device.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_reject.hpp"
#include "wdf/fx_request.hpp"
#include "wdm/irql.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

namespace {
std::atomic<int64_t> g_stopWatchdogMs{30000};
}

void FxIoQueue::SetStopWatchdog(std::chrono::milliseconds limit) { g_stopWatchdogMs = limit.count(); }

FxIoQueue::FxIoQueue(FxDevice *device, const WDF_IO_QUEUE_CONFIG &config)
    : FxObject(FxType::Queue), device_(device), config_(config)
{
}

FxIoQueue::~FxIoQueue() = default;

void FxIoQueue::Setup()
{
    WDF_EXECUTION_LEVEL level = executionLevel();
    level_ = level == WdfExecutionLevelPassive || level == WdfExecutionLevelDispatch ? level : device_->resolvedLevel();
    WDF_SYNCHRONIZATION_SCOPE scope = synchronizationScope();
    if (scope == WdfSynchronizationScopeInheritFromParent || scope == WdfSynchronizationScopeInvalid)
        scope = device_->resolvedScope();
    if (scope == WdfSynchronizationScopeDevice) {
        syncLock_ = device_->deviceLock();
    } else if (scope == WdfSynchronizationScopeQueue) {
        ownLock_ = std::make_unique<FxSyncLock>(level_ == WdfExecutionLevelPassive);
        syncLock_ = ownLock_.get();
    }
    powerManaged_ = config_.PowerManaged == WdfTrue || (config_.PowerManaged == WdfUseDefault && !device_->isFilter());
    {
        MutexLock g(lock_);
        pnpHeld_ = powerManaged_ && !device_->inD0.load();
    }
    device_->AddQueue(this);
    if (config_.DefaultQueue) device_->SetDefaultQueue(this);
}

bool FxIoQueue::ProtectedFromDriverDelete()
{
    if (device_->defaultQueue() == this) return true;
    for (int t = 0; t < WdfRequestTypeMax; ++t)
        if (device_->DispatchQueueFor(static_cast<WDF_REQUEST_TYPE>(t)) == this) return true;
    return false;
}

bool FxIoQueue::HasCallbackFor(WDF_REQUEST_TYPE type) const
{
    if (config_.EvtIoDefault != nullptr || config_.DispatchType == WdfIoQueueDispatchManual) return true;
    switch (type) {
    case WdfRequestTypeRead: return config_.EvtIoRead != nullptr;
    case WdfRequestTypeWrite: return config_.EvtIoWrite != nullptr;
    case WdfRequestTypeDeviceControl: return config_.EvtIoDeviceControl != nullptr;
    case WdfRequestTypeDeviceControlInternal: return config_.EvtIoInternalDeviceControl != nullptr;
    default: return false;
    }
}

void FxIoQueue::RunUnderScope(std::function<void()> work)
{
    if (syncLock_ != nullptr) {
        syncLock_->Run(std::move(work));
    } else if (level_ == WdfExecutionLevelPassive && CurrentIrql() > PASSIVE_LEVEL) {
        QueueSystemWork(std::move(work));
    } else {
        work();
    }
}

// ----------------------------------------------------------------- arrival

void FxIoQueue::Enqueue(FxRequest *r, bool atHead)
{
    NTSTATUS refuse = STATUS_SUCCESS;
    {
        MutexLock g(lock_);
        if (!HasCallbackFor(r->requestType())) {
            refuse = STATUS_INVALID_DEVICE_REQUEST;
        } else if (!accepting_) {
            refuse = STATUS_INVALID_DEVICE_STATE;
        } else {
            r->EnterQueue(this);
            if (!ListPendingLocked(r, atHead)) refuse = STATUS_CANCELLED; // cancelled on its way in
        }
    }
    if (refuse != STATUS_SUCCESS) {
        r->Complete(refuse, 0, true);
        return;
    }
    Dispatch();
}

bool FxIoQueue::ListPendingLocked(FxRequest *r, bool atHead)
{
    // The request names this queue before its cancel routine can run.
    IoSetCancelRoutine(r->irp(), WaitingCancelRoutine);
    if (__atomic_load_n(&r->irp()->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(r->irp(), nullptr) != nullptr) {
        r->LeaveQueue(this);
        return false;
    }
    r->WaitIn(this, atHead ? pending_.insert(pending_.begin(), r) : pending_.insert(pending_.end(), r));
    return true;
}

void FxIoQueue::UnlistDriverRequestLocked(FxRequest *r)
{
    owned_.erase(r->TakeFromDriver(this));
    r->LeaveQueue(this);
}

VOID FxIoQueue::WaitingCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    FxRequest *r = FxRequest::FromIrp(irp);
    r->queue()->CancelWaiting(r);
}

void FxIoQueue::CancelWaiting(FxRequest *r)
{
    std::vector<Waiter> ready;
    bool toDriver;
    {
        MutexLock g(lock_);
        if (!r->IsWaitingIn(this)) return;
        pending_.erase(r->StopWaiting(this));
        toDriver = config_.EvtIoCanceledOnQueue != nullptr && r->EverPresented(this);
        if (toDriver) {
            r->GiveToDriver(this, owned_.insert(owned_.end(), r), true);
        } else {
            r->LeaveQueue(this);
        }
        CollectReadyWaitersLocked(ready);
        changed_.notify_all();
    }
    if (toDriver) {
        DeliverCanceled(r);
    } else {
        r->Complete(STATUS_CANCELLED, 0, true);
    }
    FireWaiters(ready);
}

void FxIoQueue::DeliverCanceled(FxRequest *r)
{
    RunUnderScope([this, r] {
        FxCallbackScope scope(this, "EvtIoCanceledOnQueue");
        config_.EvtIoCanceledOnQueue(handleAs<WDFQUEUE>(), r->handleAs<WDFREQUEST>());
    });
}

// ---------------------------------------------------------------- dispatch

bool FxIoQueue::CanPresentLocked() const
{
    if (!dispatching_ || pnpHeld_ || powerStopping_ || pending_.empty()) return false;
    switch (config_.DispatchType) {
    case WdfIoQueueDispatchSequential: return owned_.empty();
    case WdfIoQueueDispatchParallel: {
        ULONG limit = config_.Settings.Parallel.NumberOfPresentedRequests;
        return limit == 0 || limit == static_cast<ULONG>(-1) || owned_.size() < limit;
    }
    default: return false;
    }
}

void FxIoQueue::Dispatch()
{
    MutexLock g(lock_);
    if (dispatchActive_) {
        redispatch_ = true; // the running loop goes round again
        return;
    }
    dispatchActive_ = true;
    for (;;) {
        redispatch_ = false;
        while (CanPresentLocked()) {
            FxRequest *r = nullptr;
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                // A request whose cancel routine already runs is left to it.
                if (IoSetCancelRoutine((*it)->irp(), nullptr) != nullptr) {
                    r = *it;
                    pending_.erase(it);
                    break;
                }
            }
            if (r == nullptr) break;
            r->StopWaiting(this);
            r->GiveToDriver(this, owned_.insert(owned_.end(), r), false);
            g.Unlock();
            Present(r);
            g.Lock();
        }
        if (!redispatch_) break;
    }
    dispatchActive_ = false;
}

void FxIoQueue::Present(FxRequest *r)
{
    RunUnderScope([this, r] {
        {
            // Until here a power stop waits rather than send a stop notice
            // for a request its driver has not seen yet.
            MutexLock g(lock_);
            r->MarkPresentationStarted(this);
            changed_.notify_all();
        }
        WDFQUEUE q = handleAs<WDFQUEUE>();
        WDFREQUEST h = r->handleAs<WDFREQUEST>();
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(r->irp());
        switch (sp->MajorFunction) {
        case IRP_MJ_READ:
            if (config_.EvtIoRead) {
                FxCallbackScope scope(this, "EvtIoRead");
                config_.EvtIoRead(q, h, sp->Parameters.Read.Length);
                return;
            }
            break;
        case IRP_MJ_WRITE:
            if (config_.EvtIoWrite) {
                FxCallbackScope scope(this, "EvtIoWrite");
                config_.EvtIoWrite(q, h, sp->Parameters.Write.Length);
                return;
            }
            break;
        case IRP_MJ_DEVICE_CONTROL:
            if (config_.EvtIoDeviceControl) {
                FxCallbackScope scope(this, "EvtIoDeviceControl");
                config_.EvtIoDeviceControl(q, h, sp->Parameters.DeviceIoControl.OutputBufferLength,
                                           sp->Parameters.DeviceIoControl.InputBufferLength,
                                           sp->Parameters.DeviceIoControl.IoControlCode);
                return;
            }
            break;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (config_.EvtIoInternalDeviceControl) {
                FxCallbackScope scope(this, "EvtIoInternalDeviceControl");
                config_.EvtIoInternalDeviceControl(q, h, sp->Parameters.DeviceIoControl.OutputBufferLength,
                                                   sp->Parameters.DeviceIoControl.InputBufferLength,
                                                   sp->Parameters.DeviceIoControl.IoControlCode);
                return;
            }
            break;
        default: break;
        }
        FxCallbackScope scope(this, "EvtIoDefault");
        config_.EvtIoDefault(q, h);
    });
}

NTSTATUS FxIoQueue::RetrieveNext(FxRequest **out)
{
    *out = nullptr;
    MutexLock g(lock_);
    if (!dispatching_ || pnpHeld_ || powerStopping_) return STATUS_WDF_PAUSED;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        FxRequest *r = *it;
        if (IoSetCancelRoutine(r->irp(), nullptr) == nullptr) continue;
        pending_.erase(it);
        r->StopWaiting(this);
        r->GiveToDriver(this, owned_.insert(owned_.end(), r), true); // the driver has it when this returns
        *out = r;
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_ENTRIES;
}

// ------------------------------------------------------ leaving the driver

void FxIoQueue::OnDriverRequestDone(FxRequest *r)
{
    // The driver's last request may be this one: once it is off owned_,
    // nothing stops the queue's deletion (which finds it idle) but this
    // reference, held until the dispatch loop below has run.
    AddRef();
    std::vector<Waiter> ready;
    {
        MutexLock g(lock_);
        if (r->HeldByDriverOf(this)) owned_.erase(r->TakeFromDriver(this));
        if (r->queue() == this) r->LeaveQueue(this);
        CollectReadyWaitersLocked(ready);
        changed_.notify_all();
    }
    FireWaiters(ready);
    Dispatch();
    Release();
}

NTSTATUS FxIoQueue::ForwardToParent(FxRequest *r, FxIoQueue *destination)
{
    PIRP irp = r->irp();
    if (irp->CurrentLocation <= 1) return STATUS_REQUEST_NOT_ACCEPTED; // no location left for the parent
    {
        MutexLock g(destination->lock_);
        if (!destination->accepting_) return STATUS_WDF_BUSY;
    }
    std::vector<Waiter> ready;
    {
        MutexLock g(lock_);
        UnlistDriverRequestLocked(r);
        CollectReadyWaitersLocked(ready);
        changed_.notify_all();
    }
    FireWaiters(ready);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = destination->owner()->deviceObject();
    r->Rehome(destination->owner());
    // The parent's queue now decides; a refusal completes the request,
    // and the completion travels straight back to the child's caller.
    destination->Enqueue(r);
    Dispatch();
    return STATUS_SUCCESS;
}

NTSTATUS FxIoQueue::ForwardTo(FxRequest *r, FxIoQueue *destination, bool requeue)
{
    if (!destination->HasCallbackFor(r->requestType())) return STATUS_INVALID_DEVICE_REQUEST;
    if (destination != this) {
        MutexLock g(destination->lock_);
        if (!destination->accepting_) return STATUS_WDF_BUSY;
    }
    std::vector<Waiter> ready;
    {
        MutexLock g(lock_);
        if (requeue && !accepting_) return STATUS_WDF_BUSY;
        UnlistDriverRequestLocked(r);
        CollectReadyWaitersLocked(ready);
        changed_.notify_all();
    }
    FireWaiters(ready);
    destination->Enqueue(r, requeue);
    if (destination != this) Dispatch();
    return STATUS_SUCCESS;
}

void FxIoQueue::Acknowledge(FxRequest *r, bool requeue)
{
    bool cancelled = false;
    {
        MutexLock g(lock_);
        if (!r->StopNoticeOutstanding(this))
            Violation("WdfRequestStopAcknowledge outside the request's stop notice", r);
        if (requeue) {
            owned_.erase(r->TakeFromDriver(this));
            cancelled = !ListPendingLocked(r, true);
        } else {
            r->AcknowledgeStop(this);
        }
        changed_.notify_all();
    }
    if (cancelled) r->Complete(STATUS_CANCELLED, 0, true);
}

// ----------------------------------------------------------- driver control

void FxIoQueue::CollectReadyWaitersLocked(std::vector<Waiter> &ready)
{
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        bool done = owned_.empty() && (it->kind == Waiter::Stop || pending_.empty());
        if (done) {
            ready.push_back(*it);
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

void FxIoQueue::FireWaiters(std::vector<Waiter> &ready)
{
    for (auto &w : ready) {
        if (w.callback != nullptr) {
            RunUnderScope([this, w] {
                FxCallbackScope scope(this, "EvtIoQueueState");
                w.callback(handleAs<WDFQUEUE>(), w.context);
            });
        }
        if (w.done != nullptr) {
            MutexLock g(lock_);
            *w.done = true;
            changed_.notify_all();
        }
    }
}

void FxIoQueue::CancelAllWaiting()
{
    std::vector<FxRequest *> cancelled, toDriver;
    for (auto it = pending_.begin(); it != pending_.end();) {
        FxRequest *r = *it;
        if (IoSetCancelRoutine(r->irp(), nullptr) == nullptr) {
            ++it; // its cancel routine runs already and takes it
            continue;
        }
        it = pending_.erase(it);
        r->StopWaiting(this);
        if (config_.EvtIoCanceledOnQueue != nullptr && r->EverPresented(this)) {
            r->GiveToDriver(this, owned_.insert(owned_.end(), r), true);
            toDriver.push_back(r);
        } else {
            r->LeaveQueue(this);
            cancelled.push_back(r);
        }
    }
    lock_.Unlock();
    for (FxRequest *r : cancelled) r->Complete(STATUS_CANCELLED, 0, true);
    for (FxRequest *r : toDriver) DeliverCanceled(r);
    lock_.Lock();
}

void FxIoQueue::Start()
{
    {
        MutexLock g(lock_);
        if (purgedForRemoval_) return; // a removed device's queues stay shut
        accepting_ = true;
        dispatching_ = true;
    }
    Dispatch();
}

void FxIoQueue::Stop(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait)
{
    bool done = false;
    std::vector<Waiter> ready;
    {
        MutexLock g(lock_);
        dispatching_ = false;
        if (!purgedForRemoval_) accepting_ = true;
        if (callback != nullptr || wait) waiters_.push_back({Waiter::Stop, callback, context, wait ? &done : nullptr});
        CollectReadyWaitersLocked(ready);
    }
    FireWaiters(ready);
    if (wait) {
        MutexLock g(lock_);
        while (!done) g.Wait(changed_);
    }
}

void FxIoQueue::Purge(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait)
{
    bool done = false;
    std::vector<FxRequest *> cancelable;
    std::vector<Waiter> ready;
    {
        MutexLock g(lock_);
        accepting_ = false;
        CancelAllWaiting();
        for (FxRequest *r : owned_) {
            r->AddRef();
            cancelable.push_back(r);
        }
        if (callback != nullptr || wait) waiters_.push_back({Waiter::Purge, callback, context, wait ? &done : nullptr});
    }
    // Driver-owned cancelable requests are cancelled; their cancel routines
    // run under the scope lock, after the caller releases it if it holds it.
    for (FxRequest *r : cancelable) {
        r->CancelIfCancelable();
        r->Release();
    }
    {
        MutexLock g(lock_);
        CollectReadyWaitersLocked(ready);
    }
    FireWaiters(ready);
    if (wait) {
        MutexLock g(lock_);
        while (!done) g.Wait(changed_);
    }
}

void FxIoQueue::Drain(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait)
{
    bool done = false;
    std::vector<Waiter> ready;
    {
        MutexLock g(lock_);
        accepting_ = false;
        if (callback != nullptr || wait) waiters_.push_back({Waiter::Drain, callback, context, wait ? &done : nullptr});
        CollectReadyWaitersLocked(ready);
    }
    FireWaiters(ready);
    Dispatch();
    if (wait) {
        MutexLock g(lock_);
        while (!done) g.Wait(changed_);
    }
}

WDF_IO_QUEUE_STATE FxIoQueue::State(ULONG *queued, ULONG *driverOwned)
{
    MutexLock g(lock_);
    ULONG bits = 0;
    if (accepting_) bits |= WdfIoQueueAcceptRequests;
    if (dispatching_) bits |= WdfIoQueueDispatchRequests;
    if (pending_.empty()) bits |= WdfIoQueueNoRequests;
    if (owned_.empty()) bits |= WdfIoQueueDriverNoRequests;
    if (pnpHeld_ || powerStopping_) bits |= WdfIoQueuePnpHeld;
    if (queued) *queued = static_cast<ULONG>(pending_.size());
    if (driverOwned) *driverOwned = static_cast<ULONG>(owned_.size());
    return static_cast<WDF_IO_QUEUE_STATE>(bits);
}

bool FxIoQueue::HoldsDriverRequests()
{
    MutexLock g(lock_);
    return !owned_.empty();
}

// ------------------------------------------------------------------- power

bool FxIoQueue::PowerStopSettledLocked(bool purge)
{
    if (purge || config_.EvtIoStop == nullptr) return owned_.empty();
    for (FxRequest *r : owned_)
        if (!r->StopAcknowledged(this)) return false;
    return true;
}

void FxIoQueue::WaitPowerStop(MutexLock &g, bool purge)
{
    auto limit = std::chrono::milliseconds(g_stopWatchdogMs.load());
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!PowerStopSettledLocked(purge)) {
        if (g.WaitUntil(changed_, deadline) != std::cv_status::timeout || PowerStopSettledLocked(purge)) continue;
        FxRequest *stuck = nullptr;
        for (FxRequest *r : owned_)
            if (purge || !r->StopAcknowledged(this)) stuck = r;
        char rule[300];
        std::snprintf(rule, sizeof rule,
                      "queue %p: request %p received a stop notice (%s) and was neither %s within %lld ms",
                      static_cast<void *>(this), static_cast<void *>(stuck), purge ? "purge" : "suspend",
                      purge ? "completed" : "acknowledged nor completed",
                      static_cast<long long>(limit.count()));
        verifier::BugCheck(DRIVER_POWER_STATE_FAILURE, rule, stuck, 0x5, reinterpret_cast<ULONG_PTR>(this),
                           reinterpret_cast<ULONG_PTR>(stuck));
    }
}

void FxIoQueue::WaitPresentationsStarted(MutexLock &g)
{
    // A request the dispatch loop took is presented with the queue lock
    // dropped, possibly deferred behind the scope lock or posted to a worker.
    // No new presentation starts once powerStopping_ is set, so this ends
    // when those already taken have reached their callbacks.
    auto notStarted = [&]() VORN_REQUIRES(lock_) -> FxRequest * {
        for (FxRequest *r : owned_)
            if (!r->PresentationStarted(this)) return r;
        return nullptr;
    };
    auto limit = std::chrono::milliseconds(g_stopWatchdogMs.load());
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (notStarted() != nullptr) {
        if (g.WaitUntil(changed_, deadline) != std::cv_status::timeout) continue;
        FxRequest *stuck = notStarted();
        if (stuck == nullptr) break;
        char rule[200];
        std::snprintf(rule, sizeof rule, "queue %p: the presentation of request %p did not start within %lld ms",
                      static_cast<void *>(this), static_cast<void *>(stuck), static_cast<long long>(limit.count()));
        verifier::BugCheck(DRIVER_POWER_STATE_FAILURE, rule, stuck, 0x5, reinterpret_cast<ULONG_PTR>(this),
                           reinterpret_cast<ULONG_PTR>(stuck));
    }
}

void FxIoQueue::PowerStop(bool purge)
{
    std::vector<FxRequest *> notify;
    ULONG action = purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
    {
        MutexLock g(lock_);
        powerStopping_ = true;
        if (purge) {
            accepting_ = false;
            purgedForRemoval_ = true;
            CancelAllWaiting();
        }
        // A stop notice never overtakes the request it is about.
        WaitPresentationsStarted(g);
        for (FxRequest *r : owned_) {
            if (!r->NoteStop(this, action)) continue;
            r->AddRef();
            notify.push_back(r);
        }
    }
    for (FxRequest *r : notify) {
        if (config_.EvtIoStop != nullptr) {
            RunUnderScope([this, r, action] {
                {
                    MutexLock g(lock_);
                    if (!r->HeldByDriverOf(this)) return; // completed meanwhile
                }
                ULONG flags = action | (r->IsCancelable() ? WdfRequestStopRequestCancelable : 0);
                FxCallbackScope scope(this, "EvtIoStop");
                config_.EvtIoStop(handleAs<WDFQUEUE>(), r->handleAs<WDFREQUEST>(), flags);
            });
        }
        r->Release();
    }
    MutexLock g(lock_);
    WaitPowerStop(g, purge);
    powerStopping_ = false;
    pnpHeld_ = true;
}

void FxIoQueue::PowerResume()
{
    std::vector<FxRequest *> resume;
    {
        MutexLock g(lock_);
        pnpHeld_ = false;
        for (FxRequest *r : owned_) {
            if (r->EndStop(this)) {
                r->AddRef();
                resume.push_back(r);
            }
        }
    }
    for (FxRequest *r : resume) {
        if (config_.EvtIoResume != nullptr) {
            RunUnderScope([this, r] {
                {
                    MutexLock g(lock_);
                    if (!r->HeldByDriverOf(this)) return;
                }
                FxCallbackScope scope(this, "EvtIoResume");
                config_.EvtIoResume(handleAs<WDFQUEUE>(), r->handleAs<WDFREQUEST>());
            });
        }
        r->Release();
    }
    Dispatch();
}

void FxIoQueue::ReopenAfterRemoval()
{
    MutexLock g(lock_);
    if (!purgedForRemoval_) return;
    purgedForRemoval_ = false;
    accepting_ = true;
    dispatching_ = true;
}

void FxIoQueue::Dispose()
{
    {
        MutexLock g(lock_);
        accepting_ = false;
        purgedForRemoval_ = true;
        CancelAllWaiting();
        if (!owned_.empty())
            ViolationF(this, "queue %p deleted while the driver still owns %zu of its requests",
                       static_cast<void *>(this), owned_.size());
    }
    device_->RemoveQueue(this);
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

namespace {
// The queue of a synchronous stop, purge or drain, which waits at
// PASSIVE_LEVEL and never from inside the queue's own callbacks.
FxIoQueue *WaitableQueue(WDFQUEUE queue, const char *api)
{
    auto *q = Check<FxIoQueue>(queue, FxType::Queue, api);
    if (q->syncLock() != nullptr && q->syncLock()->HeldByCurrentThread())
        ViolationF(nullptr, "%s called from inside a callback of the queue's synchronisation scope (it would never "
                            "return)",
                   api);
    verifier::RequirePassive(api);
    return q;
}
} // namespace

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE *Queue)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (Queue) *Queue = nullptr;
    FxDevice *device = Check<FxDevice>(Device, FxType::Device, __func__);
    if (Config == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Config is NULL");
    if (Config->Size != sizeof(WDF_IO_QUEUE_CONFIG))
        return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "Config->Size %u is not %zu", Config->Size,
                      sizeof(WDF_IO_QUEUE_CONFIG));
    if (Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Config->DispatchType %d is not a dispatch type",
                      static_cast<int>(Config->DispatchType));
    if (Config->DispatchType != WdfIoQueueDispatchParallel && Config->Settings.Parallel.NumberOfPresentedRequests != 0)
        return Reject(__func__, STATUS_INVALID_PARAMETER,
                      "Config->Settings.Parallel.NumberOfPresentedRequests %u on a queue that is not parallel",
                      Config->Settings.Parallel.NumberOfPresentedRequests);
    bool anyHandler = Config->EvtIoDefault || Config->EvtIoRead || Config->EvtIoWrite || Config->EvtIoDeviceControl ||
                      Config->EvtIoInternalDeviceControl;
    if (!anyHandler && Config->DispatchType != WdfIoQueueDispatchManual)
        return Reject(__func__, STATUS_WDF_NO_CALLBACK, "Config names no EvtIo callback for a queue that is not manual");
    if (Config->DefaultQueue && device->defaultQueue() != nullptr)
        return Reject(__func__, STATUS_UNSUCCESSFUL, "Config->DefaultQueue set on a device that has a default queue");
    if (QueueAttributes != nullptr && QueueAttributes->ParentObject != nullptr) {
        FxObject *parent = CheckHandle(QueueAttributes->ParentObject, __func__);
        if (parent->device() != device)
            return Reject(__func__, STATUS_INVALID_PARAMETER,
                          "QueueAttributes->ParentObject %p does not belong to Device", QueueAttributes->ParentObject);
    }
    if (VORN_INJECT_FAULT("WdfIoQueueCreate")) return STATUS_INSUFFICIENT_RESOURCES;
    auto *queue = new FxIoQueue(device, *Config);
    NTSTATUS status = queue->Initialize(QueueAttributes, device, __func__);
    if (!NT_SUCCESS(status)) return status;
    queue->Setup();
    if (Queue) *Queue = queue->handleAs<WDFQUEUE>();
    return STATUS_SUCCESS;
}

WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE Queue, PULONG QueueRequests, PULONG DriverRequests)
{
    return Check<FxIoQueue>(Queue, FxType::Queue, __func__)->State(QueueRequests, DriverRequests);
}

VOID WdfIoQueueStart(WDFQUEUE Queue)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    Check<FxIoQueue>(Queue, FxType::Queue, __func__)->Start();
}

VOID WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    Check<FxIoQueue>(Queue, FxType::Queue, __func__)->Stop(StopComplete, Context, false);
}

VOID WdfIoQueueStopSynchronously(WDFQUEUE Queue)
{
    WaitableQueue(Queue, __func__)->Stop(nullptr, nullptr, true);
}

VOID WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    Check<FxIoQueue>(Queue, FxType::Queue, __func__)->Purge(PurgeComplete, Context, false);
}

VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue)
{
    WaitableQueue(Queue, __func__)->Purge(nullptr, nullptr, true);
}

VOID WdfIoQueueDrain(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE DrainComplete, WDFCONTEXT Context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    Check<FxIoQueue>(Queue, FxType::Queue, __func__)->Drain(DrainComplete, Context, false);
}

VOID WdfIoQueueDrainSynchronously(WDFQUEUE Queue)
{
    WaitableQueue(Queue, __func__)->Drain(nullptr, nullptr, true);
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    return Check<FxIoQueue>(Queue, FxType::Queue, __func__)->owner()->handleAs<WDFDEVICE>();
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST *OutRequest)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    *OutRequest = nullptr;
    FxRequest *r;
    NTSTATUS status = Check<FxIoQueue>(Queue, FxType::Queue, __func__)->RetrieveNext(&r);
    if (NT_SUCCESS(status)) *OutRequest = r->handleAs<WDFREQUEST>();
    return status;
}
