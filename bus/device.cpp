/* The parent device: creation, its Plug and Play and power callbacks, and
 * its clean-up, which leaves the driver's list of parents and enumerates
 * the children of a newer parent of the same phone that waited for it. */
#include "bus.h"

// Maps a framework power state to its enumerator name for the power traces. A value outside the
// listed cases gets the fixed unknown-state text.
PCSTR BusPowerStateText(WDF_POWER_DEVICE_STATE State)
{
    switch (State) {
    case WdfPowerDeviceInvalid: return "WdfPowerDeviceInvalid";
    case WdfPowerDeviceD0: return "WdfPowerDeviceD0";
    case WdfPowerDeviceD1: return "WdfPowerDeviceD1";
    case WdfPowerDeviceD2: return "WdfPowerDeviceD2";
    case WdfPowerDeviceD3: return "WdfPowerDeviceD3";
    case WdfPowerDeviceD3Final: return "WdfPowerDeviceD3Final";
    case WdfPowerDevicePrepareForHibernation: return "WdfPowerDevicePrepareForHibernation";
    case WdfPowerDeviceMaximum: return "PowerDeviceMaximum";
    default: return "UnKnown Device Power State";
    }
}

namespace {

/* The parent sleeps in D3 at every sleeping system state and wakes in D0. */
VOID SetParentPowerCapabilities(WDFDEVICE Device)
{
    WDF_DEVICE_POWER_CAPABILITIES powerCaps;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
    // Turning off D1 and D2 leaves D0 and D3 as the only device states the parent reports. This
    // matches the system-state table below, where every sleeping state maps to D3.
    powerCaps.DeviceD1 = WdfFalse;
    powerCaps.DeviceD2 = WdfFalse;
    powerCaps.WakeFromD0 = WdfTrue;
    powerCaps.WakeFromD1 = WdfFalse;
    powerCaps.WakeFromD2 = WdfFalse;
    powerCaps.WakeFromD3 = WdfFalse;
    powerCaps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    powerCaps.DeviceState[PowerSystemSleeping1] = PowerDeviceD3;
    powerCaps.DeviceState[PowerSystemSleeping2] = PowerDeviceD3;
    powerCaps.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    powerCaps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    powerCaps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    powerCaps.DeviceWake = PowerDeviceD0;
    powerCaps.SystemWake = PowerSystemUnspecified;
    powerCaps.IdealDxStateForSx = PowerDeviceD3;
    WdfDeviceSetPowerCapabilities(Device, &powerCaps);
}

/* The default queue, to which the children forward their requests. */
NTSTATUS CreateParentQueue(WDFDEVICE Device, PPARENT_FDO_CONTEXT Context)
{
    WDF_IO_QUEUE_CONFIG queueConfig;
    // The queue is the device's default queue with parallel dispatch, so requests forwarded by
    // different children can run in the callbacks at the same time.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDefault = ParentFdoEvtIoDefault;
    queueConfig.EvtIoDeviceControl = ParentFdoEvtIoDeviceControl;
    queueConfig.EvtIoInternalDeviceControl = ParentFdoEvtIoInternalDeviceControl;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    // Without this line the queue would inherit the device-level synchronization scope set in
    // EvtDeviceAdd, and its request callbacks would be serialized with the device's other
    // callbacks.
    queueAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    NTSTATUS status = WdfIoQueueCreate(Device, &queueConfig, &queueAttributes, &Context->DefaultQueue);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfIoQueueCreate(defaultqueue) failed %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    return STATUS_SUCCESS;
}

} // namespace

// The instance number is read before anything is created, so a failure there leaves no device
// behind. Every DeviceInit setter, the child list included, must run before WdfDeviceCreate,
// because that call consumes DeviceInit.
NTSTATUS EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    ULONG instanceNumber = 0;
    NTSTATUS status = GetInstanceNumber(DeviceInit, Driver, &instanceNumber);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sGetInstanceNumber failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_BUS_EXTENDER);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&requestAttributes);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);

    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = ParentFdoEvtDeviceD0Entry;
    pnpPower.EvtDeviceD0Exit = ParentFdoEvtDeviceD0Exit;
    pnpPower.EvtDevicePrepareHardware = EvtPrepareHardware;
    pnpPower.EvtDeviceReleaseHardware = EvtReleaseHardware;
    pnpPower.EvtDeviceSurpriseRemoval = ParentFdoEvtDeviceSurpriseRemoval;
    pnpPower.EvtDeviceQueryRemove = ParentFdoEvtDeviceQueryRemove;
    pnpPower.EvtDeviceQueryStop = ParentFdoEvtDeviceQueryStop;
    pnpPower.EvtDeviceRelationsQuery = ParentFdoEvtDeviceRelationsQuery;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPower);

    // The child list has to be configured on DeviceInit here, before the device exists. The
    // enumeration code later gets this list back as the FDO's default child list.
    BusInitChildList(DeviceInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PARENT_FDO_CONTEXT);
    // The cleanup callback runs when the device object goes away. It takes the parent out of the
    // driver's list and may report the children of another parent waiting on it.
    attributes.EvtCleanupCallback = EvtDeviceContextCleanup;
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFDEVICE device = NULL;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfDeviceCreate failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(device);
    context->DriverObject = WdfDriverWdmGetDriverObject(Driver);
    context->Device = device;
    context->DeviceObject = WdfDeviceWdmGetDeviceObject(device);
    // The instance number is how the cleanup callback finds another parent of the same phone, by
    // comparing this field.
    context->InstanceNumber = instanceNumber;

    WDF_DEVICE_PNP_CAPABILITIES pnpCaps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
    // Surprise removal is declared acceptable, so an unplugged phone is removed without the system
    // raising a warning about it.
    pnpCaps.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &pnpCaps);

    SetParentPowerCapabilities(device);
    status = CreateParentQueue(device, context);
    // If the queue cannot be created, the failing status is returned after WdfDeviceCreate has
    // already succeeded. The cleanup callback then finds no list entry for this device.
    if (!NT_SUCCESS(status)) return status;

    PNP_BUS_INFORMATION busInfo;
    // Children are told they sit on a USB-type bus with bus number 0, whatever the parent's real
    // position.
    busInfo.BusTypeGuid = GUID_BUS_TYPE_USB;
    busInfo.LegacyBusType = PNPBus;
    busInfo.BusNumber = 0;
    WdfDeviceSetBusInformationForChildren(device, &busInfo);
    return STATUS_SUCCESS;
}

VOID EvtDeviceContextCleanup(WDFOBJECT Device)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    PDRIVER_CONTEXT driverContext = GetDriverContext(WdfGetDriver());
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sEvtDeviceContextCleanup(0x%p)\n", VORN_TRACE_PREFIX, Device);

    // The driver-wide wait lock covers both the removal and the search that follows. This keeps
    // another parent from joining or starting an enumeration while a waiting one is picked.
    BUS_WAIT_LOCK(driverContext);
    // A parent that never started is not in the list.
    ULONG count = WdfCollectionGetCount(driverContext->ParentDevices);
    for (ULONG i = 0; i < count; ++i) {
        if (WdfCollectionGetItem(driverContext->ParentDevices, i) == Device) {
            // Only the first match is removed, and the loop stops there, because the removal
            // shifts the later indexes.
            WdfCollectionRemoveItem(driverContext->ParentDevices, i);
            break;
        }
    }
    // The count is read again because the removal above may have shrunk the collection by one.
    count = WdfCollectionGetCount(driverContext->ParentDevices);
    for (ULONG i = 0; i < count; ++i) {
        WDFDEVICE other = static_cast<WDFDEVICE>(WdfCollectionGetItem(driverContext->ParentDevices, i));
        PPARENT_FDO_CONTEXT otherContext = GetParentFdoContext(other);
        // Only a parent with the same instance number whose enumeration is still pending
        // qualifies. Example: instance 3 leaves while a newer instance-3 parent has EnumPending
        // TRUE, so that parent's children are reported now.
        if (otherContext->InstanceNumber != context->InstanceNumber || !otherContext->EnumPending) continue;
        // Its descriptions were built when it started: only the report
        // waited for this parent to go.
        NTSTATUS status = BusReportChildren(other);
        if (NT_SUCCESS(status)) {
            otherContext->EnumPending = FALSE;
            // After one successful report the search ends and the flag is cleared, so no later
            // cleanup reports that parent again. After a failure the flag stays set and the loop
            // goes on to the next match.
            break;
        }
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sBusEnumerateChildren failed %X\n", VORN_TRACE_PREFIX, status);
    }
    BUS_WAIT_UNLOCK(driverContext);
    // The bus interface is released after the lock is dropped, as the last step of cleanup.
    BusReleaseBusInterface(context);
}

NTSTATUS ParentFdoEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sParentFdoEvtDeviceD0Entry(dev=0x%p) - coming from %s\n",
              VORN_TRACE_PREFIX, Device, BusPowerStateText(PreviousState));
    // The context keeps the power state current: D0 on entry, and the target state on exit.
    GetParentFdoContext(Device)->DevicePowerState = WdfPowerDeviceD0;
    return STATUS_SUCCESS;
}

NTSTATUS ParentFdoEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sParentFdoEvtDeviceD0Exit(dev=0x%p) - moving to %s\n",
              VORN_TRACE_PREFIX, Device, BusPowerStateText(TargetState));
    // The state stored is the one being entered, for example WdfPowerDeviceD3 for sleep or
    // WdfPowerDeviceD3Final for removal.
    GetParentFdoContext(Device)->DevicePowerState = TargetState;
    return STATUS_SUCCESS;
}

VOID ParentFdoEvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sParentFdoEvtDeviceSurpriseRemoval(dev=0x%p)\n", VORN_TRACE_PREFIX,
              Device);
}

NTSTATUS ParentFdoEvtDeviceQueryRemove(WDFDEVICE Device)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sParentFdoEvtDeviceQueryRemove(dev=0x%p)\n", VORN_TRACE_PREFIX,
              Device);
    // Returning success means the parent never vetoes a remove request.
    return STATUS_SUCCESS;
}

NTSTATUS ParentFdoEvtDeviceQueryStop(WDFDEVICE Device)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sParentFdoEvtDeviceQueryStop(dev=0x%p)\n", VORN_TRACE_PREFIX,
              Device);
    // Returning success means the parent never vetoes a stop request.
    return STATUS_SUCCESS;
}

VOID ParentFdoEvtDeviceRelationsQuery(WDFDEVICE Device, DEVICE_RELATION_TYPE RelationType)
{
    // The relations query is only traced; the framework builds the relations itself.
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sParentFdoEvtDeviceRelationsQuery(dev=0x%p, type=0x%x)\n",
              VORN_TRACE_PREFIX, Device, RelationType);
}
