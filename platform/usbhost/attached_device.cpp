// The requests a device's PDO serves: URBs and the internal and hub control
// codes, and the packet steps the wire runs on its pipes.
//
// URBs. Hdr.Length must cover the function's record; transfer buffers are
// TransferBuffer or TransferBufferMDL (the MDL wins when both are given, as
// they must describe the same memory). Outcomes where the documentation is
// silent, chosen as the platform's stack behaves:
//   - SELECT_CONFIGURATION reads the interfaces from the descriptor the
//     client passes (bounded by its wTotalLength) and the interface entries
//     of the URB up to Hdr.Length; a listed interface that the descriptor or
//     the device lacks fails with USBD_STATUS_INTERFACE_NOT_FOUND, an entry
//     too short for its pipes (or running past the URB) with
//     USBD_STATUS_INVALID_PARAMETER, a descriptor that is not a
//     configuration descriptor of the device with
//     USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR; nothing changes unless
//     every entry is valid. Interfaces not listed get no pipes. A NULL
//     descriptor deconfigures. Pending transfers of replaced pipes end with
//     USBD_STATUS_CANCELED. MaximumTransferSize and PipeFlags are left as the
//     client set them; USBD_PF_CHANGE_MAX_PACKET takes a MaximumPacketSize
//     up to the endpoint's.
//   - SELECT_INTERFACE needs the current configuration handle (else
//     USBD_STATUS_INVALID_PARAMETER) and always gives new interface and pipe
//     handles, even for the setting already selected.
//   - Bulk and interrupt transfers take their direction from the pipe (the
//     stack corrects USBD_TRANSFER_DIRECTION in TransferFlags); short
//     packets end a transfer without error whatever USBD_SHORT_TRANSFER_OK
//     says, as on EHCI and later controllers. The stack checks no transfer
//     length against the packet size (that check belongs to the framework's
//     pipe objects); a packet that does not fit the rest of an IN buffer
//     ends the transfer with USBD_STATUS_BABBLE_DETECTED.
//   - A bus error (stall, babble, a transaction error) halts a bulk or
//     interrupt pipe: the failing transfer carries the error, the ones
//     queued behind it and every later one USBD_STATUS_ENDPOINT_HALTED,
//     until SYNC_RESET_PIPE(_AND_CLEAR_STALL) clears the host side. A stall
//     on the default pipe is cleared at once.
//   - The three reset functions fail with USBD_STATUS_ERROR_BUSY while the
//     pipe has transfers pending. ABORT_PIPE completes after the transfers
//     it cancels (USBD_STATUS_CANCELED).
//   - CONTROL_TRANSFER(_EX) may not carry SET_ADDRESS, SET_CONFIGURATION or
//     SET_INTERFACE (USBD_STATUS_INVALID_PARAMETER); a non-null PipeHandle
//     without USBD_DEFAULT_PIPE_TRANSFER is USBD_STATUS_INVALID_PIPE_HANDLE.
//   - The frame-length functions, isochronous transfers, static streams,
//     chained MDLs and MS feature descriptors: USBD_STATUS_NOT_SUPPORTED.
//     Unknown functions: USBD_STATUS_INVALID_URB_FUNCTION.
//   - A device that has left, or whose PDO is surprise-removed or removed
//     (until started again): USBD_STATUS_DEVICE_GONE.
//   - A device in D1-D3 keeps its transfers queued until it returns to D0.
//
// Internal control codes: GET_PORT_STATUS (connected and enabled while
// plugged in, 0 after), RESET_PORT (cancels what is pending, resets the
// device and selects the configuration and alternate settings again;
// handles stay valid), CYCLE_PORT and IOCTL_USB_HUB_CYCLE_PORT (the device
// leaves and comes back as a new PDO), GET_HUB_COUNT (adds the root hub),
// GET_ROOTHUB_PDO (the controller's root PDO and hub FDO), GET_HUB_NAME (an
// empty name: the device is no hub), GET_BUS_INFO, GET_CONTROLLER_NAME,
// GET_DEVICE_HANDLE, SUBMIT_IDLE_NOTIFICATION (the callback runs on a system
// worker at PASSIVE_LEVEL, only while the IRP is pending: none once it has
// ended, and an end that comes while the callback runs completes the IRP
// after the callback has returned; the IRP stays pending until cancelled,
// STATUS_CANCELLED, or the device leaves; a second one while one has not
// completed gets STATUS_DEVICE_BUSY). ENABLE_PORT and unknown codes:
// STATUS_NOT_SUPPORTED. Hub codes (IRP_MJ_DEVICE_CONTROL):
// GET_NODE_CONNECTION_INFORMATION(_EX), GET_NODE_CONNECTION_ATTRIBUTES and
// GET_DESCRIPTOR_FROM_NODE_CONNECTION for the device's own port, and
// HUB_CYCLE_PORT; the rest STATUS_NOT_SUPPORTED.
#include <usbdi.h>
#include <usbdlib.h>

#include <algorithm>
#include <cstring>

#include "usbhost/host_internal.hpp"
#include "usbhost/usbd_status.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/wide.hpp"

namespace vorn::usb::detail {

static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength) ==
              offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength));
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength) ==
              offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength));
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength) ==
              offsetof(struct _URB_CONTROL_GET_STATUS_REQUEST, TransferBufferLength));
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength) ==
              offsetof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST, TransferBufferLength));
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength) ==
              offsetof(struct _URB_CONTROL_TRANSFER_EX, TransferBufferLength));

namespace {

USB_DEFAULT_PIPE_SETUP_PACKET Setup(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length)
{
    USB_DEFAULT_PIPE_SETUP_PACKET s{};
    s.bmRequestType.B = requestType;
    s.bRequest = request;
    s.wValue.W = value;
    s.wIndex.W = index;
    s.wLength = length;
    return s;
}

// The buffer of a transfer: the MDL's system address, else TransferBuffer.
bool ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, UCHAR **out)
{
    *out = nullptr;
    if (length == 0) return true;
    if (mdl != nullptr) {
        if (MmGetMdlByteCount(mdl) < length) return false;
        *out = static_cast<UCHAR *>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        return *out != nullptr;
    }
    *out = static_cast<UCHAR *>(buffer);
    return buffer != nullptr;
}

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

VOID CancelIdle(PDEVICE_OBJECT, PIRP irp)
{
    std::shared_ptr<AttachedDevice> device =
        static_cast<AttachedDevice *>(irp->Tail.Overlay.DriverContext[0])->shared_from_this();
    const auto submission = reinterpret_cast<uint64_t>(irp->Tail.Overlay.DriverContext[1]);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    device->CancelIrp(irp, submission);
}

// IoCancelIrp may set Cancel on another thread at any time.
bool CancelRequested(PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != FALSE; }

void CancelBarrier()
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
}

// The interface descriptor (number, alternate) of a configuration
// descriptor and the endpoint descriptors that follow it, bounded by
// wTotalLength and `available`.
struct InterfaceView {
    const USB_INTERFACE_DESCRIPTOR *descriptor = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR *> endpoints;
};

InterfaceView FindInterface(const UCHAR *config, size_t available, UCHAR number, UCHAR alternate)
{
    InterfaceView view;
    auto *cd = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR *>(config);
    size_t total = std::min<size_t>(cd->wTotalLength, available);
    const UCHAR *end = config + total;
    for (const UCHAR *p = config; end - p >= 2;) {
        UCHAR length = p[0];
        if (length < 2 || length > end - p) break;
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            if (view.descriptor != nullptr) break; // the next interface ends the search
            auto *i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR *>(p);
            if (i->bInterfaceNumber == number && i->bAlternateSetting == alternate) view.descriptor = i;
        } else if (view.descriptor != nullptr && p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   length >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            view.endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR *>(p));
        }
        p += length;
    }
    return view;
}

bool DeviceHasInterface(const DeviceModel &model, UCHAR configuration, UCHAR number, UCHAR alternate)
{
    const ConfigurationLayout *c = model.FindConfiguration(configuration);
    if (c == nullptr) return false;
    return std::any_of(c->interfaces.begin(), c->interfaces.end(),
                       [&](const InterfaceLayout &i) { return i.number == number && i.alternate == alternate; });
}

USBD_PIPE_TYPE PipeType(UCHAR attributes)
{
    switch (attributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_CONTROL: return UsbdPipeTypeControl;
    case USB_ENDPOINT_TYPE_ISOCHRONOUS: return UsbdPipeTypeIsochronous;
    case USB_ENDPOINT_TYPE_BULK: return UsbdPipeTypeBulk;
    default: return UsbdPipeTypeInterrupt;
    }
}

} // namespace

AttachedDevice::AttachedDevice(std::shared_ptr<Core> c, std::shared_ptr<DeviceModel> m, ULONG p, UCHAR a)
    : core(std::move(c)), model(std::move(m)), port(p), address(a), control_(std::make_unique<Pipe>())
{
    control_->type = UsbdPipeTypeControl;
    control_->address = 0;
    UCHAR ep0 = model->deviceDescriptor().bMaxPacketSize0;
    control_->maxPacketSize = ep0 ? ep0 : USB_DEFAULT_MAX_PACKET;
}

PVOID AttachedDevice::NewHandle()
{
    // Never reused while the device exists, so a stale handle is never
    // mistaken for a live one.
    return reinterpret_cast<PVOID>(0x0000485500000000ull | (static_cast<uint64_t>(address) << 24) | ++handleCounter_);
}

Pipe *AttachedDevice::FindPipe(USBD_PIPE_HANDLE handle)
{
    auto it = pipes_.find(handle);
    return it == pipes_.end() ? nullptr : it->second;
}

void AttachedDevice::CollectActivePipes(std::vector<Pipe *> *out)
{
    out->clear();
    out->push_back(control_.get());
    for (auto &[number, state] : interfaces_)
        for (auto &p : state.pipes) out->push_back(p.get());
}

std::vector<Pipe *> AttachedDevice::ActivePipes()
{
    std::vector<Pipe *> list;
    CollectActivePipes(&list);
    return list;
}

// ------------------------------------------------------------ completion

namespace {

// A transfer URB that fails before it reaches the wire moved nothing: its
// TransferBufferLength (which the client set to the buffer's size) must say
// 0, or the client would take the failure for data. Only URBs long enough
// to hold the field are touched; the control functions that carry it share
// its offset (checked at the top of this file).
void ClearTransferLength(PURB urb)
{
    const USHORT f = urb->UrbHeader.Function;
    const size_t at = f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
                          ? offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength)
                          : offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength);
    switch (f) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE:
        if (urb->UrbHeader.Length >= at + sizeof(ULONG)) {
            ULONG zero = 0;
            std::memcpy(reinterpret_cast<UCHAR *>(urb) + at, &zero, sizeof zero);
        }
        break;
    default: break;
    }
}

} // namespace

NTSTATUS AttachedDevice::CompleteNow(PIRP irp, PURB urb, USBD_STATUS status, bool captureSubmission)
{
    urb->UrbHeader.Status = status;
    if (!USBD_SUCCESS(status)) ClearTransferLength(urb);
    if (captureSubmission) CaptureInfo(irp, urb, USBD_STATUS_PENDING, 0, false);
    CaptureInfo(irp, urb, status, 0, true);
    return CompleteIrp(irp, NtStatusFromUsbd(status, core->options.deviceGoneStatus));
}

void AttachedDevice::Finish(Transfer *t, USBD_STATUS status)
{
    t->usbd = status;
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

void AttachedDevice::CloseInterfaces()
{
    for (auto &[number, state] : interfaces_)
        for (auto &p : state.pipes) FailPipe(*p, USBD_STATUS_CANCELED);
    interfaces_.clear();
    pipes_.clear();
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

// ----------------------------------------------------------------- dispatch

NTSTATUS AttachedDevice::SubmitUrb(PIRP irp, PURB urb)
{
    if (urb == nullptr) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    // A URB whose header says it is shorter than one gets its status and
    // nothing else (not the device handle).
    if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    urb->UrbHeader.UsbdDeviceHandle = deviceHandle();
    bool accepted;
    {
        std::lock_guard g(lock);
        accepted = present_ && !gone_;
    }
    if (!accepted) return CompleteNow(irp, urb, USBD_STATUS_DEVICE_GONE);
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return BulkOrInterrupt(irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL: return PipeRequest(irp, urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER))
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        urb->UrbGetCurrentFrameNumber.FrameNumber = core->FrameNumber();
        return CompleteNow(irp, urb, USBD_STATUS_SUCCESS);
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE: return ControlRequest(irp, urb);
    case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
    case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
    case URB_FUNCTION_GET_FRAME_LENGTH:
    case URB_FUNCTION_SET_FRAME_LENGTH:
    case URB_FUNCTION_ISOCH_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER_USING_CHAINED_MDL:
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL:
    case URB_FUNCTION_OPEN_STATIC_STREAMS:
    case URB_FUNCTION_CLOSE_STATIC_STREAMS:
    case URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR: return CompleteNow(irp, urb, USBD_STATUS_NOT_SUPPORTED);
    default: return CompleteNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// ----------------------------------------------------------- configuration

bool AttachedDevice::FillInterface(const UCHAR *config, size_t configLength, PUSBD_INTERFACE_INFORMATION info,
                                   size_t available, InterfaceState *state, USBD_STATUS *status)
{
    InterfaceView view = FindInterface(config, configLength, info->InterfaceNumber, info->AlternateSetting);
    if (view.descriptor == nullptr ||
        !DeviceHasInterface(*model, reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR *>(config)->bConfigurationValue,
                            info->InterfaceNumber, info->AlternateSetting)) {
        *status = USBD_STATUS_INTERFACE_NOT_FOUND;
        return false;
    }
    ULONG pipes = view.descriptor->bNumEndpoints;
    if (info->Length < GET_USBD_INTERFACE_SIZE(pipes) || info->Length > available) {
        *status = USBD_STATUS_INVALID_PARAMETER;
        return false;
    }
    if (view.endpoints.size() < pipes) {
        *status = USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
        return false;
    }
    for (ULONG k = 0; k < pipes; ++k) {
        USHORT max = view.endpoints[k]->wMaxPacketSize & 0x7FF;
        const USBD_PIPE_INFORMATION &in = info->Pipes[k];
        if ((in.PipeFlags & USBD_PF_CHANGE_MAX_PACKET) && (in.MaximumPacketSize == 0 || in.MaximumPacketSize > max)) {
            *status = USBD_STATUS_INAVLID_PIPE_FLAGS;
            return false;
        }
    }
    if (state == nullptr) return true; // validation only

    state->number = info->InterfaceNumber;
    state->alternate = info->AlternateSetting;
    state->handle = NewHandle();
    info->Class = view.descriptor->bInterfaceClass;
    info->SubClass = view.descriptor->bInterfaceSubClass;
    info->Protocol = view.descriptor->bInterfaceProtocol;
    info->Reserved = 0;
    info->InterfaceHandle = state->handle;
    info->NumberOfPipes = pipes;
    for (ULONG k = 0; k < pipes; ++k) {
        const USB_ENDPOINT_DESCRIPTOR *e = view.endpoints[k];
        USBD_PIPE_INFORMATION &p = info->Pipes[k];
        auto pipe = std::make_unique<Pipe>();
        USHORT max = e->wMaxPacketSize & 0x7FF;
        pipe->maxPacketSize = (p.PipeFlags & USBD_PF_CHANGE_MAX_PACKET) ? p.MaximumPacketSize : max;
        pipe->address = e->bEndpointAddress;
        pipe->interval = e->bInterval;
        pipe->type = PipeType(e->bmAttributes);
        pipe->interfaceNumber = info->InterfaceNumber;
        pipe->handle = NewHandle();
        p.MaximumPacketSize = pipe->maxPacketSize;
        p.EndpointAddress = pipe->address;
        p.Interval = pipe->interval;
        p.PipeType = pipe->type;
        p.PipeHandle = pipe->handle;
        pipes_[pipe->handle] = pipe.get();
        state->pipes.push_back(std::move(pipe));
    }
    return true;
}

NTSTATUS AttachedDevice::SelectConfiguration(PIRP irp, PURB urb)
{
    auto &sc = urb->UrbSelectConfiguration;
    if (urb->UrbHeader.Length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    UCHAR value = 0;
    std::vector<std::pair<UCHAR, UCHAR>> selected; // (interface, alternate) sent to the device
    {
        std::lock_guard g(lock);
        if (!present_ || gone_) {
            status = USBD_STATUS_DEVICE_GONE;
        } else if (sc.ConfigurationDescriptor == nullptr) {
            CloseInterfaces();
            UCHAR none[1];
            (void)model->Control(Setup(0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0), none);
            configurationValue_ = 0;
            configurationHandle_ = nullptr;
            configuration_.clear();
        } else {
            const USB_CONFIGURATION_DESCRIPTOR *cd = sc.ConfigurationDescriptor;
            const UCHAR *config = reinterpret_cast<const UCHAR *>(cd);
            if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
                cd->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || model->FindConfiguration(cd->bConfigurationValue) == nullptr) {
                status = USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
            }
            // The interface entries, each validated before anything changes.
            std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, size_t>> entries;
            auto *end = reinterpret_cast<UCHAR *>(urb) + urb->UrbHeader.Length;
            for (auto *p = reinterpret_cast<UCHAR *>(&sc.Interface); USBD_SUCCESS(status) && p < end;) {
                auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
                size_t available = static_cast<size_t>(end - p);
                if (available < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
                    info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || info->Length > available) {
                    status = USBD_STATUS_INVALID_PARAMETER;
                    break;
                }
                for (auto &[other, room] : entries)
                    if (other->InterfaceNumber == info->InterfaceNumber) status = USBD_STATUS_INVALID_PARAMETER;
                if (USBD_SUCCESS(status)) FillInterface(config, cd->wTotalLength, info, available, nullptr, &status);
                entries.emplace_back(info, available);
                p += info->Length;
            }
            if (USBD_SUCCESS(status)) {
                UCHAR none[1];
                if (model->Control(Setup(0x00, USB_REQUEST_SET_CONFIGURATION, cd->bConfigurationValue, 0, 0), none).stall) {
                    status = USBD_STATUS_SET_CONFIG_FAILED;
                } else {
                    CloseInterfaces();
                    value = cd->bConfigurationValue;
                    configurationValue_ = value;
                    configurationHandle_ = NewHandle();
                    configuration_.assign(config, config + cd->wTotalLength);
                    for (auto &[info, available] : entries) {
                        if (info->AlternateSetting != 0)
                            (void)model->Control(Setup(0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting,
                                                       info->InterfaceNumber, 0),
                                                 none);
                        InterfaceState &state = interfaces_[info->InterfaceNumber];
                        FillInterface(configuration_.data(), configuration_.size(), info, available, &state, &status);
                        selected.emplace_back(info->InterfaceNumber, info->AlternateSetting);
                    }
                    sc.ConfigurationHandle = configurationHandle_;
                }
            }
        }
    }
    // As the SET_CONFIGURATION request it becomes.
    CaptureSelection(irp, URB_FUNCTION_SELECT_CONFIGURATION,
                     Setup(0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0), status);
    if (USBD_SUCCESS(status)) core->wire.Kick();
    urb->UrbHeader.Status = status;
    return CompleteIrp(irp, NtStatusFromUsbd(status, core->options.deviceGoneStatus));
}

NTSTATUS AttachedDevice::SelectInterface(PIRP irp, PURB urb)
{
    auto &si = urb->UrbSelectInterface;
    const size_t fixed = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    if (urb->UrbHeader.Length < fixed + offsetof(USBD_INTERFACE_INFORMATION, Pipes))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    {
        std::lock_guard g(lock);
        PUSBD_INTERFACE_INFORMATION info = &si.Interface;
        size_t available = urb->UrbHeader.Length - fixed;
        if (!present_ || gone_) status = USBD_STATUS_DEVICE_GONE;
        else if (configurationHandle_ == nullptr || si.ConfigurationHandle != configurationHandle_)
            status = USBD_STATUS_INVALID_PARAMETER;
        else if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || info->Length > available)
            status = USBD_STATUS_INVALID_PARAMETER;
        else FillInterface(configuration_.data(), configuration_.size(), info, available, nullptr, &status);
        if (USBD_SUCCESS(status)) {
            UCHAR none[1];
            if (model->Control(Setup(0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0),
                               none)
                    .stall) {
                status = USBD_STATUS_STALL_PID;
            } else {
                if (auto old = interfaces_.find(info->InterfaceNumber); old != interfaces_.end()) {
                    for (auto &p : old->second.pipes) {
                        FailPipe(*p, USBD_STATUS_CANCELED);
                        pipes_.erase(p->handle);
                    }
                    interfaces_.erase(old);
                }
                InterfaceState &state = interfaces_[info->InterfaceNumber];
                FillInterface(configuration_.data(), configuration_.size(), info, available, &state, &status);
            }
        }
        CaptureSelection(irp, URB_FUNCTION_SELECT_INTERFACE,
                         Setup(0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber, 0),
                         status);
    }
    if (USBD_SUCCESS(status)) core->wire.Kick();
    urb->UrbHeader.Status = status;
    return CompleteIrp(irp, NtStatusFromUsbd(status, core->options.deviceGoneStatus));
}

// ---------------------------------------------------------------- transfers

NTSTATUS AttachedDevice::BulkOrInterrupt(PIRP irp, PURB urb)
{
    auto &b = urb->UrbBulkOrInterruptTransfer;
    if (urb->UrbHeader.Length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    UCHAR *buffer = nullptr;
    if (!ResolveBuffer(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength, &buffer))
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto *t = new Transfer;
    t->irp = irp;
    t->urb = urb;
    t->function = urb->UrbHeader.Function;
    t->kind = Transfer::Kind::Data;
    t->device = shared_from_this();
    t->buffer = buffer;
    t->length = b.TransferBufferLength;
    USBD_STATUS refused;
    {
        // A selection on another thread frees the pipes it replaces: the
        // pipe is found and used under one hold of the device lock. A handle
        // it closed is unknown from then on.
        std::lock_guard g(lock);
        Pipe *pipe = FindPipe(b.PipeHandle);
        if (pipe == nullptr || (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)) {
            refused = USBD_STATUS_INVALID_PIPE_HANDLE;
        } else {
            t->endpoint = pipe->address;
            t->in = USB_ENDPOINT_DIRECTION_IN(pipe->address) != 0;
            b.TransferFlags = (b.TransferFlags & ~USBD_TRANSFER_DIRECTION) | (t->in ? USBD_TRANSFER_DIRECTION_IN : 0);
            t->captureType = pipe->type == UsbdPipeTypeInterrupt ? kCaptureInterrupt : kCaptureBulk;
            refused = Enqueue(t, *pipe);
        }
    }
    return Submitted(t, refused);
}

NTSTATUS AttachedDevice::ControlRequest(PIRP irp, PURB urb)
{
    const USHORT f = urb->UrbHeader.Function;
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    ULONG length = 0;
    bool in = false, writeLength = true;
    Ticks timeout = 0;
    auto tooShort = [&](size_t size) { return urb->UrbHeader.Length < size; };
    auto recipientOf = [](USHORT function, USHORT device, USHORT interface, USHORT endpoint) -> UCHAR {
        return function == device ? BMREQUEST_TO_DEVICE : function == interface ? BMREQUEST_TO_INTERFACE
                                                       : function == endpoint  ? BMREQUEST_TO_ENDPOINT
                                                                               : BMREQUEST_TO_OTHER;
    };
    switch (f) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: {
        if (tooShort(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST))) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        auto &r = urb->UrbControlDescriptorRequest;
        in = f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE || f == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
             f == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
        UCHAR recipient = in ? recipientOf(f, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,
                                           URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT)
                             : recipientOf(f, URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE,
                                           URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT);
        length = std::min<ULONG>(r.TransferBufferLength, 0xFFFF);
        setup = Setup(static_cast<UCHAR>((in ? 0x80 : 0x00) | recipient),
                      in ? USB_REQUEST_GET_DESCRIPTOR : USB_REQUEST_SET_DESCRIPTOR,
                      USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index), r.LanguageId,
                      static_cast<USHORT>(length));
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        if (tooShort(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST))) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        auto &r = urb->UrbControlGetStatusRequest;
        if (r.TransferBufferLength < 2) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        in = true;
        length = 2;
        setup = Setup(static_cast<UCHAR>(0x80 | recipientOf(f, URB_FUNCTION_GET_STATUS_FROM_DEVICE,
                                                            URB_FUNCTION_GET_STATUS_FROM_INTERFACE,
                                                            URB_FUNCTION_GET_STATUS_FROM_ENDPOINT)),
                      USB_REQUEST_GET_STATUS, 0, r.Index, 2);
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
        if (tooShort(sizeof(struct _URB_CONTROL_FEATURE_REQUEST))) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        auto &r = urb->UrbControlFeatureRequest;
        bool set = f == URB_FUNCTION_SET_FEATURE_TO_DEVICE || f == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
                   f == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT || f == URB_FUNCTION_SET_FEATURE_TO_OTHER;
        UCHAR recipient = set ? recipientOf(f, URB_FUNCTION_SET_FEATURE_TO_DEVICE, URB_FUNCTION_SET_FEATURE_TO_INTERFACE,
                                            URB_FUNCTION_SET_FEATURE_TO_ENDPOINT)
                              : recipientOf(f, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
                                            URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT);
        setup = Setup(recipient, set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, r.FeatureSelector, r.Index, 0);
        writeLength = false;
        break;
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        if (tooShort(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)))
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        auto &r = urb->UrbControlVendorClassRequest;
        bool vendor = f == URB_FUNCTION_VENDOR_DEVICE || f == URB_FUNCTION_VENDOR_INTERFACE ||
                      f == URB_FUNCTION_VENDOR_ENDPOINT || f == URB_FUNCTION_VENDOR_OTHER;
        UCHAR recipient = vendor ? recipientOf(f, URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                               URB_FUNCTION_VENDOR_ENDPOINT)
                                 : recipientOf(f, URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                               URB_FUNCTION_CLASS_ENDPOINT);
        in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        length = std::min<ULONG>(r.TransferBufferLength, 0xFFFF);
        UCHAR type = static_cast<UCHAR>((vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) << 5);
        setup = Setup(static_cast<UCHAR>((in ? 0x80 : 0x00) | type | recipient | (r.RequestTypeReservedBits & 0x1C)),
                      r.Request, r.Value, r.Index, static_cast<USHORT>(length));
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX: {
        bool ex = f == URB_FUNCTION_CONTROL_TRANSFER_EX;
        if (tooShort(ex ? sizeof(struct _URB_CONTROL_TRANSFER_EX) : sizeof(struct _URB_CONTROL_TRANSFER)))
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        ULONG flags = ex ? urb->UrbControlTransferEx.TransferFlags : urb->UrbControlTransfer.TransferFlags;
        USBD_PIPE_HANDLE handle = ex ? urb->UrbControlTransferEx.PipeHandle : urb->UrbControlTransfer.PipeHandle;
        if (!(flags & USBD_DEFAULT_PIPE_TRANSFER) && handle != nullptr)
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
        std::memcpy(&setup, ex ? urb->UrbControlTransferEx.SetupPacket : urb->UrbControlTransfer.SetupPacket, sizeof setup);
        if (setup.bmRequestType.s.Type == BMREQUEST_STANDARD &&
            (setup.bRequest == USB_REQUEST_SET_ADDRESS || setup.bRequest == USB_REQUEST_SET_CONFIGURATION ||
             setup.bRequest == USB_REQUEST_SET_INTERFACE))
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        in = (flags & USBD_TRANSFER_DIRECTION_IN) != 0;
        ULONG bufferLength = ex ? urb->UrbControlTransferEx.TransferBufferLength : urb->UrbControlTransfer.TransferBufferLength;
        length = std::min<ULONG>(bufferLength, setup.wLength);
        buffer = ex ? urb->UrbControlTransferEx.TransferBuffer : urb->UrbControlTransfer.TransferBuffer;
        mdl = ex ? urb->UrbControlTransferEx.TransferBufferMDL : urb->UrbControlTransfer.TransferBufferMDL;
        if (ex && urb->UrbControlTransferEx.Timeout != 0) timeout = TicksFromMs(urb->UrbControlTransferEx.Timeout);
        break;
    }
    case URB_FUNCTION_GET_CONFIGURATION: {
        if (tooShort(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST)))
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        auto &r = urb->UrbControlGetConfigurationRequest;
        if (r.TransferBufferLength < 1) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        in = true;
        length = 1;
        setup = Setup(0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1);
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    case URB_FUNCTION_GET_INTERFACE: {
        if (tooShort(sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST)))
            return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        auto &r = urb->UrbControlGetInterfaceRequest;
        if (r.TransferBufferLength < 1) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        in = true;
        length = 1;
        setup = Setup(0x81, USB_REQUEST_GET_INTERFACE, 0, r.Interface, 1);
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    default: return CompleteNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
    }
    UCHAR *data = nullptr;
    if (!ResolveBuffer(buffer, mdl, length, &data)) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    auto *t = new Transfer;
    t->irp = irp;
    t->urb = urb;
    t->function = f;
    t->kind = Transfer::Kind::Control;
    t->device = shared_from_this();
    t->in = in;
    t->endpoint = in ? 0x80 : 0x00;
    t->buffer = data;
    t->length = length;
    t->setup = setup;
    t->writeLength = writeLength;
    t->captureType = kCaptureControl;
    if (timeout) t->deadline = core->Now() + timeout;
    return Queue(t, *control_);
}

NTSTATUS AttachedDevice::PipeRequest(PIRP irp, PURB urb)
{
    if (urb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST)) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    const USHORT f = urb->UrbHeader.Function;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    UCHAR endpoint = 0;
    Transfer *abort = nullptr;
    {
        std::lock_guard g(lock);
        Pipe *pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
        if (!present_ || gone_) status = USBD_STATUS_DEVICE_GONE;
        else if (pipe == nullptr) status = USBD_STATUS_INVALID_PIPE_HANDLE;
        if (USBD_SUCCESS(status)) {
            endpoint = pipe->address;
            UCHAR none[1];
            USB_DEFAULT_PIPE_SETUP_PACKET clearHalt =
                Setup(BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->address, 0);
            if (f == URB_FUNCTION_ABORT_PIPE) {
                // The aborted transfers complete first: the abort follows
                // them through the completion queue.
                CaptureInfo(irp, urb, USBD_STATUS_PENDING, endpoint, false);
                FailPipe(*pipe, USBD_STATUS_CANCELED);
                abort = new Transfer;
                abort->irp = irp;
                abort->urb = urb;
                abort->function = f;
                abort->kind = Transfer::Kind::Info;
                abort->device = shared_from_this();
                abort->endpoint = endpoint;
                abort->captured = true;
                abort->usbd = USBD_STATUS_SUCCESS;
                IoMarkIrpPending(irp);
                core->wire.Complete(abort);
            } else if (!pipe->queue.empty()) {
                status = USBD_STATUS_ERROR_BUSY;
            } else if (f == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
                pipe->halted = false;
                (void)model->Control(clearHalt, none);
            } else if (f == URB_FUNCTION_SYNC_RESET_PIPE) {
                pipe->halted = false;
            } else {
                (void)model->Control(clearHalt, none);
            }
        }
    }
    if (abort) return STATUS_PENDING;
    if (USBD_SUCCESS(status)) core->wire.Kick();
    urb->UrbHeader.Status = status;
    CaptureInfo(irp, urb, USBD_STATUS_PENDING, endpoint, false);
    CaptureInfo(irp, urb, status, endpoint, true);
    return CompleteIrp(irp, NtStatusFromUsbd(status, core->options.deviceGoneStatus));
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

// ------------------------------------------------------ PnP, power, leaving

void AttachedDevice::Started()
{
    std::lock_guard g(lock);
    started_ = true;
    if (present_) gone_ = false;
    power_ = PowerDeviceD0;
}

void AttachedDevice::SurpriseRemoved()
{
    PIRP idle;
    {
        std::lock_guard g(lock);
        gone_ = true;
        FailAll(USBD_STATUS_DEVICE_GONE);
        idle = TakeIdleIrp(core->options.deviceGoneStatus);
    }
    if (idle) CompleteIrp(idle, core->options.deviceGoneStatus);
}

bool AttachedDevice::Removed()
{
    PIRP idle;
    {
        std::lock_guard g(lock);
        gone_ = true;
        started_ = false;
        FailAll(USBD_STATUS_DEVICE_GONE);
        CloseInterfaces();
        configurationValue_ = 0;
        configurationHandle_ = nullptr;
        configuration_.clear();
        if (present_) model->BusReset(); // the hub disables the port
        idle = TakeIdleIrp(core->options.deviceGoneStatus);
    }
    if (idle) CompleteIrp(idle, core->options.deviceGoneStatus);
    return !reported();
}

void AttachedDevice::SetPower(DEVICE_POWER_STATE state)
{
    {
        std::lock_guard g(lock);
        power_ = state;
    }
    if (state == PowerDeviceD0) core->wire.Kick();
}

PIRP AttachedDevice::TakeIdleIrp(NTSTATUS status)
{
    PIRP idle = idleIrp_;
    if (idle == nullptr) return nullptr;
    idleIrp_ = nullptr;
    if (IoSetCancelRoutine(idle, nullptr) == nullptr) {
        // Being cancelled: let the cancel routine leave the IRP first. It
        // finds no idle IRP and does nothing more.
        CancelBarrier();
    }
    return EndIdle(idle, status);
}

PIRP AttachedDevice::EndIdle(PIRP idle, NTSTATUS status)
{
    if (!idleCallbackRunning_) return idle;
    // The driver's callback may use what the completion frees: the IRP
    // completes once the callback has returned.
    idleEnded_ = idle;
    idleEndedStatus_ = status;
    return nullptr;
}

void AttachedDevice::RunIdleCallback(PIRP irp, uint64_t submission, USB_IDLE_CALLBACK_INFO callback)
{
    {
        std::lock_guard g(lock);
        // Ended (cancelled, or the device left) before this worker came: the
        // IRP may already be someone else's again.
        if (idleIrp_ != irp || idleSubmission_ != submission) return;
        idleCallbackRunning_ = true;
    }
    callback.IdleCallback(callback.IdleContext);
    PIRP ended;
    NTSTATUS status;
    {
        std::lock_guard g(lock);
        idleCallbackRunning_ = false;
        ended = idleEnded_;
        status = idleEndedStatus_;
        idleEnded_ = nullptr;
    }
    if (ended) CompleteIrp(ended, status);
}

void AttachedDevice::Disconnect()
{
    PIRP idle = nullptr;
    bool wasPresent;
    {
        std::lock_guard g(lock);
        wasPresent = present_;
        if (wasPresent) {
            present_ = false;
            FailAll(USBD_STATUS_DEVICE_GONE);
            model->BusReset();
            idle = TakeIdleIrp(core->options.deviceGoneStatus);
        }
    }
    if (wasPresent) model->SetWake({});
    // Every device that leaves comes through here, also one that dropped off
    // the bus by itself (DropOffBus, which cannot take it off the wire's list
    // with the device lock held): the wire's reference goes now, or the
    // device, its model and the controller's core would keep each other
    // alive.
    core->wire.Remove(this);
    if (idle) CompleteIrp(idle, core->options.deviceGoneStatus);
}

void AttachedDevice::DropOffBus()
{
    // On the scheduler thread with the device lock held: the device is gone
    // from the wire now; the hub learns it on a system worker.
    present_ = false;
    FailAll(USBD_STATUS_DEVICE_GONE);
    model->BusReset();
    model->SetWake({});
    std::shared_ptr<AttachedDevice> self = shared_from_this();
    QueueSystemWork([self] { DeviceLeft(self); });
}

// ------------------------------------------------------------- control codes

NTSTATUS AttachedDevice::InternalControl(PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: return SubmitUrb(irp, static_cast<PURB>(sp->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto *flags = static_cast<PULONG>(sp->Parameters.Others.Argument1);
        if (flags == nullptr) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        std::lock_guard g(lock);
        *flags = present_ ? (USBD_PORT_CONNECTED | USBD_PORT_ENABLED) : 0;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT: return ResetPort(irp);
    case IOCTL_INTERNAL_USB_CYCLE_PORT: {
        {
            std::lock_guard g(lock);
            if (!present_) return CompleteIrp(irp, core->options.deviceGoneStatus);
        }
        CycleDevice(shared_from_this());
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_HUB_COUNT: {
        auto *count = static_cast<PULONG>(sp->Parameters.Others.Argument1);
        if (count == nullptr) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        ++*count;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO: {
        auto *rootPdo = static_cast<PDEVICE_OBJECT *>(sp->Parameters.Others.Argument1);
        auto *hubFdo = static_cast<PDEVICE_OBJECT *>(sp->Parameters.Others.Argument2);
        if (rootPdo == nullptr) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        std::lock_guard g(core->lock);
        *rootPdo = core->rootPdo;
        if (hubFdo) *hubFdo = core->hubFdo;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_HUB_NAME: {
        if (sp->Parameters.DeviceIoControl.OutputBufferLength < sizeof(USB_HUB_NAME) ||
            irp->AssociatedIrp.SystemBuffer == nullptr)
            return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
        auto *name = static_cast<PUSB_HUB_NAME>(irp->AssociatedIrp.SystemBuffer);
        name->ActualLength = 0;
        name->HubName[0] = 0;
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(USB_HUB_NAME));
    }
    case IOCTL_INTERNAL_USB_GET_BUS_INFO: {
        auto *info = static_cast<PUSB_BUS_NOTIFICATION>(sp->Parameters.Others.Argument1);
        if (info == nullptr) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        WireStats stats = core->wire.Stats();
        bool high = highSpeed();
        info->NotificationType = AcquireBusInfo;
        info->TotalBandwidth = high ? 480'000'000u : 12'000'000u;
        double bits = stats.seconds > 0 ? 8.0 * (high ? stats.highSpeedBytes : stats.fullSpeedBytes) / stats.seconds : 0;
        info->ConsumedBandwidth = static_cast<ULONG>(std::min<double>(bits, info->TotalBandwidth));
        info->ControllerNameLength = static_cast<ULONG>((core->fdoName.size() + 1) * sizeof(WCHAR));
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME: {
        auto *name = static_cast<PUSB_HUB_NAME>(sp->Parameters.Others.Argument1);
        auto length = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(sp->Parameters.Others.Argument2));
        if (name == nullptr || length < sizeof(USB_HUB_NAME)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
        std::u16string text = core->fdoName;
        text.push_back(0);
        name->ActualLength = static_cast<ULONG>(text.size() * sizeof(WCHAR));
        size_t room = (length - offsetof(USB_HUB_NAME, HubName)) / sizeof(WCHAR);
        size_t n = std::min(room, text.size());
        std::memcpy(name->HubName, text.data(), n * sizeof(WCHAR));
        if (n > 0) name->HubName[n - 1] = 0;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE: {
        auto *handle = static_cast<PVOID *>(sp->Parameters.Others.Argument1);
        if (handle == nullptr) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        *handle = deviceHandle();
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION: {
        auto *info = static_cast<PUSB_IDLE_CALLBACK_INFO>(sp->Parameters.DeviceIoControl.Type3InputBuffer);
        if (info == nullptr || info->IdleCallback == nullptr) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        USB_IDLE_CALLBACK_INFO callback = *info;
        NTSTATUS refused = STATUS_PENDING;
        uint64_t submission = 0;
        {
            std::lock_guard g(lock);
            if (!present_ || gone_) {
                refused = core->options.deviceGoneStatus;
            } else if (idleIrp_ != nullptr || idleEnded_ != nullptr) {
                refused = STATUS_DEVICE_BUSY;
            } else {
                idleIrp_ = irp;
                submission = idleSubmission_ = ++submissions_;
                IoMarkIrpPending(irp);
                irp->Tail.Overlay.DriverContext[0] = this;
                irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(submission);
                IoSetCancelRoutine(irp, CancelIdle);
                if (CancelRequested(irp) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                    idleIrp_ = nullptr;
                    refused = STATUS_CANCELLED;
                }
            }
        }
        if (refused == STATUS_CANCELLED) {
            CompleteIrp(irp, STATUS_CANCELLED);
            return STATUS_PENDING;
        }
        if (refused != STATUS_PENDING) return CompleteIrp(irp, refused);
        QueueSystemWork([self = shared_from_this(), irp, submission, callback] {
            self->RunIdleCallback(irp, submission, callback);
        });
        return STATUS_PENDING;
    }
    // The bus GUID and parent-hub queries are hub-to-hub requests: a
    // function's PDO has no answer for them, as a real hub's port has none.
    case IOCTL_INTERNAL_USB_GET_BUSGUID_INFO:
    case IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO:
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
    default: return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS AttachedDevice::ResetPort(PIRP irp)
{
    {
        std::lock_guard g(lock);
        if (!present_ || gone_) return CompleteIrp(irp, core->options.deviceGoneStatus);
        FailAll(USBD_STATUS_CANCELED);
        model->BusReset();
        UCHAR none[1];
        if (configurationValue_ != 0) {
            (void)model->Control(Setup(0x00, USB_REQUEST_SET_CONFIGURATION, configurationValue_, 0, 0), none);
            for (auto &[number, state] : interfaces_) {
                if (state.alternate != 0)
                    (void)model->Control(Setup(0x01, USB_REQUEST_SET_INTERFACE, state.alternate, number, 0), none);
                for (auto &p : state.pipes) p->halted = false;
            }
        }
    }
    core->wire.Kick();
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS AttachedDevice::DeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = sp->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
    auto *buffer = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
    auto ownPort = [&](ULONG index) { return index == port; };
    switch (code) {
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX: {
        const ULONG fixed = offsetof(USB_NODE_CONNECTION_INFORMATION, PipeList);
        if (buffer == nullptr || inLength < sizeof(ULONG) || outLength < fixed) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
        auto *info = reinterpret_cast<PUSB_NODE_CONNECTION_INFORMATION_EX>(buffer);
        if (!ownPort(info->ConnectionIndex)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        std::lock_guard g(lock);
        std::vector<Pipe *> pipes = ActivePipes();
        pipes.erase(pipes.begin()); // the default pipe is not listed
        std::memcpy(&info->DeviceDescriptor, &model->deviceDescriptor(), sizeof(USB_DEVICE_DESCRIPTOR));
        info->CurrentConfigurationValue = configurationValue_;
        info->Speed = code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX
                          ? static_cast<UCHAR>(highSpeed() ? UsbHighSpeed : UsbFullSpeed)
                          : FALSE; // LowSpeed
        info->DeviceIsHub = FALSE;
        info->DeviceAddress = address;
        info->NumberOfOpenPipes = static_cast<ULONG>(pipes.size());
        info->ConnectionStatus = present_ ? DeviceConnected : NoDeviceConnected;
        ULONG room = (outLength - fixed) / sizeof(USB_PIPE_INFO);
        ULONG n = std::min<ULONG>(room, static_cast<ULONG>(pipes.size()));
        for (ULONG i = 0; i < n; ++i) {
            USB_PIPE_INFO &p = info->PipeList[i];
            std::memset(&p, 0, sizeof p);
            p.EndpointDescriptor.bLength = sizeof(USB_ENDPOINT_DESCRIPTOR);
            p.EndpointDescriptor.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
            p.EndpointDescriptor.bEndpointAddress = pipes[i]->address;
            p.EndpointDescriptor.bmAttributes = static_cast<UCHAR>(pipes[i]->type == UsbdPipeTypeBulk ? USB_ENDPOINT_TYPE_BULK
                                                                                                     : USB_ENDPOINT_TYPE_INTERRUPT);
            p.EndpointDescriptor.wMaxPacketSize = pipes[i]->maxPacketSize;
            p.EndpointDescriptor.bInterval = pipes[i]->interval;
        }
        return CompleteIrp(irp, STATUS_SUCCESS, fixed + n * sizeof(USB_PIPE_INFO));
    }
    case IOCTL_USB_GET_NODE_CONNECTION_ATTRIBUTES: {
        if (buffer == nullptr || outLength < sizeof(USB_NODE_CONNECTION_ATTRIBUTES))
            return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
        auto *a = reinterpret_cast<PUSB_NODE_CONNECTION_ATTRIBUTES>(buffer);
        if (!ownPort(a->ConnectionIndex)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        std::lock_guard g(lock);
        a->ConnectionStatus = present_ ? DeviceConnected : NoDeviceConnected;
        a->PortAttributes = 0;
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(USB_NODE_CONNECTION_ATTRIBUTES));
    }
    case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
        const ULONG fixed = offsetof(USB_DESCRIPTOR_REQUEST, Data);
        if (buffer == nullptr || inLength < fixed || outLength < fixed) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
        auto *r = reinterpret_cast<PUSB_DESCRIPTOR_REQUEST>(buffer);
        if (!ownPort(r->ConnectionIndex)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        USHORT wanted = std::min<ULONG>(r->SetupPacket.wLength, outLength - fixed);
        USB_DEFAULT_PIPE_SETUP_PACKET s = Setup(0x80, USB_REQUEST_GET_DESCRIPTOR, r->SetupPacket.wValue,
                                                r->SetupPacket.wIndex, wanted);
        std::vector<UCHAR> data(wanted + 1);
        DeviceModel::ControlOutcome outcome;
        {
            std::lock_guard g(lock);
            if (!present_) return CompleteIrp(irp, core->options.deviceGoneStatus);
            outcome = model->Control(s, data.data());
        }
        if (outcome.stall) return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
        std::memcpy(r->Data, data.data(), outcome.length);
        return CompleteIrp(irp, STATUS_SUCCESS, fixed + outcome.length);
    }
    case IOCTL_USB_HUB_CYCLE_PORT: {
        if (buffer == nullptr || outLength < sizeof(USB_CYCLE_PORT_PARAMS)) return CompleteIrp(irp, STATUS_BUFFER_TOO_SMALL);
        auto *p = reinterpret_cast<PUSB_CYCLE_PORT_PARAMS>(buffer);
        if (!ownPort(p->ConnectionIndex)) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
        CycleDevice(shared_from_this());
        p->StatusReturned = USBD_STATUS_SUCCESS;
        return CompleteIrp(irp, STATUS_SUCCESS, sizeof(USB_CYCLE_PORT_PARAMS));
    }
    default: return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
    }
}

} // namespace vorn::usb::detail
