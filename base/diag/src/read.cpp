/* Read requests and the serial read time-outs. A read takes buffered bytes
 * oldest first; a read not yet satisfied is held as CurrentReadRequest,
 * filled by the receive pump's completions, and ended by filling, by one of
 * the two one-shot timers, by a cancel, a purge or a purge-stop.
 *
 * ReadSyncSpinLock guards CurrentReadRequest, the held read's Length,
 * Information and IntervalTime, and the receive buffers. Whoever takes the
 * read out of its slot under the lock completes it. EvtIoRead, the stop and
 * resume notices, the cancel routine and the timers run in the device's
 * synchronisation scope; the pump's completions run beside them. */
#include "diag.h"

namespace {

VOID CompleteRead(WDFREQUEST Request, NTSTATUS Status)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Status = Status;
    CompleteRequest(Request, Status, requestContext->Information);
}

/* Copies buffered bytes, oldest first, into the read until it is full or
 * nothing is buffered (ReadSyncSpinLock held). An emptied buffer is listed
 * among the free ones before it leaves ReadMemoryCollection: when that
 * listing fails it stays there empty, and the pump's next kick gives it
 * back, so the pool never loses a buffer. */
VOID TakeBufferedBytesLocked(PDIAG_DEVICE_CONTEXT Context, PREQUEST_CONTEXT ReadContext, PULONG Remaining) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    ULONG index = 0;
    WDFMEMORY memory = static_cast<WDFMEMORY>(WdfCollectionGetItem(usb->ReadMemoryCollection, index));
    while (memory != NULL && *Remaining > 0) {
        PUSB_MEMORY_CONTEXT memoryContext = GetUsbMemoryContext(memory);
        ULONG n = *Remaining < memoryContext->DataLength ? *Remaining : memoryContext->DataLength;
        NTSTATUS status = WdfMemoryCopyToBuffer(memory, memoryContext->DataOffset,
                                                static_cast<PUCHAR>(ReadContext->Buffer) + ReadContext->Information, n);
        if (!NT_SUCCESS(status)) {
            // Cannot happen for a buffer of ReadSize bytes; the bytes stay.
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sWdfMemoryCopyToBuffer failed %X\n", VORN_TRACE_PREFIX, status);
            return;
        }
        memoryContext->DataLength -= n;
        memoryContext->DataOffset += n;
        *Remaining -= n;
        ReadContext->Information += n;
        if (memoryContext->DataLength == 0 && NT_SUCCESS(WdfCollectionAdd(usb->FreeReadMemoryCollection, memory))) {
            WdfCollectionRemove(usb->ReadMemoryCollection, memory);
        } else {
            ++index;
        }
        memory = static_cast<WDFMEMORY>(WdfCollectionGetItem(usb->ReadMemoryCollection, index));
    }
}

/* TRUE when a receive buffer holds bytes no read has taken yet
 * (ReadSyncSpinLock held); empty buffers waiting to go back do not count. */
BOOLEAN HoldsUnreadBytesLocked(PDIAG_DEVICE_CONTEXT Context) VORN_REQUIRES(ReadSyncSpinLockRole)
{
    WDFCOLLECTION buffered = Context->Usb.ReadMemoryCollection;
    for (ULONG i = 0, count = WdfCollectionGetCount(buffered); i < count; ++i)
        if (GetUsbMemoryContext(WdfCollectionGetItem(buffered, i))->DataLength != 0) return TRUE;
    return FALSE;
}

/* The decoded time-outs, as the read start traces them (detail level). */
VOID TraceReadTiming(const SERIAL_TIMEOUTS *Timeouts, const DIAG_READ_TIMING *Timing)
{
    if (Timeouts->ReadIntervalTimeout == MAXULONG) {
        if (Timing->ReturnWhatIsPresent) {
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sreturnWithWhatsPresent\n", VORN_TRACE_PREFIX);
        } else if (!Timing->UseTotalTimer) {
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sTotal Timer Not used\n", VORN_TRACE_PREFIX);
        } else if (Timing->CrunchDownToOne) {
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%scrunchDownToOne\n", VORN_TRACE_PREFIX);
        } else {
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sos2ssreturn\n", VORN_TRACE_PREFIX);
        }
    } else {
        if (Timing->IntervalTime != 0) {
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%suseIntervalTimer\n", VORN_TRACE_PREFIX);
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sIntervalTime = %I64d [x100ns]\n", VORN_TRACE_PREFIX,
                      Timing->IntervalTime);
        }
        if (Timing->UseTotalTimer) {
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%suseTotalTimer\n", VORN_TRACE_PREFIX);
        } else {
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sTotal Timer Not used\n", VORN_TRACE_PREFIX);
        }
    }
    if (Timing->UseTotalTimer)
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%stotalTime = %I64d [x100ns]\n", VORN_TRACE_PREFIX,
                  Timing->TotalTime);
}

} // namespace

DIAG_READ_TIMING DiagReadTiming(const SERIAL_TIMEOUTS *Timeouts, ULONG Length)
{
    const ULONG interval = Timeouts->ReadIntervalTimeout;
    const ULONG multiplier = Timeouts->ReadTotalTimeoutMultiplier;
    const ULONG constant = Timeouts->ReadTotalTimeoutConstant;
    DIAG_READ_TIMING timing = {};
    ULONG m = multiplier;
    if (interval == MAXULONG) {
        if (constant == 0 && multiplier == 0) {
            timing.ReturnWhatIsPresent = TRUE;
        } else if (constant != MAXULONG) {
            // Wait for the first bytes, at most the total time.
            timing.UseTotalTimer = TRUE;
            timing.ReturnOnFirstBytes = TRUE;
            if (multiplier == MAXULONG) {
                timing.CrunchDownToOne = TRUE;
                m = 0;
            }
        }
        // MAXULONG for all three is refused when the time-outs are set;
        // interval and constant MAXULONG: wait for the whole length.
    } else {
        if (interval != 0) timing.IntervalTime = DiagRelativeTime(interval);
        timing.UseTotalTimer = multiplier != 0 || constant != 0 ? TRUE : FALSE;
    }
    // A product beyond what a due time can hold waits as long as one can,
    // rather than wrapping into a short (or absolute) time-out.
    if (timing.UseTotalTimer) timing.TotalTime = DiagRelativeTime(static_cast<ULONGLONG>(m) * Length + constant);
    return timing;
}

BOOLEAN DiagFillHeldRead(PDIAG_DEVICE_CONTEXT Context, WDFMEMORY Memory, PUSB_MEMORY_CONTEXT MemoryContext)
{
    WDFREQUEST read = Context->CurrentReadRequest;
    PREQUEST_CONTEXT readContext = GetRequestContext(read);
    ULONG remaining = readContext->Length - readContext->Information;
    ULONG n = remaining < MemoryContext->DataLength ? remaining : MemoryContext->DataLength;
    (void)WdfMemoryCopyToBuffer(Memory, MemoryContext->DataOffset,
                                static_cast<PUCHAR>(readContext->Buffer) + readContext->Information, n);
    MemoryContext->DataLength -= n;
    MemoryContext->DataOffset += n;
    readContext->Information += n;
    if (remaining - n == 0) return TRUE;
    if (readContext->IntervalTime != 0 && !SetTimer(Context->ReadRequestIntervalTimer, readContext->IntervalTime))
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sReadRequestIntervalTimer may have expired.\n", VORN_TRACE_PREFIX);
    return FALSE;
}

VOID EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(WdfIoQueueGetDevice(Queue));
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(Request, &params);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ | DBG_RX_AMOUNT, "%sEvtIoRead(%p) length %Id\n", VORN_TRACE_PREFIX,
              Request, Length);
    requestContext->RequestType = params.Type;
    requestContext->Length = static_cast<ULONG>(Length);
    requestContext->Information = 0;
    requestContext->Status = STATUS_SUCCESS;
    (void)StartIoRead(context, Request);
}

NTSTATUS StartIoRead(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, requestContext->Length, &requestContext->Buffer, NULL);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sWdfRequestRetrieveOutputBuffer failed %X\n", VORN_TRACE_PREFIX,
                  status);
        requestContext->Information = 0;
        CompleteRead(Request, status);
        return status;
    }

    (void)CancelTimer(Context->ReadRequestTotalTimer);
    (void)CancelTimer(Context->ReadRequestIntervalTimer);
    const SERIAL_TIMEOUTS timeouts = SerialEmuGetTimeouts(Context);
    const DIAG_READ_TIMING timing = DiagReadTiming(&timeouts, requestContext->Length);
    TraceReadTiming(&timeouts, &timing);
    requestContext->IntervalTime = timing.IntervalTime;

    BOOLEAN held = FALSE;
    BOOLEAN cancelled = FALSE;
    DIAG_LOCK(Context, ReadSyncSpinLock);
    ULONG remaining = requestContext->Length - requestContext->Information;
    TakeBufferedBytesLocked(Context, requestContext, &remaining);

    if (timing.ReturnWhatIsPresent || remaining == 0 || (timing.ReturnOnFirstBytes && requestContext->Information > 0)) {
        if (HoldsUnreadBytesLocked(Context)) {
            VornTrace(TRACE_LEVEL_WARNING, DBG_READ, "%sVSD-005 SERIAL_EV_RXCHAR raised.\n", VORN_TRACE_PREFIX);
            CompleteWaitOnMask(Context, SERIAL_EV_RXCHAR);
        }
    } else {
        if (timing.CrunchDownToOne) requestContext->Length = 1;
        if (NT_SUCCESS(SetCancelRoutine(Request, EvtIoReadCancel))) {
            if (timing.UseTotalTimer) (void)SetTimer(Context->ReadRequestTotalTimer, timing.TotalTime);
            if (timing.IntervalTime != 0) (void)SetTimer(Context->ReadRequestIntervalTimer, timing.IntervalTime);
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sPending IoRead. length : %Id\n", VORN_TRACE_PREFIX,
                      ULONG_PTR(requestContext->Length));
            Context->CurrentReadRequest = Request;
            held = TRUE;
        } else {
            // Cancelled before it could be held; it was never in the slot.
            cancelled = TRUE;
        }
    }
    DIAG_UNLOCK(Context, ReadSyncSpinLock);

    (void)KickUsbRead(Context, NULL);
    if (held) return STATUS_PENDING;
    if (cancelled) {
        CompleteRead(Request, STATUS_CANCELLED);
        return STATUS_CANCELLED;
    }
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sCompleting IoRead. length : %Id\n", VORN_TRACE_PREFIX,
              ULONG_PTR(requestContext->Information));
    CompleteRead(Request, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

VOID CancelIoRead(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, NTSTATUS Status)
{
    UNREFERENCED_PARAMETER(Request);
    DIAG_LOCK(Context, ReadSyncSpinLock);
    WDFREQUEST taken = Context->CurrentReadRequest;
    Context->CurrentReadRequest = NULL;
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    if (taken == NULL) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sRequest may already be completed\n", VORN_TRACE_PREFIX);
        return;
    }
    (void)ClearCancelRoutine(taken);
    (void)CancelTimer(Context->ReadRequestIntervalTimer);
    (void)CancelTimer(Context->ReadRequestTotalTimer);
    CompleteRead(taken, Status);
}

VOID EvtIoReadCancel(WDFREQUEST Request)
{
    WDFQUEUE queue = WdfRequestGetIoQueue(Request);
    if (queue == NULL) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sRequest may already be completed\n", VORN_TRACE_PREFIX);
        return;
    }
    CancelIoRead(DiagGetDeviceContext(WdfIoQueueGetDevice(queue)), Request, STATUS_CANCELLED);
}

VOID EvtReadRequestTotalTimerFunc(WDFTIMER Timer)
{
    CancelIoRead(DiagGetDeviceContext(WdfTimerGetParentObject(Timer)), NULL, STATUS_TIMEOUT);
}

VOID EvtReadRequestIntervalTimerFunc(WDFTIMER Timer)
{
    CancelIoRead(DiagGetDeviceContext(WdfTimerGetParentObject(Timer)), NULL, STATUS_TIMEOUT);
}

NTSTATUS PurgeIoReadRequest(PDIAG_DEVICE_CONTEXT Context)
{
    CancelIoRead(Context, NULL, STATUS_CANCELLED);
    return STATUS_SUCCESS;
}

VOID EvtIoReadStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(WdfIoQueueGetDevice(Queue));
    if ((ActionFlags & WdfRequestStopActionSuspend) != 0) {
        StopOrResumeIoRead(context, Request, TRUE);
    } else if ((ActionFlags & WdfRequestStopActionPurge) != 0) {
        CancelIoRead(context, Request, STATUS_CANCELLED);
    }
}

VOID EvtIoReadResume(WDFQUEUE Queue, WDFREQUEST Request)
{
    StopOrResumeIoRead(DiagGetDeviceContext(WdfIoQueueGetDevice(Queue)), Request, FALSE);
}

VOID StopOrResumeIoRead(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop)
{
    WDFREQUEST cancelled = NULL;
    DIAG_LOCK(Context, ReadSyncSpinLock);
    WDFREQUEST held = Context->CurrentReadRequest;
    if (held == NULL) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sCurrentReadRequest may already be completed\n",
                  VORN_TRACE_PREFIX);
    } else {
        PREQUEST_CONTEXT heldContext = GetRequestContext(held);
        if (Stop) {
            heldContext->SavedCancelRoutine = heldContext->CancelRoutine;
            (void)ClearCancelRoutine(held);
            WdfRequestStopAcknowledge(Request, FALSE);
        } else {
            // Cancelled while suspended: it leaves the slot and ends here.
            if (!NT_SUCCESS(SetCancelRoutine(held, heldContext->SavedCancelRoutine))) {
                Context->CurrentReadRequest = NULL;
                cancelled = held;
            }
            heldContext->SavedCancelRoutine = NULL;
        }
    }
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    if (cancelled != NULL) {
        (void)CancelTimer(Context->ReadRequestIntervalTimer);
        (void)CancelTimer(Context->ReadRequestTotalTimer);
        CompleteRead(cancelled, STATUS_CANCELLED);
    }
}

BOOLEAN SetTimer(WDFTIMER Timer, LONGLONG DueTime)
{
    BOOLEAN restarted = WdfTimerStart(Timer, DueTime);
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_UTIL, restarted ? "%sTimer was Reset during running.\n" : "%sTimer Started.\n",
              VORN_TRACE_PREFIX);
    return restarted;
}

BOOLEAN CancelTimer(WDFTIMER Timer)
{
    BOOLEAN stopped = WdfTimerStop(Timer, FALSE);
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_UTIL,
              stopped ? "%sTimer Stopped.\n" : "%sTimer was not running or already expired.\n", VORN_TRACE_PREFIX);
    return stopped;
}

VOID DrainTimers(PDIAG_DEVICE_CONTEXT Context)
{
    WDFTIMER timers[] = {Context->ReadRequestTotalTimer, Context->ReadRequestIntervalTimer};
    for (WDFTIMER timer : timers) {
        BOOLEAN stopped = WdfTimerStop(timer, TRUE);
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_UTIL,
                  stopped ? "%sTimer Stopped.\n" : "%sTimer was not running or already expired.\n", VORN_TRACE_PREFIX);
    }
}
