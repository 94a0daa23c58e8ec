// The URBs a device's PDO serves: SubmitUrb's dispatch, the selection of a
// configuration or an interface, and the decoding of bulk, interrupt and
// control transfers and pipe requests into transfers for the engine
// (transfer_engine.cpp).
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
#include <usbdi.h>
#include <usbdlib.h>

#include <algorithm>
#include <cstring>

#include "usbhost/host_internal.hpp"
#include "usbhost/urb_functions.hpp"
#include "usbhost/usbd_status.hpp"

namespace vorn::usb::detail {

namespace {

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
    // The handlers below rely on Hdr.Length covering the function's fixed
    // record.
    const UrbFunctionInfo &info = UrbFunction(urb->UrbHeader.Function);
    if (urb->UrbHeader.Length < info.minLength) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    switch (info.route) {
    case UrbRoute::SelectConfiguration: return SelectConfiguration(irp, urb);
    case UrbRoute::SelectInterface: return SelectInterface(irp, urb);
    case UrbRoute::BulkOrInterrupt: return BulkOrInterrupt(irp, urb);
    case UrbRoute::PipeRequest: return PipeRequest(irp, urb);
    case UrbRoute::FrameNumber:
        urb->UrbGetCurrentFrameNumber.FrameNumber = core->FrameNumber();
        return CompleteNow(irp, urb, USBD_STATUS_SUCCESS);
    case UrbRoute::Control: return ControlRequest(irp, urb);
    case UrbRoute::NotSupported: return CompleteNow(irp, urb, USBD_STATUS_NOT_SUPPORTED);
    case UrbRoute::Unknown: break;
    }
    return CompleteNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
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
    WriteUrbResult(urb, status, 0);
    return CompleteIrp(irp, NtStatusFromUsbd(status, core->options.deviceGoneStatus));
}

NTSTATUS AttachedDevice::SelectInterface(PIRP irp, PURB urb)
{
    auto &si = urb->UrbSelectInterface;
    // Hdr.Length reaches the interface entry's pipes (SubmitUrb checked).
    const size_t fixed = offsetof(struct _URB_SELECT_INTERFACE, Interface);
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
    WriteUrbResult(urb, status, 0);
    return CompleteIrp(irp, NtStatusFromUsbd(status, core->options.deviceGoneStatus));
}

// ---------------------------------------------------------------- transfers

NTSTATUS AttachedDevice::BulkOrInterrupt(PIRP irp, PURB urb)
{
    auto &b = urb->UrbBulkOrInterruptTransfer;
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
    // Hdr.Length covers the function's record (SubmitUrb checked it).
    const USHORT f = urb->UrbHeader.Function;
    const UrbFunctionInfo &info = UrbFunction(f);
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    ULONG length = 0;
    bool in = false;
    Ticks timeout = 0;
    switch (info.form) {
    case ControlForm::Descriptor: {
        auto &r = urb->UrbControlDescriptorRequest;
        in = (info.requestType & 0x80) != 0;
        length = std::min<ULONG>(r.TransferBufferLength, 0xFFFF);
        setup = Setup(info.requestType, info.request, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(r.DescriptorType, r.Index),
                      r.LanguageId, static_cast<USHORT>(length));
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    case ControlForm::Status: {
        auto &r = urb->UrbControlGetStatusRequest;
        if (r.TransferBufferLength < 2) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        in = true;
        length = 2;
        setup = Setup(info.requestType, info.request, 0, r.Index, 2);
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    case ControlForm::Feature: {
        auto &r = urb->UrbControlFeatureRequest;
        setup = Setup(info.requestType, info.request, r.FeatureSelector, r.Index, 0);
        break;
    }
    case ControlForm::VendorOrClass: {
        auto &r = urb->UrbControlVendorClassRequest;
        in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        length = std::min<ULONG>(r.TransferBufferLength, 0xFFFF);
        setup = Setup(static_cast<UCHAR>((in ? 0x80 : 0x00) | info.requestType | (r.RequestTypeReservedBits & 0x1C)),
                      r.Request, r.Value, r.Index, static_cast<USHORT>(length));
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    case ControlForm::Transfer: {
        bool ex = f == URB_FUNCTION_CONTROL_TRANSFER_EX;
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
    case ControlForm::Configuration: {
        auto &r = urb->UrbControlGetConfigurationRequest;
        if (r.TransferBufferLength < 1) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        in = true;
        length = 1;
        setup = Setup(info.requestType, info.request, 0, 0, 1);
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    case ControlForm::Interface: {
        auto &r = urb->UrbControlGetInterfaceRequest;
        if (r.TransferBufferLength < 1) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        in = true;
        length = 1;
        setup = Setup(info.requestType, info.request, 0, r.Interface, 1);
        buffer = r.TransferBuffer;
        mdl = r.TransferBufferMDL;
        break;
    }
    case ControlForm::None: return CompleteNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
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
    t->captureType = kCaptureControl;
    if (timeout) t->deadline = core->Now() + timeout;
    return Queue(t, *control_);
}

NTSTATUS AttachedDevice::PipeRequest(PIRP irp, PURB urb)
{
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
                WriteUrbResult(urb, abort->usbd, 0);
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
    WriteUrbResult(urb, status, 0);
    CaptureInfo(irp, urb, USBD_STATUS_PENDING, endpoint, false);
    CaptureInfo(irp, urb, status, endpoint, true);
    return CompleteIrp(irp, NtStatusFromUsbd(status, core->options.deviceGoneStatus));
}

} // namespace vorn::usb::detail
