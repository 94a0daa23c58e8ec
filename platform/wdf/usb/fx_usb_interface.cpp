// WDFUSBINTERFACE: one interface of the device's configuration, with all
// its alternate settings; its pipes once a configuration is selected.
//
// Choices where the documentation is silent:
//   - A setting index beyond the interface's settings leaves the caller's
//     interface descriptor zeroed (WdfUsbInterfaceGetDescriptor), the
//     endpoint count 0 and the endpoint information zeroed with its Size
//     kept (WdfUsbInterfaceGetEndpointInformation).
//   - WdfUsbInterfaceSelectSetting before any configuration was selected is
//     STATUS_INVALID_DEVICE_REQUEST; an index, descriptor or URB naming no
//     setting of this device is STATUS_INVALID_PARAMETER, as are pipe
//     attributes with a ParentObject.
#include "wdf/usb/fx_usb.hpp"
#include "wdf/fx_reject.hpp"

#include <cstring>

#include "wdm/verifier.hpp"

namespace vorn::wdf {

// Moves the settings vector into the object. The interface keeps the device pointer so that it can
// later reach the device's configuration lock and setting selection.
FxUsbInterface::FxUsbInterface(FxUsbDevice *device, UCHAR number, std::vector<Setting> settings)
    : FxObject(FxType::UsbInterface), device_(device), number_(number), settings_(std::move(settings))
{
}

// Searches by the descriptor's bAlternateSetting and returns the position in settings_, not the
// alternate value. For example, with settings whose alternate values are 0 and 2, looking up 2
// gives 1 and looking up 1 gives -1. If two settings share a value, the first one wins.
int FxUsbInterface::SettingIndexOf(UCHAR alternateSetting) const
{
    for (size_t i = 0; i < settings_.size(); ++i)
        if (settings_[i].descriptor->bAlternateSetting == alternateSetting) return static_cast<int>(i);
    return -1;
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

namespace {

FxUsbInterface *Iface(WDFUSBINTERFACE handle, const char *api)
{
    // Checks that the handle is a USB interface object, passing the API name so a failure report
    // names the caller.
    return Check<FxUsbInterface>(handle, FxType::UsbInterface, api);
}

// Callers must check endpointIndex against the setting's endpoints first, because the index is
// used here without a check. Fields not written here keep whatever the caller left in info.
void FillEndpoint(const FxUsbInterface::Setting &setting, UCHAR settingIndex, UCHAR endpointIndex,
                  PWDF_USB_PIPE_INFORMATION info)
{
    const USB_ENDPOINT_DESCRIPTOR *e = setting.endpoints[endpointIndex];
    info->MaximumPacketSize = e->wMaxPacketSize;
    info->EndpointAddress = e->bEndpointAddress;
    info->Interval = e->bInterval;
    info->SettingIndex = settingIndex;
    // Keeps only the transfer-type bits of bmAttributes. For example, 0x02 becomes USBD bulk,
    // which is then mapped to the framework's pipe type.
    info->PipeType = PipeTypeFromUsbd(static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK));
    info->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
}

} // namespace

BYTE WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterface)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Iface(UsbInterface, __func__)->number();
}

BYTE WdfUsbInterfaceGetNumSettings(WDFUSBINTERFACE UsbInterface)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return static_cast<BYTE>(Iface(UsbInterface, __func__)->settings().size());
}

BYTE WdfUsbInterfaceGetConfiguredSettingIndex(WDFUSBINTERFACE Interface)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbInterface *i = Iface(Interface, __func__);
    // The configured setting is read while holding the device's configuration lock, the same lock
    // that guards the pipe list further down.
    std::lock_guard g(i->usbDevice()->configLock());
    return i->configuredSetting;
}

VOID WdfUsbInterfaceGetDescriptor(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex,
                                  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbInterface *i = Iface(UsbInterface, __func__);
    if (InterfaceDescriptor == nullptr) Violation("WdfUsbInterfaceGetDescriptor with a NULL descriptor", UsbInterface);
    // An index at or past the number of settings gives a zeroed descriptor, not an error. For
    // example, with 2 settings, index 2 is zeroed.
    if (SettingIndex >= i->settings().size()) {
        std::memset(InterfaceDescriptor, 0, sizeof(*InterfaceDescriptor));
        return;
    }
    // Copies exactly one interface descriptor's worth of bytes from the stored descriptor.
    std::memcpy(InterfaceDescriptor, i->settings()[SettingIndex].descriptor, sizeof(*InterfaceDescriptor));
}

BYTE WdfUsbInterfaceGetNumEndpoints(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbInterface *i = Iface(UsbInterface, __func__);
    // An out-of-range setting reports no endpoints, which matches the zeroed descriptor above.
    if (SettingIndex >= i->settings().size()) return 0;
    return static_cast<BYTE>(i->settings()[SettingIndex].endpoints.size());
}

VOID WdfUsbInterfaceGetEndpointInformation(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex, UCHAR EndpointIndex,
                                           PWDF_USB_PIPE_INFORMATION EndpointInfo)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbInterface *i = Iface(UsbInterface, __func__);
    // Size must match exactly before anything in the caller's record is touched.
    if (EndpointInfo == nullptr || EndpointInfo->Size != sizeof(WDF_USB_PIPE_INFORMATION))
        Violation("WdfUsbInterfaceGetEndpointInformation with a WDF_USB_PIPE_INFORMATION not initialised (Size)",
                  UsbInterface);
    // Reinitialises the record before the range check, so an out-of-range index leaves no stale
    // caller data behind.
    WDF_USB_PIPE_INFORMATION_INIT(EndpointInfo);
    // Both indexes are checked here because FillEndpoint indexes without checking.
    if (SettingIndex >= i->settings().size() || EndpointIndex >= i->settings()[SettingIndex].endpoints.size()) return;
    FillEndpoint(i->settings()[SettingIndex], SettingIndex, EndpointIndex, EndpointInfo);
}

BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbInterface *i = Iface(UsbInterface, __func__);
    std::lock_guard g(i->usbDevice()->configLock());
    return static_cast<BYTE>(i->pipes.size());
}

WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                            PWDF_USB_PIPE_INFORMATION PipeInfo)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbInterface *i = Iface(UsbInterface, __func__);
    // A NULL PipeInfo is allowed. A record of the wrong size makes the call return NULL without
    // writing to it.
    if (PipeInfo != nullptr && PipeInfo->Size != sizeof(WDF_USB_PIPE_INFORMATION)) return nullptr;
    // The lock is held across the range check, the lookup and the copy, so all three see the same
    // pipe list.
    std::lock_guard g(i->usbDevice()->configLock());
    if (PipeIndex >= i->pipes.size()) return nullptr;
    FxUsbPipe *pipe = i->pipes[PipeIndex];
    if (PipeInfo != nullptr) *PipeInfo = pipe->information();
    return pipe->handleAs<WDFUSBPIPE>();
}

NTSTATUS WdfUsbInterfaceSelectSetting(WDFUSBINTERFACE UsbInterface, PWDF_OBJECT_ATTRIBUTES PipesAttributes,
                                      PWDF_USB_INTERFACE_SELECT_SETTING_PARAMS Params)
{
    // Unlike the getters, which accept DISPATCH_LEVEL, selecting a setting requires PASSIVE_LEVEL.
    verifier::RequirePassive(__func__);
    FxUsbInterface *i = Iface(UsbInterface, __func__);
    if (Params == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Params is NULL");
    if (Params->Size != sizeof(WDF_USB_INTERFACE_SELECT_SETTING_PARAMS))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Params->Size %u is not %zu", Params->Size,
                      sizeof(WDF_USB_INTERFACE_SELECT_SETTING_PARAMS));
    if (PipesAttributes != nullptr && PipesAttributes->ParentObject != nullptr)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "PipesAttributes->ParentObject is set");
    // The injected fault comes only after the argument checks, so an injected failure never hides
    // an invalid-parameter result.
    if (VORN_INJECT_FAULT("WdfUsbInterfaceSelectSetting")) return STATUS_INSUFFICIENT_RESOURCES;
    // The device does the selection itself and receives the API name for its own rejection traces.
    return i->usbDevice()->SelectSetting(__func__, i, PipesAttributes, Params);
}
