/* Driver entry: the framework driver, the kept registry path (the service
 * key the vendor requests report) and the trace settings. */
#include "diag.h"

// These defaults stay in force unless ReadTraceSettings finds the values under the driver's
// Parameters key.
ULONG DebugLevel = TRACE_LEVEL_INFORMATION;
ULONG DebugFlag = 0x1FFF;

/* The driver's registry path, a child of the driver. */
WDFSTRING DiagRegistryPath;

// Lock roles named after the device's spin locks; annotations such as the one on FindWriteLocked
// state which lock a function requires its caller to hold.
VORN_LOCK_ROLE ReadSyncSpinLockRole;
VORN_LOCK_ROLE WriteSyncSpinLockRole;
VORN_LOCK_ROLE SyncSpinLockRole;
VORN_LOCK_ROLE WaitMaskSyncSpinLockRole;
VORN_LOCK_ROLE ReadPipeWaitLockRole;

namespace {

// Called only after WdfDriverCreate, since it needs the driver's Parameters key. If the key cannot
// be opened, both defaults stand.
VOID ReadTraceSettings(WDFDRIVER Driver)
{
    WDFKEY key = NULL;
    if (!NT_SUCCESS(WdfDriverOpenParametersRegistryKey(Driver, VORN_REGISTRY_ACCESS, WDF_NO_OBJECT_ATTRIBUTES, &key)))
        return;
    // A value that cannot be read leaves its setting as built.
    ULONG value = 0;
    DECLARE_CONST_UNICODE_STRING(levelName, u"DebugLevel");
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &levelName, &value))) DebugLevel = value;
    DECLARE_CONST_UNICODE_STRING(flagName, u"DebugFlag");
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &flagName, &value))) DebugFlag = value;
    WdfRegistryClose(key);
}

} // namespace

// The driver object is created first because the registry-path string is parented to it. That
// string is therefore deleted together with the driver.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_DRIVER, "***Usb Serial port Driver - Built %s %s\n", __DATE__, __TIME__);

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The cleanup callback clears DiagRegistryPath so that the handle is not used once the driver
    // and its child string are gone.
    attributes.EvtCleanupCallback = EvtDriverContextCleanup;
    WDFDRIVER driver = NULL;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_DRIVER, "%sWdfDriverCreate failed with status %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }

    WDF_OBJECT_ATTRIBUTES stringAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&stringAttributes);
    stringAttributes.ParentObject = driver;
    status = WdfStringCreate(RegistryPath, &stringAttributes, &DiagRegistryPath);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_DRIVER, "%sWdfStringCreate failed with status %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }

    ReadTraceSettings(driver);
    return STATUS_SUCCESS;
}

VOID EvtDriverContextCleanup(WDFOBJECT Driver)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_DRIVER, "%sEvtDriverContextCleanup(%p)\n", VORN_TRACE_PREFIX, Driver);
    // The string itself is deleted by the framework as a child of the driver; only the global
    // handle is cleared here.
    DiagRegistryPath = NULL;
}
