// The WdfDeviceInit* and WdfFdoInit* routines: they fill the device
// initialisation record (FxDeviceInit) a driver's EvtDriverDeviceAdd gets,
// which WdfDeviceCreate then turns into a device.
#include <wdmsec.h>

#include "wdf/fx_device.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_registry.hpp"
#include "wdf/fx_reject.hpp"
#include "wdf/fx_string.hpp"
#include "wdm/driver_objects.hpp"
#include "wdm/security.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::wdf {

FxDeviceInit *InitOf(PWDFDEVICE_INIT init, const char *api)
{
    if (init == nullptr) ViolationF(nullptr, "%s called with a NULL device initialisation record", api);
    auto *i = reinterpret_cast<FxDeviceInit *>(init);
    if (i->created) ViolationF(init, "%s called with a device initialisation record already used by WdfDeviceCreate", api);
    return i;
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType)
{
    InitOf(DeviceInit, __func__)->ioType = IoType;
}

VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive)
{
    InitOf(DeviceInit, __func__)->exclusive = IsExclusive != FALSE;
}

VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType)
{
    InitOf(DeviceInit, __func__)->deviceType = DeviceType;
}

VOID WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT DeviceInit, ULONG DeviceCharacteristics, BOOLEAN OrInValues)
{
    FxDeviceInit *init = InitOf(DeviceInit, __func__);
    init->characteristics = OrInValues ? (init->characteristics | DeviceCharacteristics) : DeviceCharacteristics;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName)
{
    verifier::RequirePassive(__func__);
    FxDeviceInit *init = InitOf(DeviceInit, __func__);
    if (VORN_INJECT_FAULT("WdfDeviceInitAssignName")) return STATUS_INSUFFICIENT_RESOURCES;
    if (DeviceName == nullptr) {
        init->hasName = false;
        init->name.clear();
        return STATUS_SUCCESS;
    }
    init->hasName = true;
    init->name = std::u16string(View(DeviceName));
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString)
{
    verifier::RequirePassive(__func__);
    FxDeviceInit *init = InitOf(DeviceInit, __func__);
    if (VORN_INJECT_FAULT("WdfDeviceInitAssignSDDLString")) return STATUS_INSUFFICIENT_RESOURCES;
    if (SDDLString == nullptr) {
        init->sddl.clear();
        return STATUS_SUCCESS;
    }
    std::shared_ptr<const security::SecurityDescriptor> sd;
    if (!NT_SUCCESS(security::ParseSddl(Utf8(SDDLString), &sd)))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "SDDLString \"%s\" is not a security descriptor",
                      Utf8(SDDLString).c_str());
    init->sddl = std::u16string(View(SDDLString));
    return STATUS_SUCCESS;
}

VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes)
{
    FxDeviceInit *init = InitOf(DeviceInit, __func__);
    if (RequestAttributes == nullptr || RequestAttributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
        Violation("WdfDeviceInitSetRequestAttributes with missing or malformed attributes", DeviceInit);
    if (RequestAttributes->ParentObject != nullptr)
        Violation("request attributes may not name a parent object", DeviceInit);
    init->hasRequestAttributes = true;
    init->requestAttributes = *RequestAttributes;
}

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks)
{
    FxDeviceInit *init = InitOf(DeviceInit, __func__);
    if (PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS))
        Violation("WDF_PNPPOWER_EVENT_CALLBACKS with the wrong Size", DeviceInit);
    init->pnp = *PnpPowerEventCallbacks;
}

VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes)
{
    FxDeviceInit *init = InitOf(DeviceInit, __func__);
    if (FileObjectConfig->Size != sizeof(WDF_FILEOBJECT_CONFIG))
        Violation("WDF_FILEOBJECT_CONFIG with the wrong Size", DeviceInit);
    init->hasFileConfig = true;
    init->fileConfig = *FileObjectConfig;
    if (FileObjectAttributes != nullptr) {
        init->hasFileAttributes = true;
        init->fileAttributes = *FileObjectAttributes;
    } else {
        WDF_OBJECT_ATTRIBUTES_INIT(&init->fileAttributes);
    }
}

NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT DeviceInit,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
                                                     UCHAR MajorFunction, PUCHAR MinorFunctions,
                                                     ULONG NumMinorFunctions)
{
    FxDeviceInit *init = InitOf(DeviceInit, __func__);
    if (MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "MajorFunction 0x%X is above IRP_MJ_MAXIMUM_FUNCTION",
                      MajorFunction);
    if (EvtDeviceWdmIrpPreprocess == nullptr)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "EvtDeviceWdmIrpPreprocess is NULL");
    if (VORN_INJECT_FAULT("WdfDeviceInitAssignWdmIrpPreprocessCallback")) return STATUS_INSUFFICIENT_RESOURCES;
    FxDeviceInit::Preprocess &p = init->preprocess[MajorFunction];
    if (MinorFunctions != nullptr && NumMinorFunctions > 0) {
        if (p.callback != nullptr && !p.minors.empty())
            return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST,
                          "MinorFunctions for MajorFunction 0x%X, which already has a list of minor functions",
                          MajorFunction);
        p.minors.assign(MinorFunctions, MinorFunctions + NumMinorFunctions);
        p.allMinors = false;
    } else {
        p.minors.clear();
        p.allMinors = true;
    }
    p.callback = EvtDeviceWdmIrpPreprocess;
    return STATUS_SUCCESS;
}

VOID WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner)
{
    InitOf(DeviceInit, __func__)->powerPolicyOwner = IsPowerPolicyOwner != FALSE;
}

VOID WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit)
{
    // Records from EvtDriverDeviceAdd belong to the framework; child
    // initialisation records are freed here (their owner knows which).
    FreeDeviceInit(reinterpret_cast<FxDeviceInit *>(DeviceInit));
}

VOID WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit) { InitOf(DeviceInit, __func__)->filter = true; }

PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT DeviceInit)
{
    return InitOf(DeviceInit, __func__)->pdo;
}

NTSTATUS WdfFdoInitOpenRegistryKey(PWDFDEVICE_INIT DeviceInit, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                   PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key)
{
    if (Key) *Key = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "called at IRQL %u, above PASSIVE_LEVEL",
                      KeGetCurrentIrql());
    FxDeviceInit *init = InitOf(DeviceInit, __func__);
    if (init->pdo == nullptr)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "DeviceInit has no physical device object");
    std::string path = DeviceRegistryKey(init->pdo, DeviceInstanceKeyType);
    if (path.empty() && (DeviceInstanceKeyType & (PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER)) == 0)
        return Reject(__func__, STATUS_OBJECT_NAME_NOT_FOUND,
                      "DeviceInstanceKeyType 0x%X names neither the device's nor the driver's key", DeviceInstanceKeyType);
    if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND; // the device has no such key
    if (VORN_INJECT_FAULT("WdfFdoInitOpenRegistryKey")) return STATUS_INSUFFICIENT_RESOURCES;
    return OpenFrameworkKey(path, KeyOpen::MustExist, DesiredAccess, KeyAttributes, init->driver, Key);
}
