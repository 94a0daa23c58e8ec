// The internal and hub control codes a device's PDO answers, and the idle
// request's life.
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
#include <algorithm>
#include <cstring>

#include "usbhost/host_internal.hpp"
#include "usbhost/usbd_status.hpp"
#include "wdm/system_worker.hpp"

namespace vorn::usb::detail {

namespace {

VOID CancelIdle(PDEVICE_OBJECT, PIRP irp)
{
    std::shared_ptr<AttachedDevice> device =
        static_cast<AttachedDevice *>(irp->Tail.Overlay.DriverContext[0])->shared_from_this();
    const auto submission = reinterpret_cast<uint64_t>(irp->Tail.Overlay.DriverContext[1]);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    device->CancelIrp(irp, submission);
}

void CancelBarrier()
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
}

} // namespace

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

// ---------------------------------------------------------------- idle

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

} // namespace vorn::usb::detail
