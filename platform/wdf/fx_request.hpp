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
// Locks: lock_ guards the request's state below; it is a leaf lock and no
// callback runs under it.
#pragma once

#include <wdf.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <list>
#include <memory>
#include <vector>
#include <mutex>

#include "wdf/fx_object.hpp"

namespace vorn::wdf {

class FxDevice;
class FxIoQueue;
class FxIoTarget;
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

    // Queue bookkeeping, guarded by the queue's lock.
    std::atomic<FxIoQueue *> queue{nullptr}; // written under the queue's lock, read anywhere
    bool onPendingList = false;
    std::list<FxRequest *>::iterator queueIt{};
    bool stopNotified = false;
    bool acknowledged = false;
    bool presented = false;
    // The presentation callback has been called (or the driver got the
    // request another way); only then may it receive a stop notice.
    bool presentationStarted = false;
    bool everPresented = false; // delivered to the driver at least once (requeued requests)
    ULONG stopAction = 0;       // the stop notice last sent in the current power transition

    // Target bookkeeping, guarded by the target's lock.
    std::atomic<FxIoTarget *> target{nullptr}; // read without the lock by cancellers
    std::list<FxRequest *>::iterator targetIt{};

    // Sending.
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completionRoutine = nullptr;
    WDFCONTEXT completionContext = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS completionParams{};
    bool formatted = false;     // the next stack location holds a request for the target
    bool sent = false;          // with a completion routine, not yet back
    bool sendAndForget = false;
    bool ignoreTargetState = false; // sent with WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE
    bool timerAllocated = false;
    std::atomic<bool> timedOut{false};
    bool synchronousSend = false;
    KEVENT sendDone{};
    // The time-out armed for the current send, if any: set by the send path
    // under the target's lock before the request can go down, taken back by
    // the completion path.
    FxSendTimeout *armedTimeout = nullptr;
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
    FxDevice *device_;
    std::atomic<PIRP> irp_; // written under lock_; cleared at completion
    Origin origin_;
    mutable std::mutex lock_;
    NTSTATUS status_ = STATUS_SUCCESS;
    ULONG_PTR information_ = 0;
    bool completed_ = false;
    PFN_WDF_REQUEST_CANCEL cancelRoutine_ = nullptr;
    bool cancelDue_ = false;
    bool inCancelRoutine_ = false;
    bool cancelRan_ = false;
    bool unmarkSawCancel_ = false;
    // IoCancelIrp has taken the IRP's cancel routine but not yet entered it:
    // completion waits for it, so that the routine never meets a freed IRP.
    bool irpCancelInFlight_ = false;
    std::vector<ULONG_PTR> cancellers_;
    std::condition_variable cancellersDone_;
    std::atomic<uint64_t> sendGeneration_{0}; // written under lock_
    std::atomic<FxSendTimeout *> spareTimeout_{nullptr};
};

} // namespace vorn::wdf
