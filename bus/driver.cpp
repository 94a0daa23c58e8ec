/* Driver entry of the bus driver: the framework driver with the driver-wide
 * list of parent devices and its lock, and the trace settings. */
#include "bus.h"

// This lock role is what the VORN_REQUIRES annotations on the enumeration routines name as held.
VORN_LOCK_ROLE ParentDevicesLockRole;

// These defaults trace everything until the registry reads in DriverEntry replace them.
ULONG DebugLevel = TRACE_LEVEL_VERBOSE;
ULONG DebugFlag = 0x1FFF;

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_DRIVER, "***Bus(Composit Parent) Driver - Built %s %s\n", __DATE__,
              __TIME__);

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DRIVER_CONTEXT);
    attributes.EvtCleanupCallback = EvtDriverContextCleanup;
    WDFDRIVER driver = NULL;
    // EvtDeviceAdd is set as the add callback, so each parent device is created through it once
    // the driver object exists.
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_DRIVER, "%sWdfDriverCreate failed with status %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }

    WDFKEY key = NULL;
    // If the Parameters key cannot be opened, both trace settings keep their built-in defaults.
    if (NT_SUCCESS(WdfDriverOpenParametersRegistryKey(driver, VORN_REGISTRY_ACCESS, WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        ULONG value = 0;
        DECLARE_CONST_UNICODE_STRING(levelName, u"DebugLevel");
        // Each query assigns only on success, so a missing value leaves that setting as it was.
        // The single variable is reused for both reads.
        if (NT_SUCCESS(WdfRegistryQueryULong(key, &levelName, &value))) DebugLevel = value;
        DECLARE_CONST_UNICODE_STRING(flagName, u"DebugFlag");
        if (NT_SUCCESS(WdfRegistryQueryULong(key, &flagName, &value))) DebugFlag = value;
        WdfRegistryClose(key);
    }

    PDRIVER_CONTEXT context = GetDriverContext(driver);
    WDF_OBJECT_ATTRIBUTES childAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&childAttributes);
    // The collection and the lock are made children of the driver, so the framework deletes them
    // with it. That is why the driver's cleanup callback only traces.
    childAttributes.ParentObject = driver;
    status = WdfCollectionCreate(&childAttributes, &context->ParentDevices);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_DRIVER, "%sWdfCollectionCreate failed 0x%x\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    // Both the collection and the lock must exist before any parent is added. The device cleanup
    // takes this lock and walks the list unconditionally.
    status = WdfWaitLockCreate(&childAttributes, &context->ParentDevicesLock);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_DRIVER, "%sWdfWaitLockCreate failed 0x%x\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    return STATUS_SUCCESS;
}

VOID EvtDriverContextCleanup(WDFOBJECT Driver)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_DRIVER, "%s***EvtDriverContextCleanup(0x%p)\n", VORN_TRACE_PREFIX, Driver);
}
