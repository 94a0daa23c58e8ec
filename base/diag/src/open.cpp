/* Open, close and the power callbacks of the port.
 *
 * The file callbacks run at passive level outside the device's
 * synchronisation scope and take no lock of their own: the device is
 * exclusive, so they never overlap each other, and no control request runs
 * while the port is closed (the dispatcher refuses them). D0 exit stops the
 * pump of an open port under ReadPipeWaitLock, which the read-pipe reset
 * work item also holds; D0 entry starts it again, so a handle keeps its
 * settings and buffered data across a sleep. */
#include "diag.h"

namespace {

// The number of further abort attempts EvtFileClose makes, 100 ms apart, and only while the abort
// keeps failing with STATUS_INSUFFICIENT_RESOURCES.
const ULONG AbortRetries = 5;

// Used only to turn power states into trace text.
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

// These options serve the synchronous pipe resets and aborts. IGNORE_TARGET_STATE lets them reach
// a target that ResetPipes or EvtFileClose has just stopped, and the 1000 ms timeout keeps a
// stalled pipe from blocking open or close.
VOID InitPipeSendOptions(PWDF_REQUEST_SEND_OPTIONS Options)
{
    WDF_REQUEST_SEND_OPTIONS_INIT(Options, WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(Options, VORN_RELATIVE_MS(1000));
}

// Removes the free buffers one at a time under ReadSyncSpinLock and deletes each one outside the
// lock. The loop ends when the collection is empty, so calling it with no buffers left does
// nothing.
VOID DeleteReceiveBuffers(PDIAG_DEVICE_CONTEXT Context)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    FlushReadMemoryCollection(Context);
    for (;;) {
        DIAG_LOCK(Context, ReadSyncSpinLock);
        WDFOBJECT memory = WdfCollectionGetFirstItem(usb->FreeReadMemoryCollection);
        if (memory != NULL) WdfCollectionRemove(usb->FreeReadMemoryCollection, memory);
        DIAG_UNLOCK(Context, ReadSyncSpinLock);
        if (memory == NULL) return;
        WdfObjectDelete(memory);
    }
}

/* Open, step 1: the receive buffers, their number and size, and what follows
 * from the capacity. A failure leaves no buffer behind. */
NTSTATUS CreateReceivePool(PDIAG_DEVICE_CONTEXT Context)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    // The buffer size is picked by bus speed, then rounded up to a whole number of packets. For
    // example, a size of 4000 with 512-byte packets gives 4000 / 512 = 7, plus 1, so 8 × 512 =
    // 4096.
    usb->ReadSize = (usb->UsbDeviceTraits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) != 0 ? DIAG_READ_SIZE_HIGH_SPEED
                                                                                      : DIAG_READ_SIZE_FULL_SPEED;
    // A whole number of packets, so that a full buffer never ends a
    // transfer in the middle of a packet (discovery refuses a packet size
    // of 0).
    if (usb->ReadSize % usb->BulkReadMaxPacketSize != 0)
        usb->ReadSize = (usb->ReadSize / usb->BulkReadMaxPacketSize + 1) * usb->BulkReadMaxPacketSize;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sReadSize=%d \n", VORN_TRACE_PREFIX, usb->ReadSize);

    ULONG created = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // Creates up to DIAG_READ_MEMORY_LIMIT_NUM buffers and stops at the first failure. A buffer
    // the collection refused is deleted on the spot, because DeleteReceiveBuffers would never find
    // it.
    for (; created < DIAG_READ_MEMORY_LIMIT_NUM; ++created) {
        WDFMEMORY memory = NULL;
        status = SerialCreateReadMemory(Context, &memory);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sWdfMemoryCreate failed\n", VORN_TRACE_PREFIX);
            break;
        }
        DIAG_LOCK(Context, ReadSyncSpinLock);
        status = WdfCollectionAdd(usb->FreeReadMemoryCollection, memory);
        DIAG_UNLOCK(Context, ReadSyncSpinLock);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
            WdfObjectDelete(memory);
            break;
        }
    }
    DIAG_LOCK(Context, ReadSyncSpinLock);
    // Records how many buffers were actually created, even on a failure, before those buffers are
    // deleted.
    usb->ReadMemoryLimitNum = created;
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    if (!NT_SUCCESS(status)) {
        DeleteReceiveBuffers(Context);
        return status;
    }
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sReadMemoryLimitNum=%d \n", VORN_TRACE_PREFIX, created);

    // The total receive capacity, for example 4096 × 8 = 32768 bytes. Both flow-control limits and
    // both WMI thresholds are set to it.
    Context->BufferSize = usb->ReadSize * created;
    // Read, change and store, so every handflow field other than the two limits keeps its current
    // value.
    SERIAL_HANDFLOW handFlow = SerialEmuGetHandFlow(Context);
    handFlow.XonLimit = static_cast<LONG>(Context->BufferSize);
    handFlow.XoffLimit = static_cast<LONG>(Context->BufferSize);
    SerialEmuStoreHandFlow(Context, &handFlow);
    Context->WmiCommData.XoffXmitThreshold = Context->BufferSize;
    Context->WmiCommData.XonXmitThreshold = Context->BufferSize;
    return STATUS_SUCCESS;
}

/* Open, step 2: both pipes reset with nothing of an earlier open on them. */
NTSTATUS ResetPipes(PDIAG_DEVICE_CONTEXT Context)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    // Both targets are stopped with their sent I/O cancelled, so the resets below run on idle
    // pipes.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->BulkWritePipe), WdfIoTargetCancelSentIo);
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->BulkReadPipe), WdfIoTargetCancelSentIo);

    WDF_REQUEST_SEND_OPTIONS options;
    InitPipeSendOptions(&options);
    // The write pipe is reset first. A failure returns without resetting the read pipe, and
    // EvtDeviceFileCreate then undoes the open.
    NTSTATUS status = WdfUsbTargetPipeResetSynchronously(usb->BulkWritePipe, WDF_NO_HANDLE, &options);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sWdfUsbTargetPipeResetSynchronously(BulkWritePipe) failed\n",
                  VORN_TRACE_PREFIX);
        return status;
    }
    status = WdfUsbTargetPipeResetSynchronously(usb->BulkReadPipe, WDF_NO_HANDLE, &options);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sWdfUsbTargetPipeResetSynchronously(BulkReadPipe) failed\n",
                  VORN_TRACE_PREFIX);
        return status;
    }
    // A reset left queued by the last open is not waited for: the pipe was
    // reset just now (the work item still runs, and resets it again).
    DIAG_LOCK(Context, ReadSyncSpinLock);
    usb->ResetReadPipePending = FALSE;
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    return STATUS_SUCCESS;
}

/* Open, step 3: the write pipe's target, then the receive pump; *PumpStarted
 * tells the unwind whether the pump has to be stopped. */
NTSTATUS StartDataPath(PDIAG_DEVICE_CONTEXT Context, PBOOLEAN PumpStarted)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    // The write target is started before the read pump. A failure here leaves *PumpStarted FALSE,
    // so UndoOpen skips StopUsbRead.
    NTSTATUS status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(usb->BulkWritePipe));
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sWdfIoTargetStart(BulkWritePipe) Failed %X\n",
                  VORN_TRACE_PREFIX, status);
        return status;
    }
    *PumpStarted = TRUE;
    // PumpStarted is already TRUE here, so a StartUsbRead that fails partway is still stopped by
    // UndoOpen.
    status = StartUsbRead(Context);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sStartUsbRead Failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    // Cleared before the write queue starts, so the first write the queue dispatches meets no hold
    // reason.
    Context->TxHoldReasons = 0;
    WdfIoQueueStart(Context->WriteIoQueue);
    return STATUS_SUCCESS;
}

/* A failed open takes back what it did, so the port is closed, stop and
 * removal are allowed again and the next open starts afresh. */
VOID UndoOpen(WDFDEVICE Device, PDIAG_DEVICE_CONTEXT Context, BOOLEAN PumpStarted)
{
    // The port is marked closed first, so the dispatcher refuses control requests during the
    // unwind. Then the pump, the buffers and the write target go, and allowing stop and removal
    // comes last.
    MarkClose(Context);
    if (PumpStarted) (void)StopUsbRead(Context);
    DeleteReceiveBuffers(Context);
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(Context->Usb.BulkWritePipe), WdfIoTargetCancelSentIo);
    WdfDeviceSetStaticStopRemove(Device, TRUE);
}

} // namespace

// DeviceIsOpened is written with an interlocked exchange because IsDeviceOpened reads it without a
// lock from the dispatcher and the power callbacks. IsBusy mirrors it for WMI.
VOID MarkOpen(PDIAG_DEVICE_CONTEXT Context)
{
    (void)InterlockedExchange(&Context->DeviceIsOpened, TRUE);
    Context->WmiCommData.IsBusy = TRUE;
}

VOID MarkClose(PDIAG_DEVICE_CONTEXT Context)
{
    (void)InterlockedExchange(&Context->DeviceIsOpened, FALSE);
    Context->WmiCommData.IsBusy = FALSE;
}

BOOLEAN IsDeviceOpened(PDIAG_DEVICE_CONTEXT Context)
{
    // Any non-zero value is reported as TRUE.
    return ReadNoFence(&Context->DeviceIsOpened) != 0 ? TRUE : FALSE;
}

// There is nothing to release, so this only traces and returns success.
NTSTATUS EvtReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sEvtReleaseHardware(dev=0x%p)\n", VORN_TRACE_PREFIX, Device);
    return STATUS_SUCCESS;
}

// The open runs in this order: the receive pool; cleared masks and statistics; marking the port
// open and forbidding stop and removal; resetting the pipes; starting the data path. A pool
// failure completes at once, since nothing else has changed yet. Any later failure goes through
// UndoOpen, which undoes every step.
VOID EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sEvtDeviceFileCreate(dev=0x%p, file=0x%p) %wZ\n",
              VORN_TRACE_PREFIX, Device, FileObject, &context->DeviceName);

    NTSTATUS status = CreateReceivePool(context);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    // Taken under WaitMaskSyncSpinLock, the same lock the dispatcher's GET_WAIT_MASK reads under.
    DIAG_LOCK(context, WaitMaskSyncSpinLock);
    context->WaitMask = 0;
    context->HistoryMask = 0;
    DIAG_UNLOCK(context, WaitMaskSyncSpinLock);
    (void)SerialClearStats(context);
    // From here on the dispatcher accepts control requests, before the pipes are even running.
    MarkOpen(context);
    WdfDeviceSetStaticStopRemove(Device, FALSE);

    BOOLEAN pumpStarted = FALSE;
    status = ResetPipes(context);
    if (NT_SUCCESS(status)) status = StartDataPath(context, &pumpStarted);
    if (!NT_SUCCESS(status)) {
        UndoOpen(Device, context, pumpStarted);
        WdfRequestComplete(Request, status);
        return;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sCompletion Status %X\n", VORN_TRACE_PREFIX,
              STATUS_SUCCESS);
}

// The close runs in this order: mark the port closed; clear ModemControl, so the DTR/RTS and
// modem-control queries answer 0; stop the pump if in D0; delete the buffers; drain the timers;
// stop and abort the write pipe if in D0; finally allow stop and removal. Outside D0 the pump and
// pipe steps are skipped.
VOID EvtFileClose(WDFFILEOBJECT FileObject)
{
    WDFDEVICE device = WdfFileObjectGetDevice(FileObject);
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(device);
    PDIAG_USB_CONTEXT usb = &context->Usb;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_CREATECLOSE, "%sEvtFileClose(file=0x%p) %wZ\n", VORN_TRACE_PREFIX,
              FileObject, &context->DeviceName);

    MarkClose(context);
    context->ModemControl = 0;
    // The power state is sampled once, so both D0-only steps below make the same choice.
    const BOOLEAN inD0 = DiagPowerState(context) == WdfPowerDeviceD0 ? TRUE : FALSE;
    if (inD0) (void)StopUsbRead(context);
    DeleteReceiveBuffers(context);
    DrainTimers(context);
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_CREATECLOSE, "%sTimers drained:\n", VORN_TRACE_PREFIX);

    if (inD0) {
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->BulkWritePipe), WdfIoTargetCancelSentIo);
        WDF_REQUEST_SEND_OPTIONS options;
        InitPipeSendOptions(&options);
        NTSTATUS status = WdfUsbTargetPipeAbortSynchronously(usb->BulkWritePipe, WDF_NO_HANDLE, &options);
        // Only STATUS_INSUFFICIENT_RESOURCES is retried, with at most AbortRetries more attempts
        // and a 100 ms sleep before each one, which passive level permits. Any other failure is
        // only traced.
        for (ULONG retry = 0; status == STATUS_INSUFFICIENT_RESOURCES && retry < AbortRetries; ++retry) {
            LARGE_INTEGER delay;
            delay.QuadPart = VORN_RELATIVE_MS(100);
            (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
            status = WdfUsbTargetPipeAbortSynchronously(usb->BulkWritePipe, WDF_NO_HANDLE, &options);
        }
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sWdfUsbTargetPipeAbortSynchronously(BulkWritePipe) Failed.\n",
                      VORN_TRACE_PREFIX);
        } else {
            VornTrace(TRACE_LEVEL_ERROR, DBG_CREATECLOSE, "%sWdfUsbTargetPipeAbortSynchronously(BulkWritePipe) done.\n",
                      VORN_TRACE_PREFIX);
        }
    }
    // Stop and removal are allowed again even when the abort failed.
    WdfDeviceSetStaticStopRemove(device, TRUE);
}

// Records D0 first. For an open port it restarts the pump; if that fails, it puts back the earlier
// recorded state and returns the failure without touching the vendor power fields. Otherwise those
// fields are reset to working and D0 under SyncSpinLock.
NTSTATUS EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sEvtDeviceD0Entry(dev=0x%p) - coming from %s\n",
              VORN_TRACE_PREFIX, Device, PowerStateText(PreviousState));
    // This is the state recorded in the context, which can differ from the PreviousState
    // parameter.
    const WDF_POWER_DEVICE_STATE previous = DiagPowerState(context);
    DiagSetPowerState(context, WdfPowerDeviceD0);
    NTSTATUS status = STATUS_SUCCESS;
    if (IsDeviceOpened(context)) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sReopening device\n", VORN_TRACE_PREFIX);
        status = StartUsbRead(context);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_POWER, "%sStartUsbRead Failed %X\n", VORN_TRACE_PREFIX, status);
            DiagSetPowerState(context, previous);
            return status;
        }
    }
    DIAG_LOCK(context, SyncSpinLock);
    context->Usb.SystemPowerState = PowerSystemWorking;
    context->Usb.PowerOffPending = FALSE;
    context->Usb.DevicePowerStateDx = PowerDeviceD0;
    DIAG_UNLOCK(context, SyncSpinLock);
    return status;
}

NTSTATUS EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    PDIAG_USB_CONTEXT usb = &context->Usb;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sEvtDeviceD0Exit(dev=0x%p) - moving to %s\n", VORN_TRACE_PREFIX,
              Device, PowerStateText(TargetState));
    NTSTATUS status = STATUS_SUCCESS;
    // Held across both the open check and the stop, so the stop cannot overlap the read-pipe reset
    // work item, which takes the same lock.
    DIAG_WAIT_LOCK(context, ReadPipeWaitLock);
    if (IsDeviceOpened(context)) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sDevice is still opened\n", VORN_TRACE_PREFIX);
        status = StopUsbRead(context);
        if (!NT_SUCCESS(status))
            VornTrace(TRACE_LEVEL_ERROR, DBG_POWER, "%sStopUsbRead Failed %X\n", VORN_TRACE_PREFIX, status);
    }
    DIAG_WAIT_UNLOCK(context, ReadPipeWaitLock);
    // The target state is recorded after the pump has stopped. A StopUsbRead failure is still
    // returned to the framework.
    DiagSetPowerState(context, TargetState);

    // The vendor requests read these under SyncSpinLock.
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    DIAG_LOCK(context, SyncSpinLock);
    // Hibernate and shutdown also set PowerOffPending, which D0 entry clears again. Any action not
    // listed leaves SystemPowerState unchanged.
    switch (action) {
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
    // D3Final is recorded as D3. Any other target state leaves DevicePowerStateDx as it was.
    switch (TargetState) {
    case WdfPowerDeviceD1: usb->DevicePowerStateDx = PowerDeviceD1; break;
    case WdfPowerDeviceD2: usb->DevicePowerStateDx = PowerDeviceD2; break;
    case WdfPowerDeviceD3:
    case WdfPowerDeviceD3Final: usb->DevicePowerStateDx = PowerDeviceD3; break;
    default: break;
    }
    DIAG_UNLOCK(context, SyncSpinLock);
    return status;
}

// Only traces; surprise removal has no work of its own here.
VOID DiagEvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sDiagEvtDeviceSurpriseRemoval\n", VORN_TRACE_PREFIX);
}
