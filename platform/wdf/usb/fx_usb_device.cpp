// WDFUSBDEVICE: creation (descriptors, interfaces, the bus interface's
// answers), configuration selection, strings, URBs to the device.
//
// Choices where the documentation is silent:
//   - The USB device's parent is its framework device. (The documentation
//     names the driver object; but the target is unusable once its device
//     is gone, and as the device's child it is deleted with it, its sent
//     I/O cancelled, like every other target of the device.) A ParentObject
//     in the attributes is refused with STATUS_INVALID_PARAMETER.
//   - Creation fails with the stack's status when a descriptor request
//     fails, and with STATUS_UNSUCCESSFUL when the device answers with less
//     than a device descriptor, or a configuration head shorter than 9
//     bytes or announcing a wTotalLength below 9. A framework device without
//     a device below it gets STATUS_INVALID_DEVICE_REQUEST.
//   - The configuration descriptor is kept as the device sent it: when the
//     device sends fewer bytes than its wTotalLength, the copy is padded
//     with zeros up to wTotalLength (so descriptor walks stay inside it) and
//     WdfUsbTargetDeviceRetrieveConfigDescriptor reports the bytes received.
//   - Interface objects: one per interface number found in the received
//     bytes (an interface descriptor of at least 9 bytes), in order of first
//     appearance; their endpoints are the endpoint descriptors of at least
//     7 bytes between one interface descriptor and the next. A malformed
//     descriptor (bLength below 2, or past the end) ends the walk.
//   - Traits: WDF_USB_DEVICE_TRAIT_SELF_POWERED and _REMOTE_WAKE_CAPABLE
//     from the configuration's bmAttributes (0x40, 0x20); _AT_HIGH_SPEED
//     from the USB bus interface's IsDeviceHighSpeed. UsbdVersionInformation
//     and HcdPortCapabilities come from its GetUSBDIVersion. When the stack
//     below answers no bus interface, creation still succeeds: no high-speed
//     trait, the platform's USBD version (USBD_GetUSBDIVersion) and no
//     capabilities.
//   - Selection keeps the earlier pipes and configuration handle when the
//     stack refuses it; after a success the earlier pipe objects are deleted
//     (their sent I/O cancelled) and interfaces the stack did not configure
//     have no pipes. Single-interface selection on a configuration with more
//     than one interface, pairs naming another device's interface or an
//     alternate setting it does not have, a URB that is not
//     SELECT_CONFIGURATION, and pipe attributes with a ParentObject are
//     STATUS_INVALID_PARAMETER.
//   - A configuration without interfaces is selected with a
//     SELECT_CONFIGURATION URB whose length covers no interface record.
//   - Strings: one GET_DESCRIPTOR request of 255 bytes. A reply shorter than
//     2 bytes, of another descriptor type, or whose bLength is below 2 or
//     beyond the reply is STATUS_DEVICE_DATA_ERROR. The character count is
//     (bLength - 2) / 2. WdfUsbTargetDeviceQueryString without a buffer
//     reports that count with STATUS_SUCCESS; into a smaller buffer it
//     copies what fits, reports the full count and returns
//     STATUS_BUFFER_OVERFLOW. WdfUsbTargetDeviceAllocAndQueryString's memory
//     (non-paged, the driver's default tag) is a child of the USB device
//     unless the attributes name a parent; an empty string gets a 2-byte
//     buffer holding a NUL and a count of 0.
//   - WdfUsbTargetDeviceResetPortSynchronously and CyclePortSynchronously
//     send IOCTL_INTERNAL_USB_RESET_PORT / IOCTL_INTERNAL_USB_CYCLE_PORT and
//     return the stack's status.
#include "wdf/usb/fx_usb.hpp"

#include <bugcodes.h>
#include <usbbusif.h>
#include <usbdlib.h>

#include <algorithm>
#include <cstring>

#include "wdf/fx_device.hpp"
#include "wdf/fx_memory.hpp"
#include "wdf/fx_pnp.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/irql.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

namespace {

// A USB string descriptor's bLength is one byte, so a 255-byte reply holds the longest descriptor
// a device can describe; that is (255 - 2) / 2 = 126 characters at most.
constexpr ULONG kStringReplyLength = MAXUCHAR;

// Views the start of the kept configuration copy as its 9-byte head; ReadDevice refuses a
// wTotalLength below 9, so config_ always holds at least a full head once creation has read it.
const USB_CONFIGURATION_DESCRIPTOR *ConfigHead(const std::vector<UCHAR> &config)
{
    return reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR *>(config.data());
}

} // namespace

// Any USBD type outside the four listed maps to WdfUsbPipeTypeInvalid, which BuildPipes then
// stores in the pipe's information unchanged.
WDF_USB_PIPE_TYPE PipeTypeFromUsbd(USBD_PIPE_TYPE type)
{
    switch (type) {
    case UsbdPipeTypeControl: return WdfUsbPipeTypeControl;
    case UsbdPipeTypeIsochronous: return WdfUsbPipeTypeIsochronous;
    case UsbdPipeTypeBulk: return WdfUsbPipeTypeBulk;
    case UsbdPipeTypeInterrupt: return WdfUsbPipeTypeInterrupt;
    }
    return WdfUsbPipeTypeInvalid;
}

// The target is built on the framework device's lower device; descriptors, traits and interfaces
// stay empty until ReadDevice and then CreateInterfaces fill them, in that order.
FxUsbDevice::FxUsbDevice(FxDevice *device, PDEVICE_OBJECT targetDevice)
    : FxIoTarget(device, targetDevice, FxType::UsbDevice)
{
}

FxUsbDevice::~FxUsbDevice() = default;

// Sends a caller-built URB synchronously through a request the send object supplies, with no send
// options and no fault injection. The URB must stay valid until Send returns. The first failing
// step's status is returned: building the send, preparing the USB format, or the stack's answer.
NTSTATUS FxUsbDevice::SendInternalUrb(PURB urb)
{
    FxSyncSend send(this, nullptr, nullptr, false, "WdfUsbTargetDevice");
    if (!NT_SUCCESS(send.status())) return send.status();
    NTSTATUS status;
    FxUsbRequestFormat *format = PrepareUsbFormat(send.api(), this, send.request(), &status);
    if (format == nullptr) return status;
    format->Begin(WdfUsbRequestTypeDeviceUrb, nullptr);
    format->urb = urb;
    CommitUsbFormat(send.request(), format);
    return send.Send();
}

// Reads in three requests: the device descriptor, then the 9-byte configuration head to learn
// wTotalLength, then the whole configuration into config_ sized to that total. It then fills
// information_ from the configuration's attributes and the bus interface.
NTSTATUS FxUsbDevice::ReadDevice()
{
    URB urb;
    // The lambda reuses one URB, zeroing it before each request. The byte count the stack reports
    // is clamped to the buffer's length, so a larger report never makes later checks read past the
    // buffer.
    auto getDescriptor = [&](UCHAR type, PVOID buffer, ULONG length, ULONG *received) {
        std::memset(&urb, 0, sizeof urb);
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer,
                                     nullptr, length, nullptr);
        NTSTATUS status = SendInternalUrb(&urb);
        *received = std::min(urb.UrbControlDescriptorRequest.TransferBufferLength, length);
        return status;
    };

    ULONG received;
    NTSTATUS status =
        getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, &deviceDescriptor_, sizeof deviceDescriptor_, &received);
    if (!NT_SUCCESS(status)) return status;
    if (received < sizeof deviceDescriptor_) return STATUS_UNSUCCESSFUL;

    USB_CONFIGURATION_DESCRIPTOR head{};
    status = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof head, &received);
    if (!NT_SUCCESS(status)) return status;
    USHORT total = head.wTotalLength;
    // A head received short cannot be trusted for wTotalLength or bmAttributes; a total below 9
    // would make config_ smaller than the head that ConfigHead reads.
    if (received < sizeof head || total < sizeof head) return STATUS_UNSUCCESSFUL;

    // Zero-filled before the read so bytes the device never sends read as zero. Example:
    // wTotalLength 32 and 25 bytes received gives a 32-byte config_ whose last 7 bytes are zero,
    // with configReceived_ 25.
    config_.assign(total, 0);
    status = getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config_.data(), total, &received);
    if (!NT_SUCCESS(status)) return status;
    // The full read is checked on its own, because it can come back shorter than the head even
    // when the head request did not.
    if (received < sizeof head) return STATUS_UNSUCCESSFUL;
    // received never exceeds total, a USHORT, so the narrowing keeps its value.
    configReceived_ = static_cast<USHORT>(received);

    // The INIT resets Traits to none, so only the bits set below appear.
    WDF_USB_DEVICE_INFORMATION_INIT(&information_);
    UCHAR attributes = ConfigHead(config_)->bmAttributes;
    if (attributes & USB_CONFIG_SELF_POWERED) information_.Traits |= WDF_USB_DEVICE_TRAIT_SELF_POWERED;
    if (attributes & USB_CONFIG_REMOTE_WAKEUP) information_.Traits |= WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE;

    // Zero-initialised so that any routine the stack leaves out stays null, and each one is tested
    // before it is called.
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    if (NT_SUCCESS(SendQueryInterface(targetDevice(), &USB_BUS_INTERFACE_USBDI_GUID, reinterpret_cast<PINTERFACE>(&bus),
                                      sizeof bus, USB_BUSIF_USBDI_VERSION_1, nullptr))) {
        if (bus.IsDeviceHighSpeed != nullptr && bus.IsDeviceHighSpeed(bus.BusContext))
            information_.Traits |= WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED;
        // Without GetUSBDIVersion only the USBD version is filled, and HcdPortCapabilities keeps
        // the value the INIT gave it.
        if (bus.GetUSBDIVersion != nullptr)
            bus.GetUSBDIVersion(bus.BusContext, &information_.UsbdVersionInformation,
                                &information_.HcdPortCapabilities);
        else
            USBD_GetUSBDIVersion(&information_.UsbdVersionInformation);
        // Releases the reference a successful interface query hands back; it is done last, once
        // the bus routines are no longer needed.
        if (bus.InterfaceDereference != nullptr) bus.InterfaceDereference(bus.BusContext);
    } else {
        USBD_GetUSBDIVersion(&information_.UsbdVersionInformation);
    }
    return STATUS_SUCCESS;
}

// Walks only the received bytes and groups interface descriptors by bInterfaceNumber, alternate
// settings included. Each setting keeps pointers into config_, so config_ must not be reassigned
// or resized after this runs.
NTSTATUS FxUsbDevice::CreateInterfaces()
{
    struct Found {
        UCHAR number;
        std::vector<FxUsbInterface::Setting> settings;
    };
    std::vector<Found> found;
    FxUsbInterface::Setting *current = nullptr;
    // Offsets, not pointers, until a whole descriptor is known to be inside.
    for (size_t at = std::max<size_t>(config_[0], sizeof(USB_CONFIGURATION_DESCRIPTOR)); at + 2 <= configReceived_;) {
        const UCHAR *p = config_.data() + at;
        UCHAR length = p[0];
        // A descriptor that would end past the received bytes stops the walk, so the zero padding
        // beyond configReceived_ is never read as descriptors.
        if (length < 2 || length > configReceived_ - at) break;
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto *d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR *>(p);
            // A second descriptor with a number already seen is another alternate setting of that
            // interface and is appended to its settings rather than becoming a new interface.
            auto it = std::find_if(found.begin(), found.end(), [&](const Found &f) { return f.number == d->bInterfaceNumber; });
            if (it == found.end()) it = found.insert(found.end(), Found{d->bInterfaceNumber, {}});
            it->settings.push_back({d, {}});
            // Endpoints attach to the most recent interface descriptor; current is null until the
            // first one, so endpoint descriptors before any interface are ignored.
            current = &it->settings.back();
        } else if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                   current != nullptr) {
            // Endpoint descriptors shorter than 7 bytes are skipped, as are descriptors of every
            // other type.
            current->endpoints.push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR *>(p));
        }
        at += length;
    }
    // Each interface is initialised with the USB device as its parent; interfaces added before a
    // failure stay in interfaces_, and the creator then deletes the USB device.
    for (Found &f : found) {
        auto *iface = new FxUsbInterface(this, f.number, std::move(f.settings));
        NTSTATUS status = iface->Initialize(nullptr, this);
        if (!NT_SUCCESS(status)) return status;
        interfaces_.push_back(iface);
    }
    return STATUS_SUCCESS;
}

// Reports configReceived_, not wTotalLength, so the padding is never handed out. Example: 25 bytes
// received and a caller length of 16 sets the length to 25 and returns STATUS_BUFFER_TOO_SMALL; a
// null buffer does the same whatever the length.
NTSTATUS FxUsbDevice::RetrieveConfigDescriptor(PVOID buffer, PUSHORT length) const
{
    USHORT needed = configReceived_;
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, config_.data(), needed);
    *length = needed;
    return STATUS_SUCCESS;
}

// Builds the string request in the format's own URB with the reply on this stack frame; the send
// is synchronous, so the reply is complete and still in scope when it is checked. Index and
// language are also recorded in the format's parameters.
NTSTATUS FxUsbDevice::ReadString(FxSyncSend &send, UCHAR index, USHORT langId, std::vector<WCHAR> *chars)
{
    UCHAR reply[kStringReplyLength] = {};
    NTSTATUS status;
    FxUsbRequestFormat *format = PrepareUsbFormat(send.api(), this, send.request(), &status);
    if (format == nullptr) return status;
    format->Begin(WdfUsbRequestTypeDeviceString, nullptr);
    UsbBuildGetDescriptorRequest(&format->own(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_STRING_DESCRIPTOR_TYPE, index, langId, reply, nullptr, sizeof reply, nullptr);
    format->usb.Parameters.DeviceString.LangID = langId;
    format->usb.Parameters.DeviceString.StringIndex = index;
    CommitUsbFormat(send.request(), format);
    status = send.Send();
    if (!NT_SUCCESS(status)) return status;
    // The reported length is clamped to the reply buffer before the checks, so reply[0] is never
    // trusted beyond what arrived.
    ULONG received = std::min<ULONG>(format->own().UrbControlDescriptorRequest.TransferBufferLength, sizeof reply);
    // Example: a reply of 10 bytes with bLength 10 and type 3 passes and gives (10 - 2) / 2 = 4
    // characters; an odd bLength of 9 gives 3, dropping the trailing byte.
    if (received < 2 || reply[1] != USB_STRING_DESCRIPTOR_TYPE || reply[0] < 2 || reply[0] > received)
        return STATUS_DEVICE_DATA_ERROR;
    // RequiredSize holds bLength in bytes, the 2-byte header included.
    format->usb.Parameters.DeviceString.RequiredSize = reply[0];
    chars->resize((reply[0] - 2) / 2);
    // An empty string (the descriptor's header alone) copies nothing; its
    // data() may be null, which memcpy must not get.
    if (!chars->empty()) std::memcpy(chars->data(), reply + 2, chars->size() * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

USBD_CONFIGURATION_HANDLE FxUsbDevice::configurationHandle()
{
    // Read under configLock_ because SendSelection replaces the handle under the same lock,
    // possibly on another thread.
    std::lock_guard g(configLock_);
    return configurationHandle_;
}

// Linear search over the interfaces CreateInterfaces made; the first with the number wins, and
// null means the configuration has no such interface.
FxUsbInterface *FxUsbDevice::InterfaceByNumber(UCHAR number) const
{
    for (FxUsbInterface *i : interfaces_)
        if (i->number() == number) return i;
    return nullptr;
}

// Turns one interface record the stack filled into pipe objects parented to the interface. The
// setting index is the position, among the interface's settings, of the alternate setting the
// stack reported; one the interface lacks maps to index 0. On failure the pipes already built stay
// in *pipes for the caller to delete.
NTSTATUS FxUsbDevice::BuildPipes(const USBD_INTERFACE_INFORMATION &info, FxUsbInterface *iface,
                                 const WDF_OBJECT_ATTRIBUTES *pipeAttributes, std::vector<FxUsbPipe *> *pipes,
                                 UCHAR *setting)
{
    int index = iface->SettingIndexOf(info.AlternateSetting);
    *setting = static_cast<UCHAR>(index < 0 ? 0 : index);
    for (ULONG i = 0; i < info.NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION &p = info.Pipes[i];
        WDF_USB_PIPE_INFORMATION w;
        WDF_USB_PIPE_INFORMATION_INIT(&w);
        w.MaximumPacketSize = p.MaximumPacketSize;
        w.EndpointAddress = p.EndpointAddress;
        w.Interval = p.Interval;
        w.SettingIndex = *setting;
        w.PipeType = PipeTypeFromUsbd(p.PipeType);
        w.MaximumTransferSize = p.MaximumTransferSize;
        auto *pipe = new FxUsbPipe(iface, w, p.PipeHandle);
        NTSTATUS status = pipe->Initialize(pipeAttributes, iface);
        if (!NT_SUCCESS(status)) return status;
        pipes->push_back(pipe);
    }
    return STATUS_SUCCESS;
}

// Sends the selection first, so a refusal leaves every interface, pipe and handle as it was. On
// success it builds the new pipes outside the lock, swaps them in under configLock_, and deletes
// the old pipes after the lock is released.
NTSTATUS FxUsbDevice::SendSelection(PURB urb, const WDF_OBJECT_ATTRIBUTES *pipeAttributes, bool wholeConfiguration,
                                    FxUsbInterface *only, std::vector<FxUsbInterface *> *configured)
{
    NTSTATUS status = SendInternalUrb(urb);
    if (!NT_SUCCESS(status)) return status;

    struct Selected {
        FxUsbInterface *iface;
        USBD_INTERFACE_HANDLE handle;
        UCHAR setting;
        std::vector<FxUsbPipe *> pipes;
    };
    std::vector<Selected> selected;
    // A whole-configuration URB with no configuration descriptor is a deconfiguration: there are
    // no records to walk, every interface ends with no pipes and no handle, and the configuration
    // handle becomes null.
    bool deconfigured = wholeConfiguration && urb->UrbSelectConfiguration.ConfigurationDescriptor == nullptr;
    if (!deconfigured) {
        // The stack filled in the interface records: walk them within the
        // URB's length, each within its own.
        auto *base = reinterpret_cast<UCHAR *>(urb);
        auto *p = reinterpret_cast<UCHAR *>(wholeConfiguration ? &urb->UrbSelectConfiguration.Interface
                                                               : &urb->UrbSelectInterface.Interface);
        const UCHAR *end = base + urb->UrbHeader.Length;
        constexpr size_t kHead = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
        // Each record must have room for its head before it is read, a Length between that head
        // and the URB's end, and enough length for the pipes it claims; the first record failing
        // any test ends the walk.
        while (end - p >= static_cast<ptrdiff_t>(kHead)) {
            auto *info = reinterpret_cast<USBD_INTERFACE_INFORMATION *>(p);
            if (info->Length < kHead || info->Length > end - p ||
                info->NumberOfPipes > (info->Length - kHead) / sizeof(USBD_PIPE_INFORMATION))
                break;
            FxUsbInterface *iface = InterfaceByNumber(info->InterfaceNumber);
            // Records for numbers the configuration lacks are skipped, and a single-interface
            // selection ignores every interface but its target.
            if (iface != nullptr && (only == nullptr || iface == only)) {
                Selected s{iface, info->InterfaceHandle, 0, {}};
                status = BuildPipes(*info, iface, pipeAttributes, &s.pipes, &s.setting);
                // Kept even when building failed, so the pipes it already made are deleted with
                // the rest below.
                selected.push_back(std::move(s));
                if (!NT_SUCCESS(status)) break;
            }
            p += info->Length;
        }
        // When pipe building fails, only the new pipes are deleted; the interfaces keep their
        // earlier pipes and handles, and the status is returned.
        if (!NT_SUCCESS(status)) {
            for (Selected &s : selected)
                for (FxUsbPipe *pipe : s.pipes) pipe->Delete();
            return status;
        }
    }

    std::vector<FxUsbPipe *> old;
    {
        std::lock_guard g(configLock_);
        for (FxUsbInterface *i : interfaces_) {
            // A whole-configuration selection clears every interface, so those absent from the
            // stack's records end with no pipes; a setting selection clears only its target.
            if (!wholeConfiguration && i != only) continue;
            old.insert(old.end(), i->pipes.begin(), i->pipes.end());
            i->pipes.clear();
            i->handle = nullptr;
            i->configuredSetting = 0;
        }
        for (Selected &s : selected) {
            s.iface->pipes = std::move(s.pipes);
            s.iface->handle = s.handle;
            s.iface->configuredSetting = s.setting;
            if (configured != nullptr) configured->push_back(s.iface);
        }
        // The configuration handle changes only on a whole-configuration selection; selecting a
        // setting keeps it.
        if (wholeConfiguration)
            configurationHandle_ = deconfigured ? nullptr : urb->UrbSelectConfiguration.ConfigurationHandle;
    }
    // Deleted after the lock is released, so that deleting a pipe never runs while configLock_ is
    // held.
    for (FxUsbPipe *pipe : old) pipe->Delete(); // cancels what is still sent to it
    return STATUS_SUCCESS;
}

// Turns each selection type into a list of interface descriptors and sends one
// SELECT_CONFIGURATION URB built from them; the deconfigure and caller-URB types go straight to
// SendSelection. Only the single-interface, multi-interface and pairs types write results back
// into params.
NTSTATUS FxUsbDevice::SelectConfig(const char *api, const WDF_OBJECT_ATTRIBUTES *pipeAttributes,
                                   WDF_USB_DEVICE_SELECT_CONFIG_PARAMS *params)
{
    PUSB_CONFIGURATION_DESCRIPTOR config =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
    std::vector<PUSB_INTERFACE_DESCRIPTOR> chosen;
    auto settingZero = [](FxUsbInterface *i) {
        return const_cast<PUSB_INTERFACE_DESCRIPTOR>(i->settings()[0].descriptor);
    };

    switch (params->Type) {
    case WdfUsbTargetDeviceSelectConfigTypeDeconfig: {
        // Zero-initialised, so ConfigurationDescriptor is null, which SendSelection takes as
        // deconfiguration.
        struct _URB_SELECT_CONFIGURATION urb {};
        urb.Hdr.Length = sizeof urb;
        urb.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        return SendSelection(reinterpret_cast<PURB>(&urb), pipeAttributes, true, nullptr, nullptr);
    }
    case WdfUsbTargetDeviceSelectConfigTypeUrb: {
        PURB urb = params->Types.Urb.Urb;
        if (urb == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Urb.Urb is NULL");
        if (urb->UrbHeader.Function != URB_FUNCTION_SELECT_CONFIGURATION)
            return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Urb.Urb has function 0x%X, not SELECT_CONFIGURATION",
                          urb->UrbHeader.Function);
        // The caller's URB is sent as it stands, and no configured list is collected, so nothing
        // is written back into params.
        return SendSelection(urb, pipeAttributes, true, nullptr, nullptr);
    }
    // The interface count must be exactly one; zero interfaces is refused here as well.
    case WdfUsbTargetDeviceSelectConfigTypeSingleInterface:
        if (interfaces_.size() != 1)
            return Reject(api, STATUS_INVALID_PARAMETER, "Params->Type is single-interface on a device with %zu interfaces",
                          interfaces_.size());
        // settingZero picks the first setting found for the interface in the descriptor, whatever
        // its bAlternateSetting value.
        chosen.push_back(settingZero(interfaces_[0]));
        break;
    case WdfUsbTargetDeviceSelectConfigTypeMultiInterface:
        // On a configuration with no interfaces the list stays empty and the request below is
        // built without interface records.
        for (FxUsbInterface *i : interfaces_) chosen.push_back(settingZero(i));
        break;
    case WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs: {
        auto &m = params->Types.MultiInterface;
        if (m.Pairs == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.MultiInterface.Pairs is NULL");
        if (m.NumberInterfaces == 0) return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.MultiInterface.NumberInterfaces is 0");
        for (UCHAR n = 0; n < m.NumberInterfaces; ++n) {
            auto *i = Check<FxUsbInterface>(m.Pairs[n].UsbInterface, FxType::UsbInterface, api);
            if (i->usbDevice() != this)
                return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.MultiInterface.Pairs[%u].UsbInterface is another device's", n);
            // SettingIndex is a position in the interface's settings list, not a bAlternateSetting
            // value.
            if (m.Pairs[n].SettingIndex >= i->settings().size())
                return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.MultiInterface.Pairs[%u].SettingIndex %u is past the interface's %zu settings",
                              n, m.Pairs[n].SettingIndex, i->settings().size());
            chosen.push_back(const_cast<PUSB_INTERFACE_DESCRIPTOR>(i->settings()[m.Pairs[n].SettingIndex].descriptor));
        }
        break;
    }
    case WdfUsbTargetDeviceSelectConfigTypeInterfacesDescriptor: {
        auto &d = params->Types.Descriptor;
        if (d.InterfaceDescriptors == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Descriptor.InterfaceDescriptors is NULL");
        if (d.NumInterfaceDescriptors == 0) return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Descriptor.NumInterfaceDescriptors is 0");
        // A caller-supplied configuration descriptor replaces the kept copy; the interface
        // descriptors are the caller's own and are not matched against it here.
        if (d.ConfigurationDescriptor != nullptr) config = d.ConfigurationDescriptor;
        for (ULONG n = 0; n < d.NumInterfaceDescriptors; ++n) {
            if (d.InterfaceDescriptors[n] == nullptr)
                return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Descriptor.InterfaceDescriptors[%u] is NULL", n);
            chosen.push_back(d.InterfaceDescriptors[n]);
        }
        break;
    }
    default:
        return Reject(api, STATUS_INVALID_PARAMETER, "Params->Type %d is not a selection type", static_cast<int>(params->Type));
    }

    std::vector<FxUsbInterface *> configured;
    NTSTATUS status;
    if (chosen.empty()) {
        // No interface at all: the request's length covers none.
        struct _URB_SELECT_CONFIGURATION urb {};
        // With no interfaces the header length stops where the first interface record would begin.
        urb.Hdr.Length = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        urb.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        urb.ConfigurationDescriptor = config;
        status = SendSelection(reinterpret_cast<PURB>(&urb), pipeAttributes, true, nullptr, &configured);
    } else {
        // One entry more than chosen, left zeroed, so the list ends in an entry with a null
        // InterfaceDescriptor, which USBD_CreateConfigurationRequestEx needs as its terminator.
        std::vector<USBD_INTERFACE_LIST_ENTRY> list(chosen.size() + 1);
        for (size_t n = 0; n < chosen.size(); ++n) list[n].InterfaceDescriptor = chosen[n];
        PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
        if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        status = SendSelection(urb, pipeAttributes, true, nullptr, &configured);
        // The URB came from USBD_CreateConfigurationRequestEx and is freed once SendSelection
        // returns, whether it succeeded or not.
        ExFreePool(urb);
    }
    if (!NT_SUCCESS(status)) return status;

    if (params->Type == WdfUsbTargetDeviceSelectConfigTypeSingleInterface) {
        FxUsbInterface *i = configured.empty() ? nullptr : configured[0];
        // Read under configLock_ because another selection may be replacing the interface's pipes
        // at the same time.
        std::lock_guard g(configLock_);
        params->Types.SingleInterface.ConfiguredUsbInterface = i ? i->handleAs<WDFUSBINTERFACE>() : nullptr;
        params->Types.SingleInterface.NumberConfiguredPipes = i ? static_cast<UCHAR>(i->pipes.size()) : 0;
    } else if (params->Type == WdfUsbTargetDeviceSelectConfigTypeMultiInterface ||
               params->Type == WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs) {
        // The count is the number of records SendSelection matched to interfaces, narrowed to a
        // UCHAR.
        params->Types.MultiInterface.NumberOfConfiguredInterfaces = static_cast<UCHAR>(configured.size());
    }
    return STATUS_SUCCESS;
}

// Selects an alternate setting on one interface of the current configuration. The URB type and the
// descriptor type take the interface from the interface number they carry instead of from iface;
// only the setting-index type uses iface.
NTSTATUS FxUsbDevice::SelectSetting(const char *api, FxUsbInterface *iface, const WDF_OBJECT_ATTRIBUTES *pipeAttributes,
                                    const WDF_USB_INTERFACE_SELECT_SETTING_PARAMS *params)
{
    USBD_CONFIGURATION_HANDLE handle = configurationHandle();
    // A SELECT_INTERFACE needs the configuration handle from a whole-configuration selection, so
    // without one nothing is sent.
    if (handle == nullptr)
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "UsbInterface's device has no configuration selected");

    if (params->Type == WdfUsbInterfaceSelectSettingTypeUrb) {
        PURB urb = params->Types.Urb.Urb;
        if (urb == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Urb.Urb is NULL");
        if (urb->UrbHeader.Function != URB_FUNCTION_SELECT_INTERFACE)
            return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Urb.Urb has function 0x%X, not SELECT_INTERFACE",
                          urb->UrbHeader.Function);
        FxUsbInterface *target = InterfaceByNumber(urb->UrbSelectInterface.Interface.InterfaceNumber);
        if (target == nullptr)
            return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Urb.Urb names interface %u, which the configuration lacks",
                          urb->UrbSelectInterface.Interface.InterfaceNumber);
        return SendSelection(urb, pipeAttributes, false, target, nullptr);
    }

    const USB_INTERFACE_DESCRIPTOR *d = nullptr;
    if (params->Type == WdfUsbInterfaceSelectSettingTypeSetting) {
        if (params->Types.Interface.SettingIndex >= iface->settings().size())
            return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Interface.SettingIndex %u is past the interface's %zu settings",
                          params->Types.Interface.SettingIndex, iface->settings().size());
        d = iface->settings()[params->Types.Interface.SettingIndex].descriptor;
    } else if (params->Type == WdfUsbInterfaceSelectSettingTypeDescriptor) {
        d = params->Types.Descriptor.InterfaceDescriptor;
        if (d == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Descriptor.InterfaceDescriptor is NULL");
        iface = InterfaceByNumber(d->bInterfaceNumber);
        if (iface == nullptr)
            return Reject(api, STATUS_INVALID_PARAMETER, "Params->Types.Descriptor.InterfaceDescriptor names interface %u, which the configuration lacks",
                          d->bInterfaceNumber);
    } else {
        return Reject(api, STATUS_INVALID_PARAMETER, "Params->Type %d is not a selection type", static_cast<int>(params->Type));
    }

    // The URB is sized for the chosen setting's endpoint count, and the backing block is never
    // smaller than a SELECT_INTERFACE request; the interface record's length and pipe count are
    // set to match, and each pipe asks for the default maximum transfer size.
    ULONG pipes = d->bNumEndpoints;
    size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
    std::vector<UCHAR> block(std::max(size, sizeof(struct _URB_SELECT_INTERFACE)), 0);
    auto *urb = reinterpret_cast<PURB>(block.data());
    UsbBuildSelectInterfaceRequest(urb, size, handle, d->bInterfaceNumber, d->bAlternateSetting);
    urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
    urb->UrbSelectInterface.Interface.NumberOfPipes = pipes;
    for (ULONG n = 0; n < pipes; ++n)
        urb->UrbSelectInterface.Interface.Pipes[n].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    // The pipes the stack returns for this interface replace its current ones; the configuration
    // handle is kept.
    return SendSelection(urb, pipeAttributes, false, iface, nullptr);
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

namespace {

FxUsbDevice *UsbDev(WDFUSBDEVICE handle, const char *api)
{
    return Check<FxUsbDevice>(handle, FxType::UsbDevice, api);
}

// The framework chooses the parent of the objects it creates.
bool NamesParent(const WDF_OBJECT_ATTRIBUTES *attributes)
{
    return attributes != nullptr && attributes->ParentObject != nullptr;
}

// A request to the USB device that carries an internal control code without
// a URB (port reset and cycle).
NTSTATUS SendPortRequest(FxUsbDevice *device, ULONG code, bool injectFailure, const char *api)
{
    FxSyncSend send(device, nullptr, nullptr, injectFailure, api);
    if (!NT_SUCCESS(send.status())) return send.status();
    FxRequest *r = send.request();
    // Clears whatever special format the request held so the hand-built stack location below is
    // what gets sent.
    r->ClearSpecialFormat();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp());
    std::memset(next, 0, sizeof(*next));
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    r->formatted = true;
    return send.Send();
}

} // namespace

// Validates, reads the descriptors, parents the target to the framework device, then builds the
// interfaces; the handle is returned only once all of these succeed. *UsbDevice is cleared early,
// so every failure after that check leaves it null.
NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE *UsbDevice)
{
    verifier::RequirePassive(__func__);
    FxDevice *device = Check<FxDevice>(Device, FxType::Device, __func__);
    if (UsbDevice == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "UsbDevice is NULL");
    *UsbDevice = nullptr;
    if (NamesParent(Attributes)) return Reject(__func__, STATUS_INVALID_PARAMETER, "Attributes->ParentObject is set");
    if (device->lowerDevice() == nullptr)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Device has no device below it");
    if (VORN_INJECT_FAULT("WdfUsbTargetDeviceCreate")) return STATUS_INSUFFICIENT_RESOURCES;

    auto *usb = new FxUsbDevice(device, device->lowerDevice());
    NTSTATUS status = usb->ReadDevice();
    if (!NT_SUCCESS(status)) {
        // Never published (no handle, no parent), but ReadDevice's requests
        // went through it: a completion may still be leaving the target on
        // the stack's completion thread after it woke this one. Wait for
        // those before freeing it.
        usb->MarkDeleted();
        delete usb;
        return status;
    }
    // From here the object belongs to the framework device as its child.
    status = usb->Initialize(Attributes, device, __func__);
    if (!NT_SUCCESS(status)) return status;
    status = usb->CreateInterfaces();
    if (!NT_SUCCESS(status)) {
        // Deleted through the object's own Delete rather than delete, since it is now initialised
        // with a parent.
        usb->Delete();
        return status;
    }
    *UsbDevice = usb->handleAs<WDFUSBDEVICE>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE UsbDevice, PWDF_USB_DEVICE_INFORMATION Information)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    if (Information == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Information is NULL");
    // The size must match exactly; the record copied is the one ReadDevice filled at creation and
    // never changes afterwards.
    if (Information->Size != sizeof(WDF_USB_DEVICE_INFORMATION))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Information->Size %u is not %zu", Information->Size,
                      sizeof(WDF_USB_DEVICE_INFORMATION));
    *Information = usb->information();
    return STATUS_SUCCESS;
}

VOID WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice, PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    if (UsbDeviceDescriptor == nullptr) Violation("WdfUsbTargetDeviceGetDeviceDescriptor with a NULL record", UsbDevice);
    *UsbDeviceDescriptor = usb->deviceDescriptor();
}

NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                    PUSHORT ConfigDescriptorLength)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    if (ConfigDescriptorLength == nullptr)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "ConfigDescriptorLength is NULL");
    return usb->RetrieveConfigDescriptor(ConfigDescriptor, ConfigDescriptorLength);
}

// A caller's request carries the string query; fault injection is tried only when the request is
// the framework's own. The caller's count is read as the buffer's room before being overwritten.
// Example: room 4 and a 10-character string copies 4, reports 10 and returns
// STATUS_BUFFER_OVERFLOW.
NTSTATUS WdfUsbTargetDeviceQueryString(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions, PUSHORT String,
                                       PUSHORT NumCharacters, UCHAR StringIndex, USHORT LangID)
{
    verifier::RequirePassive(__func__);
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    if (NumCharacters == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "NumCharacters is NULL");
    bool inject = Request == nullptr && VORN_INJECT_FAULT("WdfUsbTargetDeviceQueryString");
    FxSyncSend send(usb, Request, RequestOptions, inject, __func__);
    if (!NT_SUCCESS(send.status())) return send.status();
    std::vector<WCHAR> chars;
    NTSTATUS status = usb->ReadString(send, StringIndex, LangID, &chars);
    if (!NT_SUCCESS(status)) return status;
    USHORT room = *NumCharacters;
    *NumCharacters = static_cast<USHORT>(chars.size());
    // Without a buffer only the count is reported and room is ignored.
    if (String == nullptr) return STATUS_SUCCESS;
    const size_t copied = std::min<size_t>(room, chars.size());
    if (copied != 0) std::memcpy(String, chars.data(), copied * sizeof(WCHAR));
    return room < chars.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Reads one string into new memory holding exactly its characters; a non-empty string gets no
// trailing NUL, so 5 characters make 10 bytes. Both outputs are cleared before any check, so every
// failure leaves them empty.
NTSTATUS WdfUsbTargetDeviceAllocAndQueryString(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES StringMemoryAttributes,
                                               WDFMEMORY *StringMemory, PUSHORT NumCharacters, UCHAR StringIndex,
                                               USHORT LangID)
{
    verifier::RequirePassive(__func__);
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    if (StringMemory == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "StringMemory is NULL");
    *StringMemory = nullptr;
    if (NumCharacters != nullptr) *NumCharacters = 0;
    if (StringMemoryAttributes != nullptr && StringMemoryAttributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "StringMemoryAttributes->Size %u is not %zu",
                      StringMemoryAttributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES));
    bool inject = VORN_INJECT_FAULT("WdfUsbTargetDeviceAllocAndQueryString");
    FxSyncSend send(usb, nullptr, nullptr, inject, __func__);
    if (!NT_SUCCESS(send.status())) return send.status();
    std::vector<WCHAR> chars;
    NTSTATUS status = usb->ReadString(send, StringIndex, LangID, &chars);
    if (!NT_SUCCESS(status)) return status;

    WDF_OBJECT_ATTRIBUTES attributes;
    if (StringMemoryAttributes != nullptr)
        attributes = *StringMemoryAttributes;
    else
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // With no parent named, the memory is deleted along with the USB device.
    if (attributes.ParentObject == nullptr) attributes.ParentObject = UsbDevice;
    // Sized for at least one character, so an empty string still gets memory that the memset below
    // leaves as a NUL.
    size_t bytes = std::max<size_t>(chars.size(), 1) * sizeof(WCHAR);
    WDFMEMORY memory;
    PVOID buffer;
    status = WdfMemoryCreate(&attributes, NonPagedPool, 0, bytes, &memory, &buffer);
    if (!NT_SUCCESS(status)) return status;
    std::memset(buffer, 0, bytes);
    if (!chars.empty()) std::memcpy(buffer, chars.data(), chars.size() * sizeof(WCHAR));
    *StringMemory = memory;
    if (NumCharacters != nullptr) *NumCharacters = static_cast<USHORT>(chars.size());
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params)
{
    verifier::RequirePassive(__func__);
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    if (Params == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Params is NULL");
    // A size mismatch here returns STATUS_INFO_LENGTH_MISMATCH, unlike the
    // STATUS_INVALID_PARAMETER of the other checks.
    if (Params->Size != sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS))
        return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "Params->Size %u is not %zu", Params->Size,
                      sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS));
    if (NamesParent(PipeAttributes))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "PipeAttributes->ParentObject is set");
    if (VORN_INJECT_FAULT("WdfUsbTargetDeviceSelectConfig")) return STATUS_INSUFFICIENT_RESOURCES;
    return usb->SelectConfig(__func__, PipeAttributes, Params);
}

UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return UsbDev(UsbDevice, __func__)->interfaceCount();
}

WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    // An interface index with no interface gives a null handle.
    FxUsbInterface *i = UsbDev(UsbDevice, __func__)->interfaceAt(InterfaceIndex);
    return i != nullptr ? i->handleAs<WDFUSBINTERFACE>() : nullptr;
}

USBD_CONFIGURATION_HANDLE WdfUsbTargetDeviceWdmGetConfigurationHandle(WDFUSBDEVICE UsbDevice)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return UsbDev(UsbDevice, __func__)->configurationHandle();
}

// The caller's URB is sent as it stands and must stay valid until the synchronous send returns.
NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                PWDF_REQUEST_SEND_OPTIONS RequestOptions, PURB Urb)
{
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    if (Urb == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Urb is NULL");
    bool inject = Request == nullptr && VORN_INJECT_FAULT("WdfUsbTargetDeviceSendUrbSynchronously");
    FxSyncSend send(usb, Request, RequestOptions, inject, __func__);
    if (!NT_SUCCESS(send.status())) return send.status();
    NTSTATUS status;
    FxUsbRequestFormat *format = PrepareUsbFormat(__func__, usb, send.request(), &status);
    if (format == nullptr) return status;
    format->Begin(WdfUsbRequestTypeDeviceUrb, nullptr);
    format->urb = Urb;
    CommitUsbFormat(send.request(), format);
    return send.Send();
}

// Formats the request to carry a URB at an offset inside caller memory and does not send it.
// Example: a 64-byte memory at offset 60 leaves 4 bytes, fewer than a URB header, so it is
// refused; offset 65 is refused as past the end.
NTSTATUS WdfUsbTargetDeviceFormatRequestForUrb(WDFUSBDEVICE UsbDevice, WDFREQUEST Request, WDFMEMORY UrbMemory,
                                               PWDFMEMORY_OFFSET UrbMemoryOffset)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, __func__);
    if (UrbMemory == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "UrbMemory is NULL");
    auto *memory = Check<FxMemory>(UrbMemory, FxType::Memory, __func__);
    size_t offset = UrbMemoryOffset != nullptr ? UrbMemoryOffset->BufferOffset : 0;
    if (offset > memory->size())
        return Reject(__func__, STATUS_INTEGER_OVERFLOW, "UrbMemoryOffset->BufferOffset %zu is past the %zu-byte UrbMemory",
                      offset, memory->size());
    if (memory->size() - offset < sizeof(struct _URB_HEADER))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "UrbMemory has %zu bytes from its offset, less than a URB header",
                      memory->size() - offset);
    // Fault injection is tried only when the request needs a new USB format, so reformatting an
    // already formatted request never fails this way.
    if (NeedsUsbFormat(r) && VORN_INJECT_FAULT("WdfUsbTargetDeviceFormatRequestForUrb"))
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status;
    FxUsbRequestFormat *format = PrepareUsbFormat(__func__, usb, r, &status);
    if (format == nullptr) return status;
    format->Begin(WdfUsbRequestTypeDeviceUrb, memory);
    // The URB pointer is taken inside the memory's buffer at the offset, and the memory handle is
    // recorded as the request's DeviceUrb buffer.
    format->urb = reinterpret_cast<PURB>(static_cast<UCHAR *>(memory->buffer()) + offset);
    format->usb.Parameters.DeviceUrb.Buffer = UrbMemory;
    CommitUsbFormat(r, format);
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE UsbDevice)
{
    verifier::RequirePassive(__func__);
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    bool inject = VORN_INJECT_FAULT("WdfUsbTargetDeviceResetPortSynchronously");
    // Both port calls share SendPortRequest and differ only in the control code.
    return SendPortRequest(usb, IOCTL_INTERNAL_USB_RESET_PORT, inject, __func__);
}

NTSTATUS WdfUsbTargetDeviceCyclePortSynchronously(WDFUSBDEVICE UsbDevice)
{
    verifier::RequirePassive(__func__);
    FxUsbDevice *usb = UsbDev(UsbDevice, __func__);
    bool inject = VORN_INJECT_FAULT("WdfUsbTargetDeviceCyclePortSynchronously");
    return SendPortRequest(usb, IOCTL_INTERNAL_USB_CYCLE_PORT, inject, __func__);
}

WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice)
{
    // The same object is returned as an I/O target handle, so the general I/O target calls operate
    // on it too.
    return UsbDev(UsbDevice, __func__)->handleAs<WDFIOTARGET>();
}
