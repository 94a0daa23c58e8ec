// Transfers on a device's pipes: queueing (with cancellation), completion
// (a transfer's end, a halted pipe, every transfer failed at once), the
// capture records of submissions, and the packet steps the wire runs on the
// head transfer of each pipe.
#include <algorithm>
#include <cstring>

#include "usbhost/host_internal.hpp"
#include "usbhost/urb_functions.hpp"
#include "usbhost/usbd_status.hpp"

namespace vorn::usb::detail {

namespace {

VOID CancelTransfer(PDEVICE_OBJECT, PIRP irp)
{
    // The cancel spin lock keeps the transfer alive until released (the
    // completion path waits for it); take what is needed first. Once it is
    // released the transfer may complete and its IRP be sent again, so the
    // device looks for this submission, not for the IRP.
    auto *t = static_cast<Transfer *>(irp->Tail.Overlay.DriverContext[0]);
    std::shared_ptr<AttachedDevice> device = t->device;
    const uint64_t submission = t->submission;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    device->CancelIrp(irp, submission);
}

} // namespace

// ------------------------------------------------------------ completion

NTSTATUS AttachedDevice::CompleteNow(PIRP irp, PURB urb, USBD_STATUS status, bool captureSubmission)
{
    // Answered without the wire, the URB moved nothing: a transfer length
    // (which the client set to its buffer's size) says 0, or the client
    // would take a refusal for data.
    WriteUrbResult(urb, status, 0);
    if (captureSubmission) CaptureInfo(irp, urb, USBD_STATUS_PENDING, 0, false);
    CaptureInfo(irp, urb, status, 0, true);
    return CompleteIrp(irp, NtStatusFromUsbd(status, core->options.deviceGoneStatus));
}

void AttachedDevice::Finish(Transfer *t, USBD_STATUS status)
{
    t->usbd = status;
    // The URB is the transfer's until its IRP completes: its result is
    // written now, and the completion thread only completes the IRP.
    WriteUrbResult(t->urb, status, t->actual);
    Pipe *pipe = t->pipe;
    if (pipe != nullptr) {
        auto it = std::find(pipe->queue.begin(), pipe->queue.end(), t);
        if (it != pipe->queue.end()) pipe->queue.erase(it);
        t->pipe = nullptr;
        core->wire.TransferDone();
    }
    if (t->irp != nullptr && IoSetCancelRoutine(t->irp, nullptr) == nullptr) t->cancelTaken = true;
    core->wire.CountTransfer(t->kind == Transfer::Kind::Control);
    core->wire.Complete(t);
    if (pipe != nullptr && pipe->type != UsbdPipeTypeControl && HaltsPipe(status) && !pipe->halted) {
        pipe->halted = true;
        FailPipe(*pipe, USBD_STATUS_ENDPOINT_HALTED);
    }
}

void AttachedDevice::FailPipe(Pipe &pipe, USBD_STATUS status)
{
    while (!pipe.queue.empty()) Finish(pipe.queue.front(), status);
}

void AttachedDevice::FailAll(USBD_STATUS status)
{
    for (Pipe *p : ActivePipes()) FailPipe(*p, status);
}

void AttachedDevice::CancelIrp(PIRP irp, uint64_t submission)
{
    // The IRP may have completed and been sent again since its cancel routine
    // was taken: only the submission the routine was taken from is ended.
    PIRP idle = nullptr;
    {
        std::lock_guard g(lock);
        if (idleIrp_ == irp && idleSubmission_ == submission) {
            idleIrp_ = nullptr;
            idle = EndIdle(irp, STATUS_CANCELLED);
        } else {
            for (Pipe *p : ActivePipes()) {
                for (Transfer *t : p->queue) {
                    if (t->submission == submission && t->irp == irp) {
                        Finish(t, USBD_STATUS_CANCELED);
                        return;
                    }
                }
            }
        }
    }
    if (idle) CompleteIrp(idle, STATUS_CANCELLED);
}

NTSTATUS AttachedDevice::Queue(Transfer *t, Pipe &pipe)
{
    USBD_STATUS refused;
    {
        std::lock_guard g(lock);
        refused = Enqueue(t, pipe);
    }
    return Submitted(t, refused);
}

USBD_STATUS AttachedDevice::Enqueue(Transfer *t, Pipe &pipe)
{
    if (!present_ || gone_ || core->wire.stopped()) return USBD_STATUS_DEVICE_GONE;
    if (pipe.halted) return USBD_STATUS_ENDPOINT_HALTED;
    t->submission = ++submissions_;
    t->submitted = std::chrono::steady_clock::now();
    t->submittedTicks = core->Now();
    CaptureSubmit(t);
    IoMarkIrpPending(t->irp);
    t->irp->Tail.Overlay.DriverContext[0] = t;
    t->pipe = &pipe;
    pipe.queue.push_back(t);
    core->wire.TransferQueued();
    IoSetCancelRoutine(t->irp, CancelTransfer);
    if (CancelRequested(t->irp) && IoSetCancelRoutine(t->irp, nullptr) != nullptr) Finish(t, USBD_STATUS_CANCELED);
    return USBD_STATUS_SUCCESS;
}

NTSTATUS AttachedDevice::Submitted(Transfer *t, USBD_STATUS refused)
{
    // Once queued, the transfer is the pipe's: another thread may finish and
    // free it as soon as the device lock is released, so only `refused` is
    // looked at after the lock.
    if (refused != USBD_STATUS_SUCCESS) {
        PIRP irp = t->irp;
        PURB urb = t->urb;
        delete t;
        return CompleteNow(irp, urb, refused);
    }
    core->wire.Kick();
    return STATUS_PENDING;
}

// ----------------------------------------------------------------- capture

void AttachedDevice::CaptureSubmit(Transfer *t)
{
    if (!core->capture) return;
    CaptureRecord r;
    r.irpId = reinterpret_cast<uint64_t>(t->irp);
    r.status = USBD_STATUS_PENDING;
    r.function = t->function;
    r.device = address;
    r.endpoint = t->endpoint;
    r.transfer = t->captureType;
    if (t->kind == Transfer::Kind::Control) {
        r.stage = kStageSetup;
        r.data = std::span<const UCHAR>(reinterpret_cast<const UCHAR *>(&t->setup), sizeof t->setup);
        if (!t->in && t->buffer) r.moreData = std::span<const UCHAR>(t->buffer, std::min<size_t>(t->length, t->setup.wLength));
    } else if (!t->in && t->buffer) {
        r.data = std::span<const UCHAR>(t->buffer, t->length);
    }
    core->Capture(r);
    t->captured = true;
}

void AttachedDevice::CaptureInfo(PIRP irp, PURB urb, USBD_STATUS status, UCHAR endpoint, bool completion)
{
    if (!core->capture) return;
    CaptureRecord r;
    r.irpId = reinterpret_cast<uint64_t>(irp);
    r.status = status;
    r.function = urb ? urb->UrbHeader.Function : 0;
    r.completion = completion;
    r.device = address;
    r.endpoint = endpoint;
    r.transfer = kCaptureIrpInfo;
    core->Capture(r);
}

// A selection is answered at once but is the standard request it causes
// on the wire: a SETUP record with that request and a COMPLETE record.
void AttachedDevice::CaptureSelection(PIRP irp, USHORT function, const USB_DEFAULT_PIPE_SETUP_PACKET &setup,
                                      USBD_STATUS status)
{
    if (!core->capture) return;
    CaptureRecord r;
    r.irpId = reinterpret_cast<uint64_t>(irp);
    r.status = USBD_STATUS_PENDING;
    r.function = function;
    r.device = address;
    r.transfer = kCaptureControl;
    r.stage = kStageSetup;
    r.data = std::span<const UCHAR>(reinterpret_cast<const UCHAR *>(&setup), sizeof setup);
    core->Capture(r);
    r.status = status;
    r.completion = true;
    r.stage = kStageComplete;
    r.data = {};
    core->Capture(r);
}

// ------------------------------------------------------------- the wire

AttachedDevice::StepResult AttachedDevice::Step(Pipe &pipe, int quantum, Ticks now, Ticks *nextDeadline,
                                                const SteadyTime *frameStart, uint64_t frame)
{
    StepResult result;
    Transfer *t = pipe.queue.front();
    if (frameStart != nullptr && t->submitted > *frameStart) {
        result.waitingForFrame = true;
        return result;
    }
    if (t->deadline != 0 && now >= t->deadline) {
        Finish(t, USBD_STATUS_TIMEOUT);
        result.progress = true;
        return result;
    }
    if (!t->started) {
        t->started = true;
        FaultDecision d = model->BeginTransfer(pipe.type == UsbdPipeTypeControl ? 0 : pipe.address);
        if (d.fail) {
            Finish(t, *d.fail);
            result.progress = true;
            return result;
        }
        t->stuck = d.neverComplete;
        if (d.delayMs) t->notBefore = t->submittedTicks + TicksFromMs(d.delayMs);
    }
    if (t->deadline != 0) *nextDeadline = std::min(*nextDeadline, t->deadline);
    if (t->stuck) return result;
    if (t->notBefore > now) {
        *nextDeadline = std::min(*nextDeadline, t->notBefore);
        return result;
    }
    if (pipe.type == UsbdPipeTypeInterrupt && frameStart != nullptr) {
        if (frame < pipe.nextPollFrame) {
            result.waitingForFrame = true;
            return result;
        }
        // Polling period in microframes: 2^(bInterval-1) at high speed,
        // bInterval frames of 8 microframes at full speed.
        uint64_t period = highSpeed() ? (1ull << std::min<int>(std::max<int>(pipe.interval, 1) - 1, 15))
                                      : 8ull * std::max<int>(pipe.interval, 1);
        pipe.nextPollFrame = frame + period;
        quantum = 1;
    }
    while (quantum > 0 && !pipe.queue.empty() && pipe.queue.front() == t) {
        bool moved = t->kind == Transfer::Kind::Control ? StepControl(t, pipe, &quantum) : StepData(t, pipe, &quantum);
        if (!moved) break;
        result.progress = true;
        ++result.packets;
        if (!present_) break; // the device left in the middle of it
    }
    return result;
}

bool AttachedDevice::StepControl(Transfer *t, Pipe &pipe, int *quantum)
{
    Speed speed = model->speed();
    if (!t->setupDone) {
        --*quantum;
        core->wire.CountPacket(speed, false, 0, true);
        t->controlData.assign(t->setup.wLength, 0);
        if (!t->in && t->buffer) std::memcpy(t->controlData.data(), t->buffer, std::min<size_t>(t->length, t->setup.wLength));
        DeviceModel::ControlOutcome outcome = model->Control(t->setup, t->controlData.data());
        if (outcome.stall) {
            Finish(t, USBD_STATUS_STALL_PID); // the default pipe is cleared at once
            return true;
        }
        if (t->in) t->controlData.resize(std::min<size_t>(outcome.length, t->length));
        else t->controlData.resize(t->length);
        t->setupDone = true;
        return true;
    }
    if (t->stageOffset < t->controlData.size()) {
        size_t n = std::min<size_t>(pipe.maxPacketSize, t->controlData.size() - t->stageOffset);
        if (t->in && t->buffer) std::memcpy(t->buffer + t->stageOffset, t->controlData.data() + t->stageOffset, n);
        t->stageOffset += n;
        --*quantum;
        core->wire.CountPacket(speed, t->in, n, true);
        return true;
    }
    --*quantum;
    core->wire.CountPacket(speed, !t->in, 0, true); // the status stage
    t->actual = static_cast<ULONG>(t->controlData.size());
    Finish(t, USBD_STATUS_SUCCESS);
    return true;
}

bool AttachedDevice::StepData(Transfer *t, Pipe &pipe, int *quantum)
{
    Speed speed = model->speed();
    const size_t max = std::max<USHORT>(pipe.maxPacketSize, 1);
    size_t n = 0;
    if (!t->in) {
        n = std::min<size_t>(max, t->length - t->actual);
        if (n == 0 && (t->length != 0 || t->zeroLengthSent)) {
            Finish(t, USBD_STATUS_SUCCESS);
            return true;
        }
        Handshake h = model->Out(pipe.address, std::span<const UCHAR>(t->buffer ? t->buffer + t->actual : nullptr, n));
        if (h == Handshake::Nak) return false;
        if (h == Handshake::Stall) {
            --*quantum;
            Finish(t, USBD_STATUS_STALL_PID);
            return true;
        }
        --*quantum;
        t->actual += static_cast<ULONG>(n);
        if (n == 0) t->zeroLengthSent = true;
        core->wire.CountPacket(speed, false, n, false);
    } else {
        UCHAR packet[1024];
        size_t got = 0;
        Handshake h = model->In(pipe.address, std::span<UCHAR>(packet, std::min<size_t>(max, sizeof packet)), &got);
        if (h == Handshake::Nak) return false;
        --*quantum;
        if (h == Handshake::Stall) {
            Finish(t, USBD_STATUS_STALL_PID);
            return true;
        }
        core->wire.CountPacket(speed, true, got, false);
        if (got > t->length - t->actual) {
            Finish(t, USBD_STATUS_BABBLE_DETECTED);
            return true;
        }
        if (got) std::memcpy(t->buffer + t->actual, packet, got);
        t->actual += static_cast<ULONG>(got);
        n = got;
        if (model->MoveBytes(pipe.address, n)) {
            DropOffBus();
            return true;
        }
        if (got < max || t->actual == t->length) Finish(t, USBD_STATUS_SUCCESS);
        return true;
    }
    if (model->MoveBytes(pipe.address, n)) {
        DropOffBus();
        return true;
    }
    if (t->actual == t->length && (t->length != 0 || t->zeroLengthSent)) Finish(t, USBD_STATUS_SUCCESS);
    return true;
}

} // namespace vorn::usb::detail
