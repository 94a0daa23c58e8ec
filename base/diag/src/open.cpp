/* Open, close and the power callbacks of the port.
 *
 * The file callbacks run at passive level outside the device's
 * synchronisation scope and take no lock of their own: the device is
 * exclusive, so they never overlap each other, and no control request runs
 * while the port is closed (the dispatcher refuses them).
 *
 * The USB side (discovery, pipe resets, the receive pump) is not part of
 * this file yet: prepare hardware sets up the collections and the settings,
 * open sizes the receive buffers, close discards them. */
#include "diag.h"

namespace {

PCSTR PowerStateText(WDF_POWER_DEVICE_STATE State)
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

NTSTATUS CreateCollection(PDIAG_DEVICE_CONTEXT Context, WDFCOLLECTION *Collection)
{
    // A restart keeps the collections (and what they hold) of the first start.
    if (*Collection != NULL) return STATUS_SUCCESS;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    NTSTATUS status = WdfCollectionCreate(&attributes, Collection);
    if (!NT_SUCCESS(status))
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfCollectionCreate failed %X\n", VORN_TRACE_PREFIX, status);
    return status;
}

} // namespace

VOID MarkOpen(PDIAG_DEVICE_CONTEXT Context)
{
    Context->DeviceIsOpened = TRUE;
    Context->WmiCommData.IsBusy = TRUE;
}

VOID MarkClose(PDIAG_DEVICE_CONTEXT Context)
{
    Context->DeviceIsOpened = FALSE;
    Context->WmiCommData.IsBusy = FALSE;
}

BOOLEAN IsDeviceOpened(PDIAG_DEVICE_CONTEXT Context)
{
    return Context->DeviceIsOpened;
}

NTSTATUS EvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    PDIAG_USB_CONTEXT usb = &context->Usb;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sEvtPrepareHardware(dev=0x%p)\n", VORN_TRACE_PREFIX, Device);

    NTSTATUS status = CreateCollection(context, &usb->ReadMemoryCollection);
    if (NT_SUCCESS(status)) status = CreateCollection(context, &usb->FreeReadMemoryCollection);
    if (NT_SUCCESS(status)) status = CreateCollection(context, &usb->UsbReadRequestCollection);
    if (NT_SUCCESS(status)) status = CreateCollection(context, &usb->WriteRequestCollection);
    if (!NT_SUCCESS(status)) return status;

    MarkClose(context);
    context->CurrentReadRequest = NULL;
    context->CurrentWaitOnMaskRequest = NULL;
    context->DevicePowerState = WdfPowerDeviceD3;
    return SerialEmuInit(context);
}

NTSTATUS EvtReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sEvtReleaseHardware(dev=0x%p)\n", VORN_TRACE_PREFIX, Device);
    return STATUS_SUCCESS;
}

VOID EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    PDIAG_USB_CONTEXT usb = &context->Usb;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sEvtDeviceFileCreate(dev=0x%p, file=0x%p) %wZ\n",
              VORN_TRACE_PREFIX, Device, FileObject, &context->DeviceName);

    usb->ReadSize = (usb->UsbDeviceTraits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) != 0 ? DIAG_READ_SIZE_HIGH_SPEED
                                                                                      : DIAG_READ_SIZE_FULL_SPEED;
    // A whole number of packets, so that a full buffer never ends a
    // transfer in the middle of a packet. A packet size of 0 rounds nothing.
    if (usb->BulkReadMaxPacketSize != 0 && usb->ReadSize % usb->BulkReadMaxPacketSize != 0)
        usb->ReadSize = (usb->ReadSize / usb->BulkReadMaxPacketSize + 1) * usb->BulkReadMaxPacketSize;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sReadSize=%d \n", VORN_TRACE_PREFIX, usb->ReadSize);

    usb->ReadMemoryLimitNum = DIAG_READ_MEMORY_LIMIT_NUM;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sReadMemoryLimitNum=%d \n", VORN_TRACE_PREFIX,
              usb->ReadMemoryLimitNum);

    for (ULONG i = 0; i < DIAG_READ_MEMORY_LIMIT_NUM; ++i) {
        WDFMEMORY memory = NULL;
        NTSTATUS status = SerialCreateReadMemory(context, &memory);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sWdfMemoryCreate failed\n", VORN_TRACE_PREFIX);
            usb->ReadMemoryLimitNum = i;
            WdfRequestComplete(Request, status);
            return;
        }
        status = WdfCollectionAdd(usb->FreeReadMemoryCollection, memory);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
            WdfObjectDelete(memory);
            usb->ReadMemoryLimitNum = i;
            WdfRequestComplete(Request, status);
            return;
        }
    }

    context->BufferSize = usb->ReadSize * usb->ReadMemoryLimitNum;
    context->HandFlow.XonLimit = static_cast<LONG>(context->BufferSize);
    context->HandFlow.XoffLimit = static_cast<LONG>(context->BufferSize);
    context->WmiCommData.XoffXmitThreshold = context->BufferSize;
    context->WmiCommData.XonXmitThreshold = context->BufferSize;
    context->WaitMask = 0;
    context->HistoryMask = 0;
    (void)SerialClearStats(context);
    MarkOpen(context);
    WdfDeviceSetStaticStopRemove(Device, FALSE);

    usb->ResetReadPipePending = FALSE;
    context->TxHoldReasons = 0;
    WdfIoQueueStart(context->WriteIoQueue);

    WdfRequestComplete(Request, STATUS_SUCCESS);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sCompletion Status %X\n", VORN_TRACE_PREFIX,
              STATUS_SUCCESS);
}

VOID EvtFileClose(WDFFILEOBJECT FileObject)
{
    WDFDEVICE device = WdfFileObjectGetDevice(FileObject);
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(device);
    PDIAG_USB_CONTEXT usb = &context->Usb;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sEvtFileClose(file=0x%p) %wZ\n", VORN_TRACE_PREFIX,
              FileObject, &context->DeviceName);

    MarkClose(context);
    context->ModemControl = 0;

    FlushReadMemoryCollection(context);
    while (WdfCollectionGetCount(usb->FreeReadMemoryCollection) != 0) {
        WDFOBJECT memory = WdfCollectionGetFirstItem(usb->FreeReadMemoryCollection);
        WdfCollectionRemove(usb->FreeReadMemoryCollection, memory);
        WdfObjectDelete(memory);
    }
    WdfDeviceSetStaticStopRemove(device, TRUE);
}

NTSTATUS EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sEvtDeviceD0Entry(dev=0x%p) - coming from %s\n",
              VORN_TRACE_PREFIX, Device, PowerStateText(PreviousState));
    context->DevicePowerState = WdfPowerDeviceD0;
    if (IsDeviceOpened(context)) VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sReopening device\n", VORN_TRACE_PREFIX);
    context->Usb.SystemPowerState = PowerSystemWorking;
    context->Usb.PowerOffPending = FALSE;
    context->Usb.DevicePowerStateDx = PowerDeviceD0;
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    PDIAG_USB_CONTEXT usb = &context->Usb;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sEvtDeviceD0Exit(dev=0x%p) - moving to %s\n", VORN_TRACE_PREFIX,
              Device, PowerStateText(TargetState));
    WdfWaitLockAcquire(context->ReadPipeWaitLock, NULL);
    if (IsDeviceOpened(context))
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sDevice is still opened\n", VORN_TRACE_PREFIX);
    WdfWaitLockRelease(context->ReadPipeWaitLock);
    context->DevicePowerState = TargetState;

    switch (WdfDeviceGetSystemPowerAction(Device)) {
    case PowerActionNone:
    case PowerActionWarmEject:
        usb->SystemPowerState = PowerSystemWorking;
        break;
    case PowerActionSleep:
        usb->SystemPowerState = PowerSystemSleeping3;
        break;
    case PowerActionHibernate:
        usb->SystemPowerState = PowerSystemHibernate;
        usb->PowerOffPending = TRUE;
        break;
    case PowerActionShutdown:
    case PowerActionShutdownReset:
    case PowerActionShutdownOff:
        usb->SystemPowerState = PowerSystemShutdown;
        usb->PowerOffPending = TRUE;
        break;
    default:
        break;
    }
    switch (TargetState) {
    case WdfPowerDeviceD1: usb->DevicePowerStateDx = PowerDeviceD1; break;
    case WdfPowerDeviceD2: usb->DevicePowerStateDx = PowerDeviceD2; break;
    case WdfPowerDeviceD3:
    case WdfPowerDeviceD3Final: usb->DevicePowerStateDx = PowerDeviceD3; break;
    default: break;
    }
    return STATUS_SUCCESS;
}

VOID DiagEvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sDiagEvtDeviceSurpriseRemoval\n", VORN_TRACE_PREFIX);
}
