// WDFREQUEST: a request the framework built around an incoming IRP (and
// presents through a queue), or one a driver created to send to a target.
//
// Ownership. A request waiting in a queue belongs to the queue; once
// presented it belongs to the driver until it is completed, sent with
// send-and-forget, forwarded or requeued. A request sent to a target belongs
// to the target until its completion routine has run.
//
// Cancellation. A driver-owned request the driver marked cancelable carries
// the framework's IRP cancel routine; when the IRP is cancelled the
// driver's EvtRequestCancel runs under the queue's scope lock (deferred if
// the cancelling thread holds that lock). WdfRequestUnmarkCancelable
// returns STATUS_CANCELLED once the cancel routine is due. The holder may
// still complete the request then: the request object (and its handle)
// lives on until the due cancel routine has run, and WdfRequestGetIoQueue
// returns NULL for it from completion on. Completing a request that is
// still cancelable, or whose due cancellation was never acknowledged with
// WdfRequestUnmarkCancelable, is a verifier failure.
//
// Locks: lock_ guards the request's own state (marked below); it is a leaf
// lock and no callback runs under it. The queue bookkeeping is under the
// holding queue's lock, the target bookkeeping under the target's lock: only
// FxRequest's methods touch either, and each names the lock it requires.
#pragma once

#include <wdf.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <list>
#include <memory>
#include <vector>
#include <mutex>
#include <utility>

#include "wdf/fx_iotarget.hpp"
#include "wdf/fx_object.hpp"
#include "wdf/fx_queue.hpp"
#include "wdm/thread_annotations.hpp"

namespace vorn::wdf {

class FxDevice;
class FxMemory;

// What a specialised target's formatting keeps with a request (a USB
// target's URB and completion parameters). Created by the first such
// format and kept for the request's life, so that reformatting allocates
// nothing. Touched by whoever owns the request: the driver between sends,
// the sending path and the completion path while it is sent.
class FxRequestFormat {
public:
    // The kinds of special format; a format's kind tells its class.
    enum class Kind { Usb };

    virtual ~FxRequestFormat() = default;
    virtual Kind kind() const = 0;
    // The request is formatted this way now (not by a plain format since).
    virtual bool active() const = 0;
    // The request goes down even to a stopped target (a USB pipe reset:
    // the documented way is to stop the pipe, reset it, then start it).
    virtual bool passesStoppedTarget() const { return false; }
    // WdfRequestSend: the completion parameters were just reset.
    virtual void OnSend(WDF_REQUEST_COMPLETION_PARAMS &params) = 0;
    // The request goes down to the target's device.
    virtual void OnDeliver() = 0;
    // The request is back; IoStatus of `params` is set.
    virtual void OnComplete(WDF_REQUEST_COMPLETION_PARAMS &params) = 0;
    // Reuse, another format or deletion: let go of what the format holds
    // (memory references). Never called under a framework lock.
    virtual void Clear() = 0;
};

class FxRequest;

// One send's time-out: a timer and DPC of its own, stamped with the send it
// belongs to, so that a time-out that fell due for an earlier send (its DPC
// already queued when the completion tried to cancel the timer) finds its
// send over and never touches a later one. Whoever ends the record's use
// hands it back to the request (FxRequest::ReturnTimeout): the completion
// path when it cancelled the timer, else the DPC when it has run.
struct FxSendTimeout {
    KTIMER timer{};
    KDPC dpc{};
    FxRequest *request = nullptr;
    uint64_t generation = 0;
};

class FxRequest final : public FxObject {
public:
    enum class Origin { Incoming, Created, FromIrp };

    FxRequest(FxDevice *device, PIRP irp, Origin origin);
    ~FxRequest() override;

    static FxRequest *FromIrp(PIRP irp);

    PIRP irp() const { return irp_.load(std::memory_order_acquire); }
    FxDevice *owner() const { return device_; }
    // The request moves to the parent of its child device (forwarding).
    void Rehome(FxDevice *device) { device_ = device; }
    Origin origin() const { return origin_; }
    WDF_REQUEST_TYPE requestType() const;
    bool DriverMayDelete() const override { return origin_ != Origin::Incoming; }

    // Completion of a request the driver owns (or the framework completes).
    void Complete(NTSTATUS status, ULONG_PTR information, bool byFramework);
    void SetInformation(ULONG_PTR information);
    ULONG_PTR information() const;
    NTSTATUS status() const;
    void SetStatus(NTSTATUS status);

    // The request's input or output buffer, or a memory object describing
    // it (WdfRequestRetrieve{Input,Output}{Buffer,Memory}). A request with
    // no such buffer the driver may use, or one shorter than `minimum`, is
    // rejected (traced for `api`).
    enum class BufferKind { Input, Output };
    NTSTATUS RetrieveBuffer(const char *api, BufferKind which, size_t minimum, PVOID *buffer, size_t *length);
    NTSTATUS RetrieveMemory(const char *api, BufferKind which, WDFMEMORY *memory);

    // Cancellation (driver-owned requests). A request in the wrong state is
    // rejected (traced for `api`) where the call returns a status.
    void MarkCancelable(const char *api, PFN_WDF_REQUEST_CANCEL routine, bool ex, NTSTATUS *result);
    NTSTATUS UnmarkCancelable(const char *api);
    bool IsCanceled() const;
    bool IsCancelable();
    // Cancels a driver-owned cancelable request the way an IRP cancel would,
    // without racing its completion (a queue purge uses it).
    void CancelIfCancelable();

    // ---- Queue bookkeeping: which queue holds the request and where. Only
    // the holding queue changes it, and only under its lock_: each method
    // names the queue whose lock it requires, which clang checks.
    using QueuePosition = std::list<FxRequest *>::iterator;
    FxIoQueue *queue() const { return queue_.load(std::memory_order_acquire); } // read anywhere
    // Arrives at `q`: not presented, no stop notice, not yet listed.
    void EnterQueue(FxIoQueue *q) VORN_REQUIRES(q->lock_);
    // Leaves `q` for good (completed, forwarded, refused, cancelled).
    void LeaveQueue(FxIoQueue *q) VORN_REQUIRES(q->lock_);
    // Waiting in q's pending list, at `position`.
    void WaitIn(FxIoQueue *q, QueuePosition position) VORN_REQUIRES(q->lock_);
    bool IsWaitingIn(FxIoQueue *q) const VORN_REQUIRES(q->lock_);
    // Off q's pending list; returns where it was listed.
    QueuePosition StopWaiting(FxIoQueue *q) VORN_REQUIRES(q->lock_);
    // The driver owns it, listed at `position` among q's driver-owned
    // requests. `started`: the driver has it already (no presentation
    // callback is still to be called).
    void GiveToDriver(FxIoQueue *q, QueuePosition position, bool started) VORN_REQUIRES(q->lock_);
    // The presentation callback is about to be called; only from here on
    // may the request receive a stop notice.
    void MarkPresentationStarted(FxIoQueue *q) VORN_REQUIRES(q->lock_);
    bool PresentationStarted(FxIoQueue *q) const VORN_REQUIRES(q->lock_);
    // Delivered to the driver at least once (a requeued request).
    bool EverPresented(FxIoQueue *q) const VORN_REQUIRES(q->lock_);
    // Presented by `q` and still the driver's.
    bool HeldByDriverOf(FxIoQueue *q) const VORN_REQUIRES(q->lock_);
    // Given back by the driver; returns its place among q's driver-owned
    // requests, which the caller unlists.
    QueuePosition TakeFromDriver(FxIoQueue *q) VORN_REQUIRES(q->lock_);
    // A power transition's stop notice (`action`): whether one is to be
    // sent now (not when already told in this transition, nor for a
    // suspend once acknowledged).
    bool NoteStop(FxIoQueue *q, ULONG action) VORN_REQUIRES(q->lock_);
    bool StopNoticeOutstanding(FxIoQueue *q) const VORN_REQUIRES(q->lock_);
    void AcknowledgeStop(FxIoQueue *q) VORN_REQUIRES(q->lock_);
    bool StopAcknowledged(FxIoQueue *q) const VORN_REQUIRES(q->lock_);
    // Back in D0: the transition's notices are over; returns whether the
    // request had acknowledged one (and is owed a resume notice).
    bool EndStop(FxIoQueue *q) VORN_REQUIRES(q->lock_);
    // Given to the driver without a queue (a file create), before anyone
    // else can see it.
    void PresentWithoutQueue() VORN_NO_THREAD_SAFETY_ANALYSIS { presented_ = true; }
    // The owner's view: presented and not given back yet. Read without a
    // lock by the driver that owns the request; no queue changes it while
    // the driver owns it.
    bool OwnedByDriver() const VORN_NO_THREAD_SAFETY_ANALYSIS { return presented_; }

    // ---- Target bookkeeping: the target the request is sent to and its
    // place on the target's sent list, under that target's lock_.
    using TargetPosition = std::list<FxRequest *>::iterator;
    FxIoTarget *target() const { return target_.load(std::memory_order_acquire); } // read anywhere (cancellers)
    void JoinTarget(FxIoTarget *t) VORN_REQUIRES(t->lock_);
    void ListSent(FxIoTarget *t, TargetPosition position) VORN_REQUIRES(t->lock_);
    bool SentTo(FxIoTarget *t) const VORN_REQUIRES(t->lock_);
    // Off the target; returns its place on the sent list, which the caller
    // unlists.
    TargetPosition LeaveTarget(FxIoTarget *t) VORN_REQUIRES(t->lock_);

    // ---- Sending. Owned by whoever owns the request: the driver between
    // sends, the send path until the request goes down, the completion path
    // after it is back.
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine = nullptr;
    WDFCONTEXT completionContext = nullptr;
    bool formatted = false;     // the next stack location holds a request for the target
    bool sent = false;          // with a completion routine, not yet back
    bool sendAndForget = false;
    bool timerAllocated = false;
    // A send starts: the send's options and fresh completion parameters
    // for a request of `type`.
    void PrepareSend(bool synchronous, bool ignoreTargetState, WDF_REQUEST_TYPE type);
    // Read under the target's lock by a stop; written before the request is
    // published to the target.
    bool ignoresTargetState() const { return ignoreTargetState_; }
    void IgnoreTargetState() { ignoreTargetState_ = true; }
    bool synchronousSend() const { return synchronousSend_; }
    // The send ended, with `ioStatus` (STATUS_IO_TIMEOUT for a cancel its
    // time-out made); the completion parameters and the request's status
    // record it.
    void RecordSendOutcome(const IO_STATUS_BLOCK &ioStatus);
    WDF_REQUEST_COMPLETION_PARAMS &completionParams() { return completionParams_; }
    // Its time-out cancelled this send (set by whoever cancels for it).
    void MarkTimedOut() { timedOut_ = true; }
    bool timedOut() const { return timedOut_; }
    // A synchronous sender waits on this until the completion path sets it.
    KEVENT &sendDone() { return sendDone_; }
    // The time-out armed for the current send, if any: armed by the send
    // path under the target's lock before the request can go down, taken
    // back by the completion path.
    void ArmTimeout(FxIoTarget *t, FxSendTimeout *timeout) VORN_REQUIRES(t->lock_) { armedTimeout_ = timeout; }
    FxSendTimeout *DisarmTimeout() { return std::exchange(armedTimeout_, nullptr); }
    // A record kept for the next send (WdfRequestAllocateTimer, or one whose
    // use ended), so that sends with a time-out rarely allocate.
    FxSendTimeout *TakeTimeout();
    void ReturnTimeout(FxSendTimeout *timeout);

    FxMemory *inputMemory = nullptr;
    FxMemory *outputMemory = nullptr;

    // A specialised format (USB), or none; see FxRequestFormat.
    std::unique_ptr<FxRequestFormat> specialFormat;
    FxRequestFormat *activeFormat() const
    {
        return specialFormat != nullptr && specialFormat->active() ? specialFormat.get() : nullptr;
    }
    void ClearSpecialFormat()
    {
        if (specialFormat != nullptr) specialFormat->Clear();
    }

    // Runs the driver's cancel routine (called under the scope lock).
    void InvokeCancel();
    // The IRP cancel routine the framework installs for driver-owned requests.
    static DRIVER_CANCEL CancelRoutine;

    // Cancelling a sent IRP from another thread must not race the IRP's
    // completion: a canceller registers first, and the completion path
    // waits until no other thread is inside IoCancelIrp for this request.
    // `generation` 0 cancels whatever send is current; otherwise only that
    // send (a time-out, or a target stop that saw it on its lists).
    bool BeginSentCancel(uint64_t generation = 0);
    void EndSentCancel();
    // A new send starts (under the target's lock): marks the request sent
    // and returns the send's generation.
    uint64_t BeginSend();
    void FinishSent(); // the send is over (completion path)
    // The current (or last) send; read under the target's lock by a stop.
    uint64_t sendGeneration() const { return sendGeneration_.load(std::memory_order_relaxed); }
    // Send-and-forget: the IRP leaves the request for good.
    PIRP DetachIrp();

    // Re-targets the request on a new IRP (WdfRequestReuse).
    void Reset(NTSTATUS status, bool replaceIrp, PIRP newIrp);
    bool requestFreesIrp = false;

protected:
    void Dispose() override;

private:
    // The queue a transition names is the one holding the request (a
    // verifier failure otherwise): the lock the caller holds is that queue's.
    void RequireHeldBy(FxIoQueue *q) const;
    // Likewise for the target a request is sent to.
    void RequireSentTo(FxIoTarget *t) const;

    // Queue bookkeeping (see above): under the holding queue's lock_.
    std::atomic<FxIoQueue *> queue_{nullptr};
    QueuePosition queuePosition_{};
    bool onPendingList_ = false;
    bool presented_ = false;
    bool presentationStarted_ = false;
    bool everPresented_ = false;
    bool stopNotified_ = false;
    bool acknowledged_ = false;
    ULONG stopAction_ = 0; // the stop notice last sent in the current power transition

    // Target bookkeeping: under the target's lock_.
    std::atomic<FxIoTarget *> target_{nullptr};
    TargetPosition targetPosition_{};

    // Sending (see above).
    bool ignoreTargetState_ = false; // sent with WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE
    bool synchronousSend_ = false;
    std::atomic<bool> timedOut_{false};
    WDF_REQUEST_COMPLETION_PARAMS completionParams_{};
    KEVENT sendDone_{};
    FxSendTimeout *armedTimeout_ = nullptr;

    FxDevice *device_;
    std::atomic<PIRP> irp_; // written under lock_; cleared at completion
    Origin origin_;
    mutable Mutex lock_;
    NTSTATUS status_ VORN_GUARDED_BY(lock_) = STATUS_SUCCESS;
    ULONG_PTR information_ VORN_GUARDED_BY(lock_) = 0;
    bool completed_ VORN_GUARDED_BY(lock_) = false;
    PFN_WDF_REQUEST_CANCEL cancelRoutine_ VORN_GUARDED_BY(lock_) = nullptr;
    bool cancelDue_ VORN_GUARDED_BY(lock_) = false;
    bool inCancelRoutine_ VORN_GUARDED_BY(lock_) = false;
    bool cancelRan_ VORN_GUARDED_BY(lock_) = false;
    bool unmarkSawCancel_ VORN_GUARDED_BY(lock_) = false;
    // IoCancelIrp has taken the IRP's cancel routine but not yet entered it:
    // completion waits for it, so that the routine never meets a freed IRP.
    bool irpCancelInFlight_ VORN_GUARDED_BY(lock_) = false;
    std::vector<ULONG_PTR> cancellers_ VORN_GUARDED_BY(lock_);
    std::condition_variable cancellersDone_;
    std::atomic<uint64_t> sendGeneration_{0}; // written under lock_
    std::atomic<FxSendTimeout *> spareTimeout_{nullptr};
};

} // namespace vorn::wdf
