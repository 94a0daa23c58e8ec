// I/O targets and sending requests.
//
// Choices where the documentation is silent:
//   - A synchronous WdfRequestSend returns TRUE once the request was sent
//     and has completed, whatever its completion status (read with
//     WdfRequestGetStatus); FALSE only when it could not be sent.
//   - A send to a target whose device is gone fails with
//     STATUS_INVALID_DEVICE_STATE, as WdfIoTargetStart does.
//   - A request delivered by a queue and sent without a completion routine
//     is completed by the framework with the target's status.
//   - A synchronous send does not call the request's completion routine.
#include "wdf/fx_iotarget.hpp"

#include <bugcodes.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "wdf/fx_device.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_memory.hpp"
#include "wdf/fx_queue.hpp"
#include "wdf/fx_request.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/irql.hpp"
#include "wdm/kernel_time.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

namespace {

// A send's time-out fell due. The record names the send; when the request
// has gone on to another send (or its send is over) there is nothing to do.
// Registered as a canceller, the send cannot end under us, so the target
// it was sent to is alive while we use it.
VOID TimeoutDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *t = static_cast<FxSendTimeout *>(context);
    FxRequest *r = t->request;
    if (r->BeginSentCancel(t->generation)) {
        FxIoTarget *target = r->target();
        if (target == nullptr || !target->TimeOutWaiting(r)) {
            r->MarkTimedOut();
            IoCancelIrp(r->irp());
        }
        r->EndSentCancel();
    }
    r->ReturnTimeout(t);
    r->Release(); // the armed time-out's reference
}

} // namespace

FxIoTarget::FxIoTarget(FxDevice *device, PDEVICE_OBJECT targetDevice, FxType type)
    : FxObject(type), device_(device), targetDevice_(targetDevice)
{
    if (device_ != nullptr) device_->AddTarget(this);
}

// A target that never finished its creation is freed without Dispose, while
// its device still exists: it leaves the device's list here.
FxIoTarget::~FxIoTarget()
{
    if (listed_ && device_ != nullptr) device_->RemoveTarget(this);
}

void FxIoTarget::Dispose()
{
    MarkDeleted();
    if (device_ != nullptr) device_->RemoveTarget(this);
    listed_ = false;
}

WDF_IO_TARGET_STATE FxIoTarget::State()
{
    MutexLock g(lock_);
    return state_;
}

NTSTATUS FxIoTarget::Start()
{
    std::vector<FxRequest *> deliver;
    {
        MutexLock g(lock_);
        if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed) return STATUS_INVALID_DEVICE_STATE;
        state_ = WdfIoTargetStarted;
        // Onto the sent list before the lock drops, so that a stop or a
        // deletion from here on finds (and cancels, or waits for) them.
        for (FxRequest *r : waiting_) {
            r->ListSent(this, sent_.insert(sent_.end(), r));
            deliver.push_back(r);
        }
        waiting_.clear();
    }
    for (FxRequest *r : deliver) Deliver(r);
    return STATUS_SUCCESS;
}

void FxIoTarget::CancelAllSentLocked()
{
    // Each victim with the send it is on now: should it complete and be
    // sent again before we get to it, the new send is not ours to cancel
    // (it waits in the stopped target, or the state let it through).
    std::vector<std::pair<FxRequest *, uint64_t>> victims;
    for (FxRequest *r : sent_) {
        if (r->ignoresTargetState() && state_ != WdfIoTargetDeleted) continue;
        r->AddRef();
        victims.emplace_back(r, r->sendGeneration());
    }
    std::deque<FxRequest *> waiting;
    waiting.swap(waiting_);
    lock_.Unlock();
    CompleteWaitingCancelled(waiting);
    for (auto [r, generation] : victims) {
        if (r->BeginSentCancel(generation)) {
            IoCancelIrp(r->irp());
            r->EndSentCancel();
        }
        r->Release();
    }
    lock_.Lock();
}

void FxIoTarget::CompleteWaitingCancelled(std::deque<FxRequest *> &waiting)
{
    for (FxRequest *r : waiting) {
        // Never delivered: it completes as cancelled without reaching the target.
        PIRP irp = r->irp();
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        {
            MutexLock g(lock_);
            r->ListSent(this, sent_.insert(sent_.end(), r));
        }
        SendCompletion(targetDevice_, irp, r);
    }
}

void FxIoTarget::CancelWaiting()
{
    std::deque<FxRequest *> waiting;
    {
        MutexLock g(lock_);
        waiting.swap(waiting_);
    }
    CompleteWaitingCancelled(waiting);
}

void FxIoTarget::Stop(WDF_IO_TARGET_SENT_IO_ACTION action)
{
    MutexLock g(lock_);
    if (state_ == WdfIoTargetStarted) state_ = WdfIoTargetStopped;
    if (action == WdfIoTargetLeaveSentIoPending) return;
    if (action == WdfIoTargetCancelSentIo) CancelAllSentLocked();
    // Completion routines of what was sent have run when the list is empty
    // (a request leaves it only after its routine returned).
    while (!SentIoSettledLocked()) g.Wait(idle_);
}

bool FxIoTarget::SentIoSettledLocked()
{
    return completing_ == 0 &&
           std::none_of(sent_.begin(), sent_.end(), [](FxRequest *r) { return !r->ignoresTargetState(); });
}

void FxIoTarget::MarkDeleted()
{
    MutexLock g(lock_);
    if (state_ == WdfIoTargetDeleted) return;
    state_ = WdfIoTargetDeleted;
    CancelAllSentLocked();
    if (CurrentIrql() == PASSIVE_LEVEL)
        while (!(sent_.empty() && completing_ == 0 && forgetting_ == 0)) g.Wait(idle_);
}

bool FxIoTarget::Send(const char *api, FxRequest *r, const WDF_REQUEST_SEND_OPTIONS *options)
{
    // A refused send: the request carries the status, the trace says why.
    auto refuse = [&](NTSTATUS status, const char *why) {
        r->SetStatus(Reject(api, status, "%s", why));
        return false;
    };
    ULONG flags = options ? options->Flags : 0;
    if (options != nullptr && options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        r->SetStatus(Reject(api, STATUS_INFO_LENGTH_MISMATCH, "Options->Size %u is not %zu", options->Size,
                            sizeof(WDF_REQUEST_SEND_OPTIONS)));
        return false;
    }
    bool synchronous = (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0;
    if (synchronous)
        verifier::RequirePassive("WdfRequestSend with WDF_REQUEST_SEND_OPTION_SYNCHRONOUS");
    else
        RequireIrqlAtMost(DISPATCH_LEVEL, api);
    if (r->sent) Violation("WdfRequestSend on a request that is already sent", r);
    if (r->irp() == nullptr) Violation("WdfRequestSend on a request that has been completed", r);

    if (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) {
        if (flags != WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET)
            Violation("WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET combined with other send options", r);
        if (r->origin() != FxRequest::Origin::Incoming)
            Violation("send-and-forget of a request the driver created", r);
        {
            // Counted in, so that the target's deletion waits until the
            // request has reached the device below (and this routine is
            // done with the target), rather than close it under us.
            MutexLock g(lock_);
            if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed) {
                g.Unlock(); // traced outside the target's lock
                return refuse(STATUS_INVALID_DEVICE_STATE, "the target is closed or deleted");
            }
            ++forgetting_;
        }
        bool formatted = r->formatted;
        FxIoQueue *q = r->queue();
        PIRP irp = r->DetachIrp();
        if (!formatted) IoSkipCurrentIrpStackLocation(irp);
        if (q != nullptr) q->OnDriverRequestDone(r);
        IoCallDriver(targetDevice_, irp);
        r->Delete();
        {
            MutexLock g(lock_);
            if (--forgetting_ == 0) idle_.notify_all();
        }
        return true;
    }

    if (!r->formatted) Violation("WdfRequestSend of a request that was never formatted for its target", r);
    if (r->irp()->CurrentLocation - 1 < targetDevice_->StackSize) {
        r->SetStatus(Reject(api, STATUS_REQUEST_NOT_ACCEPTED,
                            "Request's IRP has %d stack locations left where the target needs %d",
                            r->irp()->CurrentLocation - 1, targetDevice_->StackSize));
        return false;
    }
    NTSTATUS prepared = PrepareSend(r);
    if (!NT_SUCCESS(prepared)) {
        r->SetStatus(prepared);
        return false;
    }
    r->PrepareSend(synchronous, (flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0,
                   static_cast<WDF_REQUEST_TYPE>(IoGetNextIrpStackLocation(r->irp())->MajorFunction));
    if (FxRequestFormat *format = r->activeFormat()) {
        format->OnSend(r->completionParams());
        if (format->passesStoppedTarget()) r->IgnoreTargetState();
    }

    // The time-out's record is found before the request is published, so
    // that nothing can fail once it is.
    FxSendTimeout *timeout = nullptr;
    if ((flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) && options->Timeout != 0) {
        timeout = r->TakeTimeout();
        if (timeout == nullptr) {
            r->SetStatus(STATUS_INSUFFICIENT_RESOURCES);
            return false;
        }
    }

    bool hold = false;
    {
        // From here the request is on the sent list or waits in the stopped
        // target: a stop or a deletion that takes the lock after us sees it.
        MutexLock g(lock_);
        if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed) {
            g.Unlock(); // traced outside the target's lock
            if (timeout != nullptr) r->ReturnTimeout(timeout);
            return refuse(STATUS_INVALID_DEVICE_STATE, "the target is closed or deleted");
        }
        uint64_t generation = r->BeginSend();
        r->JoinTarget(this);
        r->AddRef(); // the send's reference, dropped after the completion routine
        if (state_ == WdfIoTargetStopped && !r->ignoresTargetState()) {
            waiting_.push_back(r); // delivered when the target starts again
            hold = true;
        } else {
            r->ListSent(this, sent_.insert(sent_.end(), r));
        }
        if (timeout != nullptr) {
            // Armed under the lock: whoever delivers or ends the request
            // (a start, a stop, the time-out itself) takes the lock after
            // us and finds the time-out armed. The timer service never
            // calls back under its own lock, so the order target lock ->
            // timer service is safe.
            KeInitializeTimer(&timeout->timer);
            KeInitializeDpc(&timeout->dpc, TimeoutDpc, timeout);
            timeout->request = r;
            timeout->generation = generation;
            r->ArmTimeout(this, timeout);
            r->AddRef(); // the armed time-out's reference
            LARGE_INTEGER due;
            due.QuadPart = options->Timeout;
            KeSetTimer(&timeout->timer, due, &timeout->dpc);
        }
    }
    if (!hold) Deliver(r);
    if (synchronous) KeWaitForSingleObject(&r->sendDone(), Executive, KernelMode, FALSE, nullptr);
    return true;
}

// The request is on the sent list already; it goes down now.
void FxIoTarget::Deliver(FxRequest *r)
{
    PIRP irp = r->irp();
    IoSetCompletionRoutine(irp, SendCompletion, r, TRUE, TRUE, TRUE);
    if (FxRequestFormat *format = r->activeFormat()) format->OnDeliver();
    IoCallDriver(targetDevice_, irp);
}

NTSTATUS SendCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *r = static_cast<FxRequest *>(context);
    FxIoTarget *target = r->target();
    if (FxSendTimeout *timeout = r->DisarmTimeout()) {
        // Cancelled in time: the DPC never runs. Otherwise it is queued or
        // running; it finds this send over and hands the record back.
        if (KeCancelTimer(&timeout->timer)) {
            r->ReturnTimeout(timeout);
            r->Release(); // the armed time-out's reference
        }
    }
    // A time-out that cancelled this send has finished (FinishSent waits
    // for cancellers), so timedOut is settled here.
    r->FinishSent();
    if (irp->IoStatus.Status == STATUS_CANCELLED && r->timedOut()) irp->IoStatus.Status = STATUS_IO_TIMEOUT;
    r->RecordSendOutcome(irp->IoStatus);
    // Off the sent list before the driver sees it: its completion routine
    // may send the request again at once.
    target->BeginCompletion(r);
    if (r->synchronousSend()) {
        KeSetEvent(&r->sendDone(), IO_NO_INCREMENT, FALSE);
    } else if (r->completionRoutine != nullptr) {
        FxCallbackScope scope(r, "EvtRequestCompletionRoutine");
        r->completionRoutine(r->handleAs<WDFREQUEST>(), target->handleAs<WDFIOTARGET>(), &r->completionParams(),
                             r->completionContext);
    } else if (r->origin() == FxRequest::Origin::Incoming) {
        r->Complete(irp->IoStatus.Status, irp->IoStatus.Information, false);
    }
    target->EndCompletion();
    r->Release();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void FxIoTarget::BeginCompletion(FxRequest *r)
{
    MutexLock g(lock_);
    if (r->SentTo(this)) sent_.erase(r->LeaveTarget(this));
    ++completing_;
}

void FxIoTarget::EndCompletion()
{
    MutexLock g(lock_);
    --completing_;
    idle_.notify_all();
}

bool FxIoTarget::TimeOutWaiting(FxRequest *r)
{
    {
        MutexLock g(lock_);
        auto it = std::find(waiting_.begin(), waiting_.end(), r);
        if (it == waiting_.end()) return false;
        waiting_.erase(it);
        r->ListSent(this, sent_.insert(sent_.end(), r));
    }
    // Never delivered: it ends here, as a timed-out request.
    r->MarkTimedOut();
    r->irp()->IoStatus.Status = STATUS_IO_TIMEOUT;
    r->irp()->IoStatus.Information = 0;
    SendCompletion(targetDevice_, r->irp(), r);
    return true;
}

bool FxIoTarget::CancelSent(FxRequest *r)
{
    {
        MutexLock g(lock_);
        auto it = std::find(waiting_.begin(), waiting_.end(), r);
        if (it != waiting_.end()) {
            waiting_.erase(it);
            r->ListSent(this, sent_.insert(sent_.end(), r));
            g.Unlock();
            r->irp()->IoStatus.Status = STATUS_CANCELLED;
            r->irp()->IoStatus.Information = 0;
            SendCompletion(targetDevice_, r->irp(), r);
            return true;
        }
    }
    if (!r->BeginSentCancel()) return false;
    BOOLEAN cancelled = IoCancelIrp(r->irp());
    r->EndSentCancel();
    return cancelled != FALSE;
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

namespace {
FxIoTarget *Target(WDFIOTARGET t, const char *api)
{
    FxObject *o = CheckHandle(t, api);
    if (o->type() != FxType::IoTarget && o->type() != FxType::UsbPipe && o->type() != FxType::UsbDevice)
        ViolationF(t, "%s called with a %s handle where an I/O target is required", api, FxTypeName(o->type()));
    return static_cast<FxIoTarget *>(o);
}
} // namespace

BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options)
{
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, __func__);
    return ::Target(Target, __func__)->Send(__func__, r, Options) ? TRUE : FALSE;
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, __func__);
    FxIoTarget *target = r->target();
    if (target == nullptr) return FALSE;
    return target->CancelSent(r) ? TRUE : FALSE;
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxIoTarget *target = ::Target(IoTarget, __func__);
    if (VORN_INJECT_FAULT("WdfIoTargetStart")) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = target->Start();
    if (status == STATUS_INVALID_DEVICE_STATE) return Reject(__func__, status, "IoTarget is closed or deleted");
    return status;
}

VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action)
{
    FxIoTarget *target = ::Target(IoTarget, __func__);
    // Only leaving the sent requests pending returns without waiting.
    if (Action == WdfIoTargetLeaveSentIoPending)
        RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    else
        verifier::RequirePassive(__func__);
    target->Stop(Action);
}

WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget)
{
    return ::Target(IoTarget, __func__)->State();
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget)
{
    FxDevice *d = ::Target(IoTarget, __func__)->owner();
    return d ? d->handleAs<WDFDEVICE>() : nullptr;
}

PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget)
{
    return ::Target(IoTarget, __func__)->targetDevice();
}

NTSTATUS WdfIoTargetFormatRequestForInternalIoctlOthers(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                        WDFMEMORY OtherArg1, PWDFMEMORY_OFFSET OtherArg1Offset,
                                                        WDFMEMORY OtherArg2, PWDFMEMORY_OFFSET OtherArg2Offset,
                                                        WDFMEMORY OtherArg4, PWDFMEMORY_OFFSET OtherArg4Offset)
{
    ::Target(IoTarget, __func__);
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, __func__);
    if (r->irp() == nullptr) return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Request has been completed");
    auto arg = [api = __func__](WDFMEMORY m, PWDFMEMORY_OFFSET off) -> PVOID {
        if (m == nullptr) return nullptr;
        auto *mem = Check<FxMemory>(m, FxType::Memory, api);
        return static_cast<PUCHAR>(mem->buffer()) + (off ? off->BufferOffset : 0);
    };
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp());
    std::memset(next, 0, sizeof(*next));
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = arg(OtherArg1, OtherArg1Offset);
    next->Parameters.Others.Argument2 = arg(OtherArg2, OtherArg2Offset);
    next->Parameters.DeviceIoControl.IoControlCode = IoctlCode;
    next->Parameters.Others.Argument4 = arg(OtherArg4, OtherArg4Offset);
    r->formatted = true;
    r->ClearSpecialFormat();
    return STATUS_SUCCESS;
}
