// Requests: completion, cancellation, buffers and parameters, creation and
// reuse. Sending lives with the I/O targets (fx_iotarget.cpp).
//
// Choices where the framework's documentation is silent:
//   - WdfRequestReuse on a request the framework delivered returns
//     STATUS_INVALID_DEVICE_REQUEST (such requests end at completion).
//   - WdfRequestCreate without a target allocates room for a stack of
//     kDefaultStackSize devices; a send to a deeper target fails with
//     STATUS_REQUEST_NOT_ACCEPTED.
//   - A cancel routine that falls due while the cancelling thread holds the
//     scope lock (WdfRequestMarkCancelable on an already-cancelled request
//     from inside a callback, a purge from inside a callback) runs when that
//     thread releases the lock, not before the call returns.
#include "wdf/fx_request.hpp"

#include <bugcodes.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "wdf/fx_device.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_iotarget.hpp"
#include "wdf/fx_memory.hpp"
#include "wdf/fx_queue.hpp"
#include "wdf/fx_reject.hpp"
#include "wdf/fx_sync.hpp"
#include "wdm/io_private.hpp"
#include "wdm/irql.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

namespace {
constexpr CCHAR kDefaultStackSize = 8;
}

// Links the IRP back to this request through its private area, so FromIrp can find the request
// from the cancel and completion paths. sendDone_ is a notification event: once set it stays set
// until PrepareSend clears it for the next send.
FxRequest::FxRequest(FxDevice *device, PIRP irp, Origin origin)
    : FxObject(FxType::Request), device_(device), irp_(irp), origin_(origin)
{
    if (irp_ != nullptr) PrivateOf(irp_)->frameworkRequest = this;
    KeInitializeEvent(&sendDone_, NotificationEvent, FALSE);
}

// Unlinks the IRP so FromIrp stops finding this request. The IRP is freed only when the request
// owns it: always for Created requests, and for FromIrp ones only when RequestFreesIrp was given.
// Complete and DetachIrp have already cleared irp_ for an IRP handed back, so the destructor never
// frees one.
FxRequest::~FxRequest()
{
    if (irp_ != nullptr) {
        PrivateOf(irp_)->frameworkRequest = nullptr;
        if (origin_ == Origin::Created || (origin_ == Origin::FromIrp && requestFreesIrp)) IoFreeIrp(irp_);
    }
    delete spareTimeout_.load();
}

// sent is raised by BeginSend and lowered by FinishSent, so deleting between the two is a verifier
// stop.
void FxRequest::Dispose()
{
    if (sent) ViolationF(this, "request %p deleted while it is still sent to an I/O target", static_cast<void *>(this));
    // No time-out is armed here: the completion path takes the armed one
    // back, and a DPC still due holds a reference of its own.
    ClearSpecialFormat();
}

// Reads the link that the constructor and Reset set. It is null once Complete, DetachIrp, Reset or
// the destructor has cleared it.
FxRequest *FxRequest::FromIrp(PIRP irp) { return static_cast<FxRequest *>(PrivateOf(irp)->frameworkRequest); }

// A delivered request reports the major function of its current stack location, so a read from a
// queue gives WdfRequestTypeRead. A created or wrapped request reports the next location, and only
// after a format call has set formatted; before that it reports WdfRequestTypeNoFormat.
WDF_REQUEST_TYPE FxRequest::requestType() const
{
    if (irp_ == nullptr) return WdfRequestTypeNoFormat;
    if (origin_ == Origin::Incoming) return static_cast<WDF_REQUEST_TYPE>(IoGetCurrentIrpStackLocation(irp_)->MajorFunction);
    return formatted ? static_cast<WDF_REQUEST_TYPE>(IoGetNextIrpStackLocation(irp_)->MajorFunction)
                     : WdfRequestTypeNoFormat;
}

// lock_ guards every read and write of information_ and status_, so a getter on one thread sees
// whole values that a completion or send outcome on another thread wrote.
void FxRequest::SetInformation(ULONG_PTR information)
{
    MutexLock g(lock_);
    information_ = information;
}

ULONG_PTR FxRequest::information() const
{
    MutexLock g(lock_);
    return information_;
}

NTSTATUS FxRequest::status() const
{
    MutexLock g(lock_);
    return status_;
}

void FxRequest::SetStatus(NTSTATUS status)
{
    MutexLock g(lock_);
    status_ = status;
}

// Every check and the hand-off of irp_ happen under lock_; the IRP itself is completed after the
// lock is released. byFramework lets a completion started by the framework skip the two cancelable
// checks.
void FxRequest::Complete(NTSTATUS status, ULONG_PTR information, bool byFramework)
{
    if (origin_ != Origin::Incoming)
        Violation("WdfRequestComplete on a request the driver created; delete it with WdfObjectDelete", this);
    PIRP irp;
    FxIoQueue *q;
    {
        MutexLock g(lock_);
        if (completed_) ViolationF(this, "request %p completed twice", static_cast<void *>(this));
        while (irpCancelInFlight_) g.Wait(cancellersDone_);
        if (sent) ViolationF(this, "request %p completed while it is still sent to an I/O target", static_cast<void *>(this));
        // A request that is still cancelable, with no cancel due yet, must be unmarked before it
        // is completed.
        if (cancelRoutine_ != nullptr && !cancelDue_ && !byFramework)
            ViolationF(this, "request %p completed while it is still cancelable (WdfRequestUnmarkCancelable first)",
                       static_cast<void *>(this));
        // Once a cancel is due, the driver may complete the request only from inside its cancel
        // routine, after that routine has run, or after UnmarkCancelable returned STATUS_CANCELLED
        // (which sets unmarkSawCancel_).
        if (cancelDue_ && !cancelRan_ && !inCancelRoutine_ && !unmarkSawCancel_ && !byFramework)
            ViolationF(this,
                       "request %p completed while its cancel routine is due, without WdfRequestUnmarkCancelable",
                       static_cast<void *>(this));
        completed_ = true;
        status_ = status;
        information_ = information;
        irp = irp_;
        // Clearing irp_ under the lock makes Owned, RetrieveBuffer, IsCanceled and the other
        // routines treat the request as completed from here on.
        irp_ = nullptr;
        q = queue();
    }
    if (irp == nullptr) Violation("request completed without an IRP", this);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // A failed create means the file object was never opened, so the device is asked to drop its
    // record of it.
    if (sp->MajorFunction == IRP_MJ_CREATE && !NT_SUCCESS(status) && sp->FileObject) device_->DropFile(sp->FileObject);
    // The link is cleared before IoCompleteRequest, so once the IRP travels back up the stack,
    // FromIrp on it no longer reaches this request.
    PrivateOf(irp)->frameworkRequest = nullptr;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // q was read under the lock before irp_ was cleared, and the queue hears of the completion
    // only after the IRP is gone. A cancel routine still due keeps the object alive past Delete
    // through the reference its scheduler took.
    if (q != nullptr) q->OnDriverRequestDone(this);
    Delete();
}

// ----------------------------------------------------------- cancellation

namespace {

// Synchronizes with the queue the request sits in, or with the owning device when there is none.
// With no scope lock, a passive execution level and the caller above PASSIVE_LEVEL, the driver's
// routine is deferred to a system worker; otherwise RunSynchronized runs it under the scope lock.
// Every caller has taken a reference that InvokeCancel releases.
void ScheduleCancel(FxRequest *r)
{
    FxIoQueue *q = r->queue();
    FxObject *scope = q ? static_cast<FxObject *>(q) : static_cast<FxObject *>(r->owner());
    FxSyncLock *lock = ScopeLockFor(scope);
    if (lock == nullptr && ExecutionLevelFor(scope) == WdfExecutionLevelPassive && CurrentIrql() > PASSIVE_LEVEL) {
        QueueSystemWork([r] { r->InvokeCancel(); });
        return;
    }
    RunSynchronized(lock, [r] { r->InvokeCancel(); });
}

} // namespace

// IoCancelIrp calls this with the cancel spin lock held. The lock is released before any framework
// lock is taken. After that, cancelDue_ is set and any Complete waiting on irpCancelInFlight_ is
// woken.
VOID FxRequest::CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    FxRequest *r = FromIrp(irp);
    // The reference is taken before irpCancelInFlight_ drops: from then on a
    // completion may go ahead (the driver may have seen the cancel through
    // WdfRequestUnmarkCancelable) and delete the request, which this
    // reference keeps alive until the driver's cancel routine has run.
    r->AddRef(); // dropped once the driver's cancel routine has run
    {
        MutexLock g(r->lock_);
        r->cancelDue_ = true;
        r->irpCancelInFlight_ = false;
        r->cancellersDone_.notify_all();
    }
    ScheduleCancel(r);
}

// The routine is taken and cleared under lock_, so a second scheduling finds nullptr and runs
// nothing. The driver's routine runs outside lock_, because completing from inside it takes lock_
// again in Complete. inCancelRoutine_ lets that completion pass Complete's check, and cancelRan_
// allows a completion after the routine returns.
void FxRequest::InvokeCancel()
{
    PFN_WDF_REQUEST_CANCEL routine;
    {
        MutexLock g(lock_);
        routine = cancelRoutine_;
        cancelRoutine_ = nullptr;
        inCancelRoutine_ = true;
    }
    if (routine != nullptr) {
        FxCallbackScope scope(this, "EvtRequestCancel");
        routine(handleAs<WDFREQUEST>());
    }
    {
        MutexLock g(lock_);
        inCancelRoutine_ = false;
        cancelRan_ = true;
    }
    Release();
}

// ex selects the Ex behaviour. Misuse is returned through result instead of stopping the verifier,
// and a request cancelled before it became cancelable yields STATUS_CANCELLED instead of having
// the driver's routine scheduled.
void FxRequest::MarkCancelable(const char *api, PFN_WDF_REQUEST_CANCEL routine, bool ex, NTSTATUS *result)
{
    *result = STATUS_SUCCESS;
    if (routine == nullptr) Violation("WdfRequestMarkCancelable without a cancel routine", this);
    bool due = false;
    const char *rejected = nullptr; // traced once lock_ (a leaf) is released
    {
        MutexLock g(lock_);
        if (completed_ || origin_ != Origin::Incoming || !OwnedByDriver()) {
            if (!ex) Violation("WdfRequestMarkCancelable on a request the driver does not own", this);
            rejected = "Request is not owned by the driver";
        } else if (cancelRoutine_ != nullptr && !cancelDue_) {
            if (!ex) Violation("WdfRequestMarkCancelable on a request that is already cancelable", this);
            rejected = "Request is already cancelable";
        } else {
            // This branch is also reached when an earlier cancel is due. The flags of that round
            // are reset so that Complete's checks start over for the new routine.
            cancelRoutine_ = routine;
            cancelDue_ = false;
            cancelRan_ = false;
            unmarkSawCancel_ = false;
            IoSetCancelRoutine(irp_, CancelRoutine);
            // The routine is set on the IRP before Cancel is read. If Cancel is set and the
            // routine is won back (non-null), IoCancelIrp will never call CancelRoutine, so the
            // framework must act here. If it comes back null, IoCancelIrp already holds it and
            // CancelRoutine will mark the cancel due.
            if (__atomic_load_n(&irp()->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp_, nullptr) != nullptr) {
                // Cancelled before it became cancelable.
                if (ex) {
                    cancelRoutine_ = nullptr;
                    *result = STATUS_CANCELLED;
                    return;
                }
                cancelDue_ = true;
                due = true;
            }
        }
    }
    // The rejection is traced outside lock_, the same way UnmarkCancelable does it.
    if (rejected != nullptr) {
        *result = Reject(api, STATUS_INVALID_DEVICE_REQUEST, "%s", rejected);
        return;
    }
    // A non-Ex call on an already-cancelled request runs the driver's routine as though
    // IoCancelIrp had called it. InvokeCancel releases the reference taken here.
    if (due) {
        AddRef();
        ScheduleCancel(this);
    }
}

// Returns STATUS_SUCCESS when the routine is won back from the IRP before any cancel. Returns
// STATUS_CANCELLED when the cancel routine has run, is scheduled, or is about to be called by
// IoCancelIrp. For example, MarkCancelable then UnmarkCancelable gives STATUS_SUCCESS, and a
// second UnmarkCancelable is rejected with STATUS_INVALID_PARAMETER.
NTSTATUS FxRequest::UnmarkCancelable(const char *api)
{
    MutexLock g(lock_);
    // Rejections are traced once lock_ (a leaf) is released.
    if (completed_ || origin_ != Origin::Incoming || !OwnedByDriver()) {
        g.Unlock();
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request is not owned by the driver");
    }
    if (cancelRoutine_ == nullptr && !cancelDue_) {
        g.Unlock();
        return Reject(api, STATUS_INVALID_PARAMETER, "Request is not cancelable");
    }
    // With a cancel already due, ScheduleCancel owns the routine and the IRP's cancel routine was
    // cleared when the cancel fell due, so IoSetCancelRoutine is skipped.
    if (!cancelDue_) {
        if (IoSetCancelRoutine(irp_, nullptr) != nullptr) {
            cancelRoutine_ = nullptr;
            return STATUS_SUCCESS;
        }
        irpCancelInFlight_ = true; // IoCancelIrp holds the routine it is about to call
    }
    // The cancel routine has run or is about to: from here the holder may
    // still complete the request, and the routine will find it completed.
    cancelDue_ = true;
    unmarkSawCancel_ = true;
    return STATUS_CANCELLED;
}

// This is false after completion. While the request is cancelable, the driver learns of a cancel
// through its routine, so this stays false whatever Irp->Cancel says. Otherwise it reads the IRP's
// Cancel flag.
bool FxRequest::IsCanceled() const
{
    MutexLock g(lock_);
    if (irp_ == nullptr) return false;
    if (cancelRoutine_ != nullptr && !cancelDue_) return false; // still cancelable
    return __atomic_load_n(&irp()->Cancel, __ATOMIC_SEQ_CST) != FALSE;
}

// Cancels from the framework's side. It acts only on an uncompleted, cancelable request with no
// cancel due. It sets the IRP's Cancel flag and takes the routine back; if that fails,
// CancelRoutine will schedule the cancel instead. Otherwise the driver's routine is scheduled with
// a reference of its own.
void FxRequest::CancelIfCancelable()
{
    {
        MutexLock g(lock_);
        if (completed_ || irp_ == nullptr || cancelRoutine_ == nullptr || cancelDue_) return;
        __atomic_store_n(&irp()->Cancel, TRUE, __ATOMIC_SEQ_CST);
        if (IoSetCancelRoutine(irp_, nullptr) == nullptr) return; // an IRP cancel got there first
        cancelDue_ = true;
    }
    AddRef();
    ScheduleCancel(this);
}

bool FxRequest::IsCancelable()
{
    MutexLock g(lock_);
    return cancelRoutine_ != nullptr && !cancelDue_;
}

// One spare time-out object is kept per request and reused. A new one is allocated without
// throwing, and null is returned when that allocation fails.
FxSendTimeout *FxRequest::TakeTimeout()
{
    FxSendTimeout *t = spareTimeout_.exchange(nullptr);
    return t != nullptr ? t : new (std::nothrow) FxSendTimeout;
}

void FxRequest::ReturnTimeout(FxSendTimeout *timeout)
{
    // Stores the returned object as the spare and frees whichever spare it displaced.
    // WdfRequestAllocateTimer uses this to leave a freshly allocated object in place for the first
    // send.
    delete spareTimeout_.exchange(timeout);
}

// ------------------------------------------------------ queue bookkeeping

void FxRequest::EnterQueue(FxIoQueue *q)
{
    // Entering a queue clears the presentation and stop-notice flags left by any earlier queue.
    // everPresented_ is kept, so EverPresented still reports a request that was once handed to the
    // driver.
    queue_.store(q, std::memory_order_release);
    presented_ = false;
    presentationStarted_ = false;
    stopNotified_ = false;
    acknowledged_ = false;
}

void FxRequest::LeaveQueue(FxIoQueue *q)
{
    RequireHeldBy(q);
    queue_.store(nullptr, std::memory_order_release);
}

// Every bookkeeping mutator below calls this first, so the recorded queue_ is the single check on
// who may change positions and flags.
void FxRequest::RequireHeldBy(FxIoQueue *q) const
{
    // The lock the caller holds is q's; the bookkeeping is the holding
    // queue's: they must be the same queue.
    if (queue() != q)
        ViolationF(this, "request %p: queue %p changed the bookkeeping of a request held by queue %p",
                   static_cast<const void *>(this), static_cast<void *>(q), static_cast<void *>(queue()));
}

// position is the holding queue's handle for its pending-list entry, and StopWaiting hands it back
// so the queue can unlink it.
void FxRequest::WaitIn(FxIoQueue *q, QueuePosition position)
{
    RequireHeldBy(q);
    queuePosition_ = position;
    onPendingList_ = true;
}

bool FxRequest::IsWaitingIn(FxIoQueue *q) const { return onPendingList_ && queue() == q; }

FxRequest::QueuePosition FxRequest::StopWaiting(FxIoQueue *q)
{
    RequireHeldBy(q);
    onPendingList_ = false;
    return queuePosition_;
}

// started records whether presentation has begun; MarkPresentationStarted can set it later. The
// position replaces the pending-list one, now that the request is held by the driver.
void FxRequest::GiveToDriver(FxIoQueue *q, QueuePosition position, bool started)
{
    RequireHeldBy(q);
    queuePosition_ = position;
    presented_ = true;
    everPresented_ = true;
    presentationStarted_ = started;
    // A power transition's notices are about the requests the driver holds
    // in it: one presented again (requeued at a suspend) starts afresh, or
    // the next suspend would count it as told already and never tell it.
    stopAction_ = 0;
    stopNotified_ = false;
    acknowledged_ = false;
}

void FxRequest::MarkPresentationStarted(FxIoQueue *) { presentationStarted_ = true; }

bool FxRequest::PresentationStarted(FxIoQueue *) const { return presentationStarted_; }

bool FxRequest::EverPresented(FxIoQueue *) const { return everPresented_; }

bool FxRequest::HeldByDriverOf(FxIoQueue *q) const { return presented_ && queue() == q; }

// Returns the driver-held position for the queue to unlink. acknowledged_ is left as it is for
// EndStop to read.
FxRequest::QueuePosition FxRequest::TakeFromDriver(FxIoQueue *q)
{
    RequireHeldBy(q);
    presented_ = false;
    stopNotified_ = false;
    return queuePosition_;
}

// Returns true when the queue should tell the driver about this request for action. For example,
// during a suspend the first call returns true, a repeat returns false, and after
// WdfRequestStopAcknowledge further suspend calls also return false. EndStop or a new presentation
// resets stopAction_ so that the next transition tells it again.
bool FxRequest::NoteStop(FxIoQueue *q, ULONG action)
{
    RequireHeldBy(q);
    if (stopAction_ == action) return false; // already told in this transition
    if (action == WdfRequestStopActionSuspend && acknowledged_) return false;
    stopAction_ = action;
    stopNotified_ = true;
    return true;
}

// True while the driver still holds the request in q and has been sent a stop notice in the
// current transition.
bool FxRequest::StopNoticeOutstanding(FxIoQueue *q) const { return presented_ && queue() == q && stopNotified_; }

void FxRequest::AcknowledgeStop(FxIoQueue *q)
{
    RequireHeldBy(q);
    acknowledged_ = true;
}

bool FxRequest::StopAcknowledged(FxIoQueue *) const { return acknowledged_; }

// Ends the transition for this request and reports whether the driver acknowledged it, clearing
// the acknowledgement for the next one.
bool FxRequest::EndStop(FxIoQueue *q)
{
    RequireHeldBy(q);
    stopAction_ = 0;
    stopNotified_ = false;
    return std::exchange(acknowledged_, false);
}

// ----------------------------------------------------- target bookkeeping

void FxRequest::JoinTarget(FxIoTarget *t) { target_.store(t, std::memory_order_release); }

// The target-side counterpart of RequireHeldBy: only the target recorded by JoinTarget may change
// the sent position.
void FxRequest::RequireSentTo(FxIoTarget *t) const
{
    if (target() != t)
        ViolationF(this, "request %p: target %p changed the bookkeeping of a request sent to target %p",
                   static_cast<const void *>(this), static_cast<void *>(t), static_cast<void *>(target()));
}

void FxRequest::ListSent(FxIoTarget *t, TargetPosition position)
{
    RequireSentTo(t);
    targetPosition_ = position;
}

bool FxRequest::SentTo(FxIoTarget *t) const { return target() == t; }

// Clears the recorded target and returns the position so the target can unlink its entry.
FxRequest::TargetPosition FxRequest::LeaveTarget(FxIoTarget *t)
{
    RequireSentTo(t);
    target_.store(nullptr, std::memory_order_release);
    return targetPosition_;
}

// ---------------------------------------------------------------- sending

void FxRequest::PrepareSend(bool synchronous, bool ignoreTargetState, WDF_REQUEST_TYPE type)
{
    // Resets the state of each send. sendDone_ is cleared so that a synchronous sender waits for
    // this send and not for a signal left by an earlier one. The completion params are
    // reinitialized with the type being sent.
    synchronousSend_ = synchronous;
    ignoreTargetState_ = ignoreTargetState;
    timedOut_ = false;
    KeClearEvent(&sendDone_);
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
    completionParams_.Type = type;
}

// Any active special format sees the params before the status is stored. Information is copied
// only for delivered requests, so a later WdfRequestComplete, which reuses information(), reports
// what the target returned.
void FxRequest::RecordSendOutcome(const IO_STATUS_BLOCK &ioStatus)
{
    completionParams_.IoStatus = ioStatus;
    if (FxRequestFormat *format = activeFormat()) format->OnComplete(completionParams_);
    SetStatus(ioStatus.Status);
    if (origin_ == Origin::Incoming) SetInformation(ioStatus.Information);
}

// Numbers each send; fetch_add returns the old value, so the first send returns 1 and the second
// returns 2. BeginSentCancel with generation 0 cancels whatever send is current. A non-zero
// generation must match, so a cancel aimed at an earlier send of a reused request does nothing.
uint64_t FxRequest::BeginSend()
{
    MutexLock g(lock_);
    sent = true;
    return sendGeneration_.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool FxRequest::BeginSentCancel(uint64_t generation)
{
    MutexLock g(lock_);
    if (!sent || irp_ == nullptr) return false;
    if (generation != 0 && generation != sendGeneration_.load(std::memory_order_relaxed)) return false;
    // Registering the thread lets FinishSent wait until this canceller has finished with the IRP.
    cancellers_.push_back(CurrentThreadToken());
    return true;
}

// Removes one entry for this thread, since nested cancels can register the same token twice, and
// wakes FinishSent.
void FxRequest::EndSentCancel()
{
    MutexLock g(lock_);
    auto it = std::find(cancellers_.begin(), cancellers_.end(), CurrentThreadToken());
    if (it != cancellers_.end()) cancellers_.erase(it);
    cancellersDone_.notify_all();
}

void FxRequest::FinishSent()
{
    // sent is cleared first, so BeginSentCancel refuses from now on; the wait then covers only
    // cancellers that registered earlier.
    MutexLock g(lock_);
    sent = false;
    ULONG_PTR me = CurrentThreadToken();
    // A canceller on this very thread is below us on the stack (its
    // IoCancelIrp led here) and touches the IRP no more.
    while (!std::all_of(cancellers_.begin(), cancellers_.end(), [me](ULONG_PTR t) { return t == me; }))
        g.Wait(cancellersDone_);
}

// A send-and-forget gives up the IRP. Marking the request completed and clearing both links makes
// every later call see a request without an IRP.
PIRP FxRequest::DetachIrp()
{
    MutexLock g(lock_);
    if (cancelRoutine_ != nullptr && !cancelDue_)
        Violation("send-and-forget of a request that is still cancelable", this);
    PIRP irp = irp_;
    irp_ = nullptr;
    completed_ = true;
    if (irp) PrivateOf(irp)->frameworkRequest = nullptr;
    return irp;
}

// Restores the state a created request had before its first send. timerAllocated, the spare
// time-out and the cached memory objects are left as they are.
void FxRequest::Reset(NTSTATUS status, bool replaceIrp, PIRP newIrp)
{
    MutexLock g(lock_);
    if (replaceIrp) {
        // A new IRP, or none: the driver takes the old one back (and may
        // free it) before it deletes the request.
        if (irp_ != nullptr) PrivateOf(irp_)->frameworkRequest = nullptr;
        irp_ = newIrp;
        if (irp_ != nullptr) PrivateOf(irp_)->frameworkRequest = this;
    } else if (irp_ != nullptr) {
        IoReuseIrp(irp_, status);
        // This skips the framework's own stack location again, as WdfRequestCreate did after
        // allocating, so the next format fills the location below it.
        if (origin_ == Origin::Created) IoSetNextIrpStackLocation(irp_);
    }
    completed_ = false;
    status_ = status;
    information_ = 0;
    completionRoutine = nullptr;
    completionContext = nullptr;
    formatted = false;
    timedOut_ = false;
    sendAndForget = false;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
}


// ----------------------------------------------------------------- buffers

NTSTATUS FxRequest::RetrieveBuffer(const char *api, BufferKind which, size_t minimum, PVOID *buffer, size_t *length)
{
    // Outputs are zeroed first, so every failure leaves NULL and 0.
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    const bool input = which == BufferKind::Input;
    const char *kind = input ? "input" : "output";
    PIRP irp = this->irp();
    if (irp == nullptr) return Reject(api, STATUS_INTERNAL_ERROR, "Request has already been completed");
    if (origin_ == Origin::FromIrp)
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request was created from an IRP; its buffers are the IRP's");
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    void *p = nullptr;
    size_t n = 0;
    // For reads and writes, a system buffer means buffered I/O and an MDL means direct I/O, which
    // is mapped into system space. The length always comes from the stack location.
    auto systemOrMdl = [&](ULONG len) -> NTSTATUS {
        if ((irp->Flags & IRP_BUFFERED_IO) || irp->AssociatedIrp.SystemBuffer) {
            p = irp->AssociatedIrp.SystemBuffer;
        } else if (irp->MdlAddress) {
            p = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
        } else {
            // Neither-I/O buffers are the sender's.
            return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request's buffer is neither buffered nor direct");
        }
        n = len;
        return STATUS_SUCCESS;
    };
    NTSTATUS status;
    switch (sp->MajorFunction) {
    case IRP_MJ_READ:
        if (input) return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request is a read, which has no input buffer");
        status = systemOrMdl(sp->Parameters.Read.Length);
        break;
    case IRP_MJ_WRITE:
        if (!input) return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request is a write, which has no output buffer");
        status = systemOrMdl(sp->Parameters.Write.Length);
        break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        // The transfer method sits in the low bits of the control code. Buffered controls use
        // SystemBuffer both ways. Neither controls pass raw pointers, accepted only from kernel
        // mode or as internal controls. The direct methods put input in SystemBuffer and output
        // behind the MDL.
        ULONG method = METHOD_FROM_CTL_CODE(sp->Parameters.DeviceIoControl.IoControlCode);
        ULONG len = input ? sp->Parameters.DeviceIoControl.InputBufferLength
                          : sp->Parameters.DeviceIoControl.OutputBufferLength;
        status = STATUS_SUCCESS;
        if (method == METHOD_BUFFERED) {
            p = irp->AssociatedIrp.SystemBuffer;
            n = len;
        } else if (method == METHOD_NEITHER) {
            bool trusted = sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL || irp->RequestorMode == KernelMode;
            if (!trusted)
                return Reject(api, STATUS_INVALID_DEVICE_REQUEST,
                              "Request is a METHOD_NEITHER control from user mode, whose buffers are the caller's");
            p = input ? sp->Parameters.DeviceIoControl.Type3InputBuffer : irp->UserBuffer;
            n = len;
        } else if (input) {
            p = irp->AssociatedIrp.SystemBuffer;
            n = len;
        } else {
            p = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
            n = len;
        }
        break;
    }
    default:
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request is of major function 0x%X, which has no buffers",
                      sp->MajorFunction);
    }
    if (!NT_SUCCESS(status)) return status;
    // A zero length or a null pointer, including a failed MDL mapping, counts as no buffer. For
    // example, a 16-byte output buffer with MinimumRequiredSize 32 is rejected with
    // STATUS_BUFFER_TOO_SMALL; a minimum of 0 accepts any non-empty buffer.
    if (n == 0 || p == nullptr) return Reject(api, STATUS_BUFFER_TOO_SMALL, "Request has no %s buffer", kind);
    if (n < minimum)
        return Reject(api, STATUS_BUFFER_TOO_SMALL, "%s %zu is above the request's %zu-byte %s buffer",
                      input ? "MinimumRequiredLength" : "MinimumRequiredSize", minimum, n, kind);
    if (buffer) *buffer = p;
    if (length) *length = n;
    return STATUS_SUCCESS;
}

// Keeps one memory object per direction and reuses it while the buffer address and length stay the
// same. Otherwise it describes the buffer anew, parented to this request.
NTSTATUS FxRequest::RetrieveMemory(const char *api, BufferKind which, WDFMEMORY *memory)
{
    *memory = nullptr;
    PVOID buffer;
    size_t length;
    NTSTATUS status = RetrieveBuffer(api, which, 0, &buffer, &length);
    if (!NT_SUCCESS(status)) return status;
    FxMemory *&cached = which == BufferKind::Input ? inputMemory : outputMemory;
    if (cached == nullptr || cached->buffer() != buffer || cached->size() != length) {
        FxMemory *m;
        status = DescribeMemory(this, buffer, length, &m);
        if (!NT_SUCCESS(status)) return status;
        cached = m;
    }
    *memory = cached->handleAs<WDFMEMORY>();
    return STATUS_SUCCESS;
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

namespace {

FxRequest *Req(WDFREQUEST r, const char *api) { return Check<FxRequest>(r, FxType::Request, api); }

// The driver must own a request to use its buffers and parameters.
FxRequest *Owned(WDFREQUEST r, const char *api)
{
    FxRequest *request = Req(r, api);
    // Unlike RetrieveBuffer, which returns STATUS_INTERNAL_ERROR, a completed request here is a
    // verifier stop.
    if (request->irp() == nullptr) ViolationF(r, "%s on a request that has already been completed", api);
    return request;
}

} // namespace

VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Req(Request, __func__);
    // Passes the stored information, so a value from WdfRequestSetInformation or from a send's
    // outcome is what the IRP reports.
    r->Complete(Status, r->information(), false);
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    Req(Request, __func__)->Complete(Status, Information, false);
}

VOID WdfRequestCompleteWithPriorityBoost(WDFREQUEST Request, NTSTATUS Status, CCHAR)
{
    // The boost is dropped, since Complete always uses IO_NO_INCREMENT.
    WdfRequestComplete(Request, Status);
}

VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information)
{
    Req(Request, __func__)->SetInformation(Information);
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request)
{
    return Req(Request, __func__)->information();
}

VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    // Without Ex, every misuse is a verifier stop inside MarkCancelable, so the result has nothing
    // to report.
    NTSTATUS ignored;
    Req(Request, __func__)->MarkCancelable(__func__, EvtRequestCancel, false, &ignored);
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    NTSTATUS result;
    Req(Request, __func__)->MarkCancelable(__func__, EvtRequestCancel, true, &result);
    return result;
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Req(Request, __func__)->UnmarkCancelable(__func__);
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request)
{
    return Req(Request, __func__)->IsCanceled() ? TRUE : FALSE;
}

VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Req(Request, __func__);
    FxIoQueue *q = r->queue();
    if (q == nullptr) Violation("WdfRequestStopAcknowledge on a request that no queue delivered", Request);
    // A requeued request goes back into the queue's hands, so one that is still cancelable is a
    // verifier stop. The queue's Acknowledge records the rest.
    if (Requeue && r->IsCancelable())
        Violation("WdfRequestStopAcknowledge(TRUE) on a request that is still cancelable", Request);
    q->Acknowledge(r, Requeue != FALSE);
}

VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    FxRequest *r = Owned(Request, __func__);
    if (Parameters->Size != sizeof(WDF_REQUEST_PARAMETERS))
        Violation("WDF_REQUEST_PARAMETERS not initialised (Size)", Request);
    if (r->origin() != FxRequest::Origin::Incoming)
        Violation("WdfRequestGetParameters on a request the driver created", Request);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(r->irp());
    // The union is zeroed first, so fields a type does not fill read as zero. For the default
    // case, Argument3 is narrowed to a ULONG to fill IoControlCode.
    std::memset(&Parameters->Parameters, 0, sizeof(Parameters->Parameters));
    Parameters->MinorFunction = sp->MinorFunction;
    Parameters->Type = static_cast<WDF_REQUEST_TYPE>(sp->MajorFunction);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
        Parameters->Parameters.Create.SecurityContext = sp->Parameters.Create.SecurityContext;
        Parameters->Parameters.Create.Options = sp->Parameters.Create.Options;
        Parameters->Parameters.Create.FileAttributes = sp->Parameters.Create.FileAttributes;
        Parameters->Parameters.Create.ShareAccess = sp->Parameters.Create.ShareAccess;
        Parameters->Parameters.Create.EaLength = sp->Parameters.Create.EaLength;
        break;
    case IRP_MJ_READ:
        Parameters->Parameters.Read.Length = sp->Parameters.Read.Length;
        Parameters->Parameters.Read.Key = sp->Parameters.Read.Key;
        Parameters->Parameters.Read.DeviceOffset = sp->Parameters.Read.ByteOffset.QuadPart;
        break;
    case IRP_MJ_WRITE:
        Parameters->Parameters.Write.Length = sp->Parameters.Write.Length;
        Parameters->Parameters.Write.Key = sp->Parameters.Write.Key;
        Parameters->Parameters.Write.DeviceOffset = sp->Parameters.Write.ByteOffset.QuadPart;
        break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        Parameters->Parameters.DeviceIoControl.OutputBufferLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
        Parameters->Parameters.DeviceIoControl.InputBufferLength = sp->Parameters.DeviceIoControl.InputBufferLength;
        Parameters->Parameters.DeviceIoControl.IoControlCode = sp->Parameters.DeviceIoControl.IoControlCode;
        Parameters->Parameters.DeviceIoControl.Type3InputBuffer = sp->Parameters.DeviceIoControl.Type3InputBuffer;
        break;
    default:
        Parameters->Parameters.Others.Arg1 = sp->Parameters.Others.Argument1;
        Parameters->Parameters.Others.Arg2 = sp->Parameters.Others.Argument2;
        Parameters->Parameters.Others.IoControlCode =
            static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(sp->Parameters.Others.Argument3));
        Parameters->Parameters.Others.Arg4 = sp->Parameters.Others.Argument4;
        break;
    }
    if (sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        // Internal requests carry their arguments where the Others view reads them.
        Parameters->Parameters.Others.Arg1 = sp->Parameters.Others.Argument1;
        Parameters->Parameters.Others.Arg2 = sp->Parameters.Others.Argument2;
        Parameters->Parameters.Others.Arg4 = sp->Parameters.Others.Argument4;
    }
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID *Buffer,
                                       size_t *Length)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Req(Request, __func__)->RetrieveBuffer(__func__, FxRequest::BufferKind::Input, MinimumRequiredLength, Buffer,
                                                  Length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID *Buffer,
                                        size_t *Length)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Req(Request, __func__)->RetrieveBuffer(__func__, FxRequest::BufferKind::Output, MinimumRequiredSize, Buffer,
                                                  Length);
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY *Memory)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Req(Request, __func__)->RetrieveMemory(__func__, FxRequest::BufferKind::Input, Memory);
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY *Memory)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Req(Request, __func__)->RetrieveMemory(__func__, FxRequest::BufferKind::Output, Memory);
}

NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST Request, PMDL *Mdl)
{
    // The input and output MDL routines both return the IRP's single MdlAddress.
    FxRequest *r = Owned(Request, __func__);
    *Mdl = r->irp()->MdlAddress;
    if (*Mdl == nullptr) return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Request has no MDL");
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL *Mdl)
{
    FxRequest *r = Owned(Request, __func__);
    *Mdl = r->irp()->MdlAddress;
    if (*Mdl == nullptr) return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Request has no MDL");
    return STATUS_SUCCESS;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Req(Request, __func__);
    FxIoQueue *q = r->queue();
    if (r->irp() == nullptr || q == nullptr) return nullptr; // completed, or not from a queue
    return q->handleAs<WDFQUEUE>();
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST Request) { return Req(Request, __func__)->status(); }

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request)
{
    FxRequest *r = Owned(Request, __func__);
    PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(r->irp())->FileObject;
    // Maps the WDM file object to the owning device's framework file object. The result is null
    // when there is no file object or the device has none for it.
    FxFileObject *f = fo ? r->owner()->FileFor(fo) : nullptr;
    return f ? f->handleAs<WDFFILEOBJECT>() : nullptr;
}

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request)
{
    return Owned(Request, __func__)->irp()->RequestorMode;
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST Request) { return Owned(Request, __func__)->irp(); }

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST *Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    *Request = nullptr;
    // Handles of I/O targets, USB pipes and USB devices are accepted; any other handle type is a
    // verifier stop.
    FxIoTarget *target = IoTarget ? static_cast<FxIoTarget *>(CheckHandle(IoTarget, __func__)) : nullptr;
    if (target && target->type() != FxType::IoTarget && target->type() != FxType::UsbPipe &&
        target->type() != FxType::UsbDevice)
        Violation("WdfRequestCreate with a handle that is not an I/O target", IoTarget);
    if (VORN_INJECT_FAULT("WdfRequestCreate")) return STATUS_INSUFFICIENT_RESOURCES;
    // One location more than the target device needs, because the framework takes its own location
    // first; a target with StackSize 3 gives a 4-location IRP. Without a target, kDefaultStackSize
    // locations are used.
    CCHAR stack = target ? static_cast<CCHAR>(target->targetDevice()->StackSize + 1) : kDefaultStackSize;
    PIRP irp = IoAllocateIrp(stack, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoSetNextIrpStackLocation(irp); // the framework's own location
    // The device is the target's owner, or none, and the parent is the current driver.
    auto *r = new FxRequest(target ? target->owner() : nullptr, irp, FxRequest::Origin::Created);
    NTSTATUS status = r->Initialize(RequestAttributes, FxDriver::Current(), __func__);
    if (!NT_SUCCESS(status)) return status;
    *Request = r->handleAs<WDFREQUEST>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestCreateFromIrp(PWDF_OBJECT_ATTRIBUTES RequestAttributes, PIRP Irp, BOOLEAN RequestFreesIrp,
                                 WDFREQUEST *Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    *Request = nullptr;
    if (Irp == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Irp is NULL");
    if (VORN_INJECT_FAULT("WdfRequestCreateFromIrp")) return STATUS_INSUFFICIENT_RESOURCES;
    // The caller's IRP is wrapped, not copied. requestFreesIrp decides whether the destructor
    // frees it.
    auto *r = new FxRequest(nullptr, Irp, FxRequest::Origin::FromIrp);
    r->requestFreesIrp = RequestFreesIrp != FALSE;
    NTSTATUS status = r->Initialize(RequestAttributes, FxDriver::Current(), __func__);
    if (!NT_SUCCESS(status)) return status;
    *Request = r->handleAs<WDFREQUEST>();
    return STATUS_SUCCESS;
}

// Only requests the driver created can be reused. A new IRP may replace only one created from an
// IRP, so WDF_REQUEST_REUSE_SET_NEW_IRP on a WdfRequestCreate request gives
// STATUS_WDF_REQUEST_INVALID_STATE.
NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Req(Request, __func__);
    if (ReuseParams == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "ReuseParams is NULL");
    if (ReuseParams->Size != sizeof(WDF_REQUEST_REUSE_PARAMS))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "ReuseParams->Size %u is not %zu", ReuseParams->Size,
                      sizeof(WDF_REQUEST_REUSE_PARAMS));
    if (r->origin() == FxRequest::Origin::Incoming)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Request was delivered by a queue, not created");
    if (r->sent) Violation("WdfRequestReuse on a request that is still sent to an I/O target", Request);
    bool replace = (ReuseParams->Flags & WDF_REQUEST_REUSE_SET_NEW_IRP) != 0;
    if (replace && r->origin() != FxRequest::Origin::FromIrp)
        return Reject(__func__, STATUS_WDF_REQUEST_INVALID_STATE,
                      "ReuseParams->Flags asks for a new IRP on a request not created from one");
    r->Reset(ReuseParams->Status, replace, replace ? ReuseParams->NewIrp : nullptr);
    r->ClearSpecialFormat();
    return STATUS_SUCCESS;
}

VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext)
{
    FxRequest *r = Req(Request, __func__);
    // Stored until Reset or WdfRequestWdmFormatUsingStackLocation clears it.
    r->completionRoutine = CompletionRoutine;
    r->completionContext = CompletionContext;
}

VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params)
{
    FxRequest *r = Req(Request, __func__);
    if (Params->Size != sizeof(WDF_REQUEST_COMPLETION_PARAMS))
        Violation("WDF_REQUEST_COMPLETION_PARAMS not initialised (Size)", Request);
    *Params = r->completionParams();
}

VOID WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request)
{
    FxRequest *r = Owned(Request, __func__);
    if (r->origin() != FxRequest::Origin::Incoming)
        Violation("WdfRequestFormatRequestUsingCurrentType on a request no queue delivered", Request);
    // Copies what this driver received into the next location, so a send forwards the same
    // operation.
    IoCopyCurrentIrpStackLocationToNext(r->irp());
    r->formatted = true;
    r->ClearSpecialFormat();
}

VOID WdfRequestWdmFormatUsingStackLocation(WDFREQUEST Request, PIO_STACK_LOCATION Stack)
{
    FxRequest *r = Owned(Request, __func__);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp());
    *next = *Stack;
    // Clears CompletionRoutine, Context and Control so none of the caller's completion settings
    // carry into the IRP.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
    r->formatted = true;
    r->ClearSpecialFormat();
    r->completionRoutine = nullptr; // must be set again after formatting
    r->completionContext = nullptr;
}

NTSTATUS WdfRequestAllocateTimer(WDFREQUEST Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Req(Request, __func__);
    // Repeated calls succeed without allocating. Reserving the spare ahead of time means a later
    // send with a time-out does not need to allocate.
    if (r->timerAllocated) return STATUS_SUCCESS;
    if (VORN_INJECT_FAULT("WdfRequestAllocateTimer")) return STATUS_INSUFFICIENT_RESOURCES;
    FxSendTimeout *t = r->TakeTimeout();
    if (t == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    r->ReturnTimeout(t); // kept as the spare for the first send with a time-out
    r->timerAllocated = true;
    return STATUS_SUCCESS;
}

static NTSTATUS Forward(const char *api, FxRequest *r, FxIoQueue *destination, bool requeue)
{
    FxIoQueue *source = r->queue();
    // The checks run in order: the driver must own a delivered request, a forward must name
    // another queue of the same device, and the request must not be cancelable. A requeue passes
    // the source as its destination and skips the two queue checks.
    if (r->origin() != FxRequest::Origin::Incoming || source == nullptr || r->irp() == nullptr || !r->OwnedByDriver())
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request is not one a queue presented to the driver");
    if (!requeue && destination == source)
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "DestinationQueue is the queue the request came from");
    if (!requeue && destination->owner() != source->owner())
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "DestinationQueue belongs to another device");
    if (r->IsCancelable()) return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request is cancelable");
    NTSTATUS status = source->ForwardTo(r, destination, requeue);
    const char *queueName = requeue ? "the request's queue" : "DestinationQueue";
    // These two statuses from ForwardTo are traced as rejections; any other status is returned
    // untraced.
    if (status == STATUS_INVALID_DEVICE_REQUEST)
        return Reject(api, status, "%s has no callback for the request's type", queueName);
    if (status == STATUS_WDF_BUSY) return Reject(api, status, "%s is not accepting requests", queueName);
    return status;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Req(Request, __func__);
    FxIoQueue *q = Check<FxIoQueue>(DestinationQueue, FxType::Queue, __func__);
    return Forward(__func__, r, q, false);
}

NTSTATUS WdfRequestRequeue(WDFREQUEST Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Req(Request, __func__);
    FxIoQueue *q = r->queue();
    if (q == nullptr) return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Request was not delivered by a queue");
    return Forward(__func__, r, q, true);
}
