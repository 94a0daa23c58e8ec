/* The receive pump: while the port is open, two framework requests carry
 * receive buffers to the bulk IN pipe and back. A filled buffer goes into
 * the held read, or waits in ReadMemoryCollection (oldest first) until a
 * read takes it. Transfer errors reset the pipe from a work item; a device
 * that is gone stops the pump.
 *
 * State (under ReadSyncSpinLock), kept in ReadPipeStopped,
 * ReadPipeStoppedByDevice and ResetReadPipePending:
 *
 *   running            sends a transfer for each free request and buffer
 *   resetting          a reset work item is queued or running; sends nothing
 *   stopped by device  the device is gone, or MaxReadErrors transfers failed
 *                      in a row, or the target could not be started again
 *                      after a reset; sends nothing until the next start
 *   stopped by host    closed, powered down or a failed open; sends nothing
 *                      until the next start
 *
 * Transitions (each in one routine of this file):
 *
 *   from             event                                  to
 *   stopped by host  open (its own pipe reset stands in for  running
 *                    a queued one), then StartUsbRead
 *   stopped by host  D0 entry (StartUsbRead)                running, or resetting
 *                                                            while a reset is queued
 *   any              close, D0 exit, failed open             stopped by host
 *                    (StopUsbRead)
 *   running          a transfer error, fewer than            resetting
 *                    MaxReadErrors in a row
 *   resetting        the reset work item cannot be created   running
 *   resetting        the work item's reset ends              running (the error count
 *                                                            starts again if the reset
 *                                                            succeeded)
 *   running,         a transfer error after MaxReadErrors,   stopped by device
 *   resetting        the device gone, the target not
 *                    restarted
 *
 * A cancelled transfer (a close, a sleep, a reset) changes nothing: its
 * bytes are delivered like any others.
 *
 * Threads: the completion routine runs at dispatch level outside the
 * device's synchronisation scope, possibly twice at once. ReadSyncSpinLock
 * guards the collections, the state, ErrorCount, RxHoldReasons, the
 * buffers' contexts, the sequence numbers, the parked buffers and the held
 * read; it is released before a request is sent or completed and before
 * CompleteWaitOnMask. SyncSpinLock guards the byte counters.
 * ReadPipeWaitLock orders the reset work item against the stop at
 * power-down.
 *
 * Order: each transfer is numbered when it is sent (in its buffer's
 * context); completions deliver strictly in that order, every finished
 * buffer parked (with its request, which goes back to the pump only with
 * its buffer delivered) until its predecessor has delivered. A buffer or
 * request that cannot be listed (an allocation failure) stays parked and is
 * listed at the next delivery or kick, so nothing is lost and nothing
 * overtakes it. A transfer that fails or is cancelled still delivers the
 * bytes it reports: the device has sent them and will not send them again. */
#include "diag.h"

namespace {

const ULONG MaxReadErrors = 5;
const ULONG AbortRetries = 5;

/* The pump's state transitions (see the table at the top of this file);
 * ReadSyncSpinLock held for each. */
BOOLEAN PumpCanSendLocked(PDIAG_USB_CONTEXT Usb) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    return !Usb->ReadPipeStopped && !Usb->ResetReadPipePending ? TRUE : FALSE;
}

VOID PumpStopLocked(PDIAG_USB_CONTEXT Usb, BOOLEAN ByDevice) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    Usb->ReadPipeStopped = TRUE;
    Usb->ReadPipeStoppedByDevice = ByDevice;
}

VOID PumpStartLocked(PDIAG_USB_CONTEXT Usb) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    Usb->ReadPipeStopped = FALSE;
    Usb->ReadPipeStoppedByDevice = FALSE;
    Usb->ErrorCount = 0;
}

/* FALSE when a reset is already queued or running. */
BOOLEAN PumpBeginResetLocked(PDIAG_USB_CONTEXT Usb) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    if (Usb->ResetReadPipePending) return FALSE;
    Usb->ResetReadPipePending = TRUE;
    return TRUE;
}

VOID PumpEndResetLocked(PDIAG_USB_CONTEXT Usb) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    Usb->ResetReadPipePending = FALSE;
}


/* A buffer's data goes to the held read and what is left to the end of
 * ReadMemoryCollection; an empty buffer goes back to the free ones.
 * ReadSyncSpinLock held. FALSE when the buffer could not be listed (an
 * allocation failure): it keeps its data, minus what the held read took, and
 * the caller keeps it parked to try again. *Filled gets the read it filled,
 * taken out of its slot. */
BOOLEAN DeliverLocked(PDIAG_DEVICE_CONTEXT Context, WDFMEMORY Memory, WDFREQUEST *Filled) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    PUSB_MEMORY_CONTEXT memoryContext = GetUsbMemoryContext(Memory);
    if (memoryContext->DataLength != 0 && Context->CurrentReadRequest != NULL) {
        if (DiagFillHeldRead(Context, Memory, memoryContext)) {
            *Filled = Context->CurrentReadRequest;
            Context->CurrentReadRequest = NULL;
        }
    }
    WDFCOLLECTION target =
        memoryContext->DataLength == 0 ? usb->FreeReadMemoryCollection : usb->ReadMemoryCollection;
    NTSTATUS status = WdfCollectionAdd(target, Memory);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sCould not list a receive buffer (WdfCollectionAdd: %X); it stays parked\n",
                  VORN_TRACE_PREFIX, status);
        return FALSE;
    }
    return TRUE;
}

/* Gives a pump request back to UsbReadRequestCollection (ReadSyncSpinLock
 * held). FALSE when it could not be listed: the caller keeps it in its slot. */
BOOLEAN ReturnReadRequestLocked(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    NTSTATUS status = WdfCollectionAdd(Context->Usb.UsbReadRequestCollection, Request);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sCould not list a receive request (WdfCollectionAdd: %X); it stays parked\n",
                  VORN_TRACE_PREFIX, status);
        return FALSE;
    }
    return TRUE;
}

/* Delivers the parked buffers whose turn has come, in submission order, and
 * gives each delivered buffer's request back to the pump (ReadSyncSpinLock
 * held). A slot holds a buffer with its request, or (once the buffer is
 * delivered) a request still to be given back. A buffer or request that
 * cannot be listed stays in its slot and the delivery stops there, so later
 * buffers never overtake it; the next delivery or kick tries again. Returns
 * the read that was filled. */
WDFREQUEST DeliverParkedLocked(PDIAG_DEVICE_CONTEXT Context) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    WDFREQUEST filled = NULL;
    for (BOOLEAN more = TRUE; more;) {
        more = FALSE;
        for (ULONG i = 0; i < ARRAYSIZE(usb->ParkedReadMemory); ++i) {
            WDFMEMORY parked = usb->ParkedReadMemory[i];
            if (parked != NULL) {
                if (GetUsbMemoryContext(parked)->Sequence != usb->ReadDeliverSequence) continue;
                if (!DeliverLocked(Context, parked, &filled)) return filled;
                usb->ParkedReadMemory[i] = NULL;
                ++usb->ReadDeliverSequence;
                more = TRUE;
            }
            if (usb->ParkedReadRequest[i] != NULL && usb->ParkedReadMemory[i] == NULL) {
                if (!ReturnReadRequestLocked(Context, usb->ParkedReadRequest[i])) return filled;
                usb->ParkedReadRequest[i] = NULL;
            }
        }
    }
    return filled;
}

/* Delivers a finished transfer's buffer in submission order, and any parked
 * buffers that were waiting for it. Every finished buffer is parked with its
 * request first: a request that could be sent again while its buffer waits
 * would let more transfers finish than there are slots to park them in.
 * Returns the read that was filled. */
WDFREQUEST DeliverInOrder(PDIAG_DEVICE_CONTEXT Context, WDFMEMORY Memory, WDFREQUEST Request)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    DIAG_LOCK(Context, ReadSyncSpinLock);
    BOOLEAN parked = FALSE;
    for (ULONG i = 0; i < ARRAYSIZE(usb->ParkedReadMemory) && !parked; ++i) {
        if (usb->ParkedReadMemory[i] == NULL && usb->ParkedReadRequest[i] == NULL) {
            usb->ParkedReadMemory[i] = Memory;
            usb->ParkedReadRequest[i] = Request;
            parked = TRUE;
        }
    }
    // Only the pump's two requests ever hold a slot, so one is always free.
    WDFREQUEST filled = DeliverParkedLocked(Context);
    if (!parked) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sNo slot to park a receive buffer\n", VORN_TRACE_PREFIX);
        if (DeliverLocked(Context, Memory, &filled)) (void)ReturnReadRequestLocked(Context, Request);
    }
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    return filled;
}

VOID CompleteFilledRead(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Read)
{
    PREQUEST_CONTEXT readContext = GetRequestContext(Read);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sCompleting IoRead. length : %Id\n", VORN_TRACE_PREFIX,
              ULONG_PTR(readContext->Information));
    (void)CancelTimer(Context->ReadRequestIntervalTimer);
    (void)CancelTimer(Context->ReadRequestTotalTimer);
    (void)ClearCancelRoutine(Read);
    readContext->Status = STATUS_SUCCESS;
    CompleteRequest(Read, STATUS_SUCCESS, readContext->Information);
}

VOID InitPipeSendOptions(PWDF_REQUEST_SEND_OPTIONS Options)
{
    WDF_REQUEST_SEND_OPTIONS_INIT(Options, WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(Options, VORN_RELATIVE_MS(1000));
}

/* Empty buffers a read could not give back (a failed listing) stay at the
 * head of ReadMemoryCollection; they go back to the free ones here, listed
 * there before they leave (ReadSyncSpinLock held). */
VOID ReturnEmptyReadMemoryLocked(PDIAG_DEVICE_CONTEXT Context) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    for (;;) {
        WDFMEMORY memory = static_cast<WDFMEMORY>(WdfCollectionGetFirstItem(usb->ReadMemoryCollection));
        if (memory == NULL || GetUsbMemoryContext(memory)->DataLength != 0) return;
        if (!NT_SUCCESS(WdfCollectionAdd(usb->FreeReadMemoryCollection, memory))) return;
        WdfCollectionRemove(usb->ReadMemoryCollection, memory);
    }
}

/* When every buffer holds unread data, the receive holds the handshake
 * settings ask for are reported, and SERIAL_EV_RX80FULL when the caller
 * collects events; otherwise no hold (ReadSyncSpinLock held). */
VOID NoteReceiveHoldsLocked(PDIAG_DEVICE_CONTEXT Context, PULONG Events) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    if (WdfCollectionGetCount(usb->FreeReadMemoryCollection) != 0 ||
        WdfCollectionGetCount(usb->ReadMemoryCollection) != usb->ReadMemoryLimitNum) {
        Context->RxHoldReasons = 0;
        return;
    }
    if ((Context->HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE)
        Context->RxHoldReasons |= DIAG_RX_HOLD_DTR;
    if ((Context->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE)
        Context->RxHoldReasons |= DIAG_RX_HOLD_RTS;
    if ((Context->HandFlow.FlowReplace & SERIAL_AUTO_RECEIVE) != 0) Context->RxHoldReasons |= DIAG_RX_HOLD_XOFF;
    if (Events != NULL) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ | DBG_RX_AMOUNT, "%sIssue SERIAL_EV_RX80FULL.\n", VORN_TRACE_PREFIX);
        *Events |= SERIAL_EV_RX80FULL;
    } else {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ | DBG_RX_AMOUNT, "%sNo Memory yet.\n", VORN_TRACE_PREFIX);
    }
}

/* Sends a transfer for each free request and buffer, numbering each, until
 * one runs out or the pump is stopped. Called by the one kicker at work
 * (ReadKickActive set), without ReadSyncSpinLock. */
NTSTATUS SendFreeBuffers(PDIAG_DEVICE_CONTEXT Context)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    DIAG_LOCK(Context, ReadSyncSpinLock);
    for (;;) {
        WDFREQUEST request = static_cast<WDFREQUEST>(WdfCollectionGetFirstItem(usb->UsbReadRequestCollection));
        WDFMEMORY memory = static_cast<WDFMEMORY>(WdfCollectionGetFirstItem(usb->FreeReadMemoryCollection));
        if (request == NULL || memory == NULL || !PumpCanSendLocked(usb)) {
            usb->ReadKickActive = FALSE;
            DIAG_UNLOCK(Context, ReadSyncSpinLock);
            return STATUS_SUCCESS;
        }
        WdfCollectionRemove(usb->UsbReadRequestCollection, request);
        WdfCollectionRemove(usb->FreeReadMemoryCollection, memory);
        PUSB_MEMORY_CONTEXT memoryContext = GetUsbMemoryContext(memory);
        memoryContext->Sequence = usb->ReadSubmitSequence++;
        memoryContext->DataLength = 0;
        memoryContext->DataOffset = 0;
        DIAG_UNLOCK(Context, ReadSyncSpinLock);
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sKicking USB Read. request = %p.\n", VORN_TRACE_PREFIX, request);

        NTSTATUS status = WdfUsbTargetPipeFormatRequestForRead(usb->BulkReadPipe, request, memory, NULL);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sWdfUsbTargetPipeFormatRequestForRead Failed\n",
                      VORN_TRACE_PREFIX);
        } else {
            WdfRequestSetCompletionRoutine(request, UsbTargetPipeReadCompletionRoutine, memory);
            if (!WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(usb->BulkReadPipe), WDF_NO_SEND_OPTIONS)) {
                status = WdfRequestGetStatus(request);
                VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sWdfRequestSend failed\n", VORN_TRACE_PREFIX);
            }
        }
        if (!NT_SUCCESS(status)) {
            // Nothing was received: the buffer takes its turn empty, so the
            // transfers numbered after it are not held back.
            WDF_REQUEST_REUSE_PARAMS reuse;
            WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
            (void)WdfRequestReuse(request, &reuse);
            DIAG_LOCK(Context, ReadSyncSpinLock);
            usb->ReadKickActive = FALSE;
            DIAG_UNLOCK(Context, ReadSyncSpinLock);
            WDFREQUEST filled = DeliverInOrder(Context, memory, request);
            if (filled != NULL) CompleteFilledRead(Context, filled);
            return status;
        }
        DIAG_LOCK(Context, ReadSyncSpinLock);
    }
}

/* Sorts a finished transfer's status into its class, in one switch: data
 * (the error count starts again), device gone (the pump stops), cancelled
 * (the host stopped the pipe: a close, a sleep, a reset; nothing to do), or
 * any other error (counted; a reset is asked for, or the pump stops after
 * MaxReadErrors in a row). TRUE when the caller must queue the read-pipe
 * reset. */
BOOLEAN NoteTransferOutcome(PDIAG_DEVICE_CONTEXT Context, NTSTATUS Status, USBD_STATUS UsbdStatus, ULONG Bytes)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    if (NT_SUCCESS(Status)) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ | DBG_RX_AMOUNT, "%sNumber of bytes Read: %Id\n",
                  VORN_TRACE_PREFIX, ULONG_PTR(Bytes));
        if (Bytes == 0) VornTrace(TRACE_LEVEL_WARNING, DBG_READ, "%sZero length read occured\n", VORN_TRACE_PREFIX);
        DIAG_LOCK(Context, ReadSyncSpinLock);
        usb->ErrorCount = 0;
        DIAG_UNLOCK(Context, ReadSyncSpinLock);
        return FALSE;
    }
    VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sRead failed: request Status 0x%x UsbdStatus 0x%x\n", VORN_TRACE_PREFIX,
              Status, UsbdStatus);
    BOOLEAN reset = FALSE;
    DIAG_LOCK(Context, ReadSyncSpinLock);
    switch (Status) {
    case STATUS_DEVICE_NOT_CONNECTED:
        PumpStopLocked(usb, TRUE);
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sSTATUS_DEVICE_NOT_CONNECTED. ReadPipeStopped.\n", VORN_TRACE_PREFIX);
        break;
    case STATUS_NO_SUCH_DEVICE:
        PumpStopLocked(usb, TRUE);
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sSTATUS_NO_SUCH_DEVICE. ReadPipeStopped.\n", VORN_TRACE_PREFIX);
        break;
    case STATUS_CANCELLED:
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sSTATUS_CANCELLED.\n", VORN_TRACE_PREFIX);
        break;
    default:
        if (usb->ErrorCount >= MaxReadErrors) {
            PumpStopLocked(usb, TRUE);
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sRetry over. ReadPipeStopped.\n", VORN_TRACE_PREFIX);
        } else {
            ++usb->ErrorCount;
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sTry more Read. ErrorCount=%d\n", VORN_TRACE_PREFIX,
                      usb->ErrorCount);
            reset = PumpBeginResetLocked(usb);
        }
        break;
    }
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    return reset;
}

/* The read-pipe reset work item's step, ReadPipeWaitLock held: the pipe's
 * transfers cancelled (their bytes delivered), the pipe reset, and the pump
 * sending again unless it was stopped meanwhile. A reset that fails leaves
 * the error count as it is: the pump tries again, and the next failures
 * lead to another reset or, after MaxReadErrors, stop it. */
VOID ResetReadPipe(PDIAG_DEVICE_CONTEXT Context)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(usb->BulkReadPipe);
    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    WDF_REQUEST_SEND_OPTIONS options;
    InitPipeSendOptions(&options);
    NTSTATUS status = WdfUsbTargetPipeResetSynchronously(usb->BulkReadPipe, WDF_NO_HANDLE, &options);
    if (!NT_SUCCESS(status))
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%s<WI>WdfUsbTargetPipeResetSynchronously(BulkReadPipe) failed\n",
                  VORN_TRACE_PREFIX);
    DIAG_LOCK(Context, ReadSyncSpinLock);
    if (NT_SUCCESS(status)) usb->ErrorCount = 0;
    PumpEndResetLocked(usb);
    const BOOLEAN stopped = usb->ReadPipeStopped;
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    if (stopped) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%s<WI>Read Pipe has already been stopped.\n", VORN_TRACE_PREFIX);
        return;
    }
    status = WdfIoTargetStart(target);
    if (!NT_SUCCESS(status)) {
        // Nothing can be received on a stopped target: say so and stop.
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%s<WI>WdfIoTargetStart(BulkReadPipe) Failed %X\n", VORN_TRACE_PREFIX,
                  status);
        DIAG_LOCK(Context, ReadSyncSpinLock);
        PumpStopLocked(usb, TRUE);
        DIAG_UNLOCK(Context, ReadSyncSpinLock);
        return;
    }
    status = KickUsbRead(Context, NULL);
    if (!NT_SUCCESS(status))
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%s<WI>KickUsbRead Failed %X\n", VORN_TRACE_PREFIX, status);
}

} // namespace

LONGLONG DiagRelativeTime(ULONGLONG Milliseconds)
{
    const ULONGLONG longest = static_cast<ULONGLONG>(MAXLONGLONG) / 10000;
    if (Milliseconds > longest) return -MAXLONGLONG;
    return -static_cast<LONGLONG>(Milliseconds * 10000);
}

NTSTATUS StartUsbRead(PDIAG_DEVICE_CONTEXT Context)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    NTSTATUS status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(usb->BulkReadPipe));
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sWdfIoTargetStart(BulkReadPipe) Failed %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    DIAG_LOCK(Context, ReadSyncSpinLock);
    PumpStartLocked(usb);
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    return KickUsbRead(Context, NULL);
}

NTSTATUS KickUsbRead(PDIAG_DEVICE_CONTEXT Context, PULONG Events)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    DIAG_LOCK(Context, ReadSyncSpinLock);
    // Buffers and requests left parked by a failed listing get another try.
    WDFREQUEST filled = DeliverParkedLocked(Context);
    ReturnEmptyReadMemoryLocked(Context);
    BOOLEAN send = FALSE;
    if (!PumpCanSendLocked(usb)) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sReadPipeStopped. No kicking USB Read.\n", VORN_TRACE_PREFIX);
    } else {
        NoteReceiveHoldsLocked(Context, Events);
        if (WdfCollectionGetCount(usb->UsbReadRequestCollection) == 0) {
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sAll the Requests are busy.\n", VORN_TRACE_PREFIX);
        } else if (WdfCollectionGetCount(usb->FreeReadMemoryCollection) != 0 && !usb->ReadKickActive) {
            // (A kicker at work, possibly this thread below its own send,
            // looks again under the lock before it stops and sends what is
            // free now.)
            usb->ReadKickActive = TRUE;
            send = TRUE;
        }
    }
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    if (filled != NULL) CompleteFilledRead(Context, filled);
    return send ? SendFreeBuffers(Context) : STATUS_SUCCESS;
}

VOID UsbTargetPipeReadCompletionRoutine(WDFREQUEST Request, WDFIOTARGET Target,
                                        PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context)
{
    WDFMEMORY memory = static_cast<WDFMEMORY>(Context);
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(WdfIoTargetGetDevice(Target));
    PDIAG_USB_CONTEXT usb = &context->Usb;
    NTSTATUS status = Params->IoStatus.Status;
    PWDF_USB_REQUEST_COMPLETION_PARAMS usbParams = Params->Parameters.Usb.Completion;
    ULONG events = 0;
    ULONG bytes = usbParams != NULL ? static_cast<ULONG>(usbParams->Parameters.PipeRead.Length) : 0;

    if (bytes != 0 || NT_SUCCESS(status)) events |= SERIAL_EV_RXCHAR;
    if (NoteTransferOutcome(context, status, usbParams != NULL ? usbParams->UsbdStatus : 0, bytes) &&
        !NT_SUCCESS(CreateAndEnqueueWorkItem(context, usb, DiagEvtWorkItemResetUsbReadPipe, 0))) {
        // No reset can run: the pump goes on without it. A pipe that still
        // fails counts another error and asks for a reset again, and stops
        // for good only after MaxReadErrors in a row.
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sThe read pipe reset could not be queued; receiving goes on\n",
                  VORN_TRACE_PREFIX);
        DIAG_LOCK(context, ReadSyncSpinLock);
        PumpEndResetLocked(usb);
        DIAG_UNLOCK(context, ReadSyncSpinLock);
    }

    DIAG_LOCK(context, SyncSpinLock);
    context->PerfStats.ReceivedCount += bytes;
    context->WmiPerfData.ReceivedCount += bytes;
    DIAG_UNLOCK(context, SyncSpinLock);

    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    // Reused now, but back in UsbReadRequestCollection only with its
    // buffer delivered (DeliverInOrder).
    (void)WdfRequestReuse(Request, &reuse);

    // The buffer is this routine's own until it is delivered.
    PUSB_MEMORY_CONTEXT memoryContext = GetUsbMemoryContext(memory);
    memoryContext->DataOffset = 0;
    memoryContext->DataLength = bytes;
    DIAG_LOCK(context, WaitMaskSyncSpinLock);
    const ULONG waitMask = context->WaitMask;
    const UCHAR eventChar = context->Chars.EventChar;
    DIAG_UNLOCK(context, WaitMaskSyncSpinLock);
    if ((waitMask & SERIAL_EV_RXFLAG) != 0 && bytes != 0) {
        const UCHAR *data = static_cast<const UCHAR *>(WdfMemoryGetBuffer(memory, NULL));
        for (ULONG i = 0; i < bytes; ++i) {
            if (data[i] == eventChar) {
                events |= SERIAL_EV_RXFLAG;
                break;
            }
        }
    }

    WDFREQUEST filled = DeliverInOrder(context, memory, Request);
    (void)KickUsbRead(context, &events);
    if (filled != NULL) CompleteFilledRead(context, filled);
    CompleteWaitOnMask(context, events);
}

NTSTATUS CreateAndEnqueueWorkItem(PDIAG_DEVICE_CONTEXT Context, PDIAG_USB_CONTEXT UsbContext,
                                  PFN_WDF_WORKITEM Callback, ULONG Parameter)
{
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, Callback);
    config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORKITEM_CONTEXT);
    attributes.ParentObject = Context->Device;
    WDFWORKITEM workItem = NULL;
    NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sWdfWorkItemCreate failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    PWORKITEM_CONTEXT workContext = GetWorkItemContext(workItem);
    workContext->DeviceContext = Context;
    workContext->UsbContext = UsbContext;
    workContext->Parameter = Parameter;
    WdfWorkItemEnqueue(workItem);
    return status;
}

VOID DiagEvtWorkItemResetUsbReadPipe(WDFWORKITEM WorkItem)
{
    PWORKITEM_CONTEXT workContext = GetWorkItemContext(WorkItem);
    PDIAG_DEVICE_CONTEXT context = workContext->DeviceContext;
    PDIAG_USB_CONTEXT usb = workContext->UsbContext;
    if (context == NULL || usb == NULL) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sSTATUS_INVALID_PARAMETER\n", VORN_TRACE_PREFIX);
        WdfObjectDelete(WorkItem);
        return;
    }

    DIAG_WAIT_LOCK(context, ReadPipeWaitLock);
    if (!IsDeviceOpened(context)) {
        // The reset stays marked pending: the next open resets the pipes
        // itself and clears it.
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%s<WI>device has already been closed.\n", VORN_TRACE_PREFIX);
    } else {
        ResetReadPipe(context);
    }
    DIAG_WAIT_UNLOCK(context, ReadPipeWaitLock);
    WdfObjectDelete(WorkItem);
}

NTSTATUS StopUsbRead(PDIAG_DEVICE_CONTEXT Context)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    DIAG_LOCK(Context, ReadSyncSpinLock);
    PumpStopLocked(usb, FALSE);
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sReadPipeStopped has been Set.\n", VORN_TRACE_PREFIX);

    // Returns once the completion routines of the cancelled transfers have
    // run; they find ReadPipeStopped and send nothing new.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(usb->BulkReadPipe), WdfIoTargetCancelSentIo);

    WDF_REQUEST_SEND_OPTIONS options;
    InitPipeSendOptions(&options);
    NTSTATUS status = WdfUsbTargetPipeAbortSynchronously(usb->BulkReadPipe, WDF_NO_HANDLE, &options);
    for (ULONG retry = 0; status == STATUS_INSUFFICIENT_RESOURCES && retry < AbortRetries; ++retry) {
        LARGE_INTEGER delay;
        delay.QuadPart = VORN_RELATIVE_MS(100);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &delay);
        status = WdfUsbTargetPipeAbortSynchronously(usb->BulkReadPipe, WDF_NO_HANDLE, &options);
    }
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sWdfUsbTargetPipeAbortSynchronously(BulkReadPipe) Failed.\n",
                  VORN_TRACE_PREFIX);
    } else {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sWdfUsbTargetPipeAbortSynchronously(BulkReadPipe) done.\n",
                  VORN_TRACE_PREFIX);
    }
    return status;
}

VOID FlushReadMemoryCollection(PDIAG_DEVICE_CONTEXT Context)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    DIAG_LOCK(Context, ReadSyncSpinLock);
    // DataLength and DataOffset stay: the next transfer into a buffer sets them.
    while (WdfCollectionGetCount(usb->ReadMemoryCollection) != 0) {
        WDFOBJECT memory = WdfCollectionGetFirstItem(usb->ReadMemoryCollection);
        if (!NT_SUCCESS(WdfCollectionAdd(usb->FreeReadMemoryCollection, memory))) {
            // Keep the buffer where it is rather than lose it from both.
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
            break;
        }
        WdfCollectionRemove(usb->ReadMemoryCollection, memory);
    }
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
}
