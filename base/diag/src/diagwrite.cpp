/* Writes and the immediate character: the request itself is formatted and
 * sent to the bulk OUT pipe as one transfer; a length that is a whole
 * number of packets gets a closing transfer (a zero-length packet, or the
 * last byte on its own when EnableDevidedPacketAsZLP is set). Requests on
 * the pipe are listed in WriteRequestCollection for stop, cancel, purge,
 * the transmit counts and SERIAL_EV_TXEMPTY.
 *
 * WriteSyncSpinLock guards WriteRequestCollection only; it is never held
 * while a request is sent, cancelled or completed. EvtIoWrite, the stop and
 * resume notices and the control path run in the device's synchronisation
 * scope; the completion routine runs beside them at dispatch level. */
#include "diag.h"

namespace {

// Completes a request that never reached the pipe. The status is copied into the request context
// so the context and the completion agree. Information is whatever the context already holds,
// which EvtIoWrite and StartImmediateChar set to 0, so the caller sees no bytes written.
VOID FailBeforeSend(WDFREQUEST Request, NTSTATUS Status)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Status = Status;
    CompleteRequest(Request, Status, requestContext->Information);
}

// The timeout is multiplier × Length + constant, computed in 64 bits so a large product cannot
// wrap in a ULONG. For example, multiplier 10, constant 100 and Length 64 give 740. When both
// values are 0, no timeout is set and the send waits without limit.
VOID InitWriteSendOptions(PDIAG_DEVICE_CONTEXT Context, ULONG Length, PWDF_REQUEST_SEND_OPTIONS Options)
{
    WDF_REQUEST_SEND_OPTIONS_INIT(Options, 0);
    // The two values are copied under SyncSpinLock, the lock they are stored under, so a
    // concurrent settings change is never seen half-applied.
    DIAG_LOCK(Context, SyncSpinLock);
    const ULONG multiplier = Context->Timeouts.WriteTotalTimeoutMultiplier;
    const ULONG constant = Context->Timeouts.WriteTotalTimeoutConstant;
    DIAG_UNLOCK(Context, SyncSpinLock);
    if (multiplier != 0 || constant != 0)
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(Options,
                                             DiagRelativeTime(static_cast<ULONGLONG>(multiplier) * Length + constant));
}

VOID RemoveFromWriteCollection(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    DIAG_LOCK(Context, WriteSyncSpinLock);
    WdfCollectionRemove(Context->Usb.WriteRequestCollection, Request);
    DIAG_UNLOCK(Context, WriteSyncSpinLock);
}

/* Index of Request in WriteRequestCollection, or MAXULONG (WriteSyncSpinLock held). */
ULONG FindWriteLocked(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request) VORN_REQUIRES(WriteSyncSpinLockRole)
{
    // A linear scan that returns the first matching index; the caller must hold WriteSyncSpinLock
    // for the whole scan.
    ULONG count = WdfCollectionGetCount(Context->Usb.WriteRequestCollection);
    for (ULONG i = 0; i < count; ++i)
        if (WdfCollectionGetItem(Context->Usb.WriteRequestCollection, i) == Request) return i;
    return MAXULONG;
}

} // namespace

// TRUE only when the queue holds no requests and the driver holds none that were delivered from
// it. The completion routine pairs this with an empty WriteRequestCollection to decide on
// SERIAL_EV_TXEMPTY.
BOOLEAN IsIoQueueIdle(WDFQUEUE Queue)
{
    WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(Queue, NULL, NULL);
    return (state & WdfIoQueueNoRequests) != 0 && (state & WdfIoQueueDriverNoRequests) != 0 ? TRUE : FALSE;
}

VOID EvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(WdfIoQueueGetDevice(Queue));
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(Request, &params);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE | DBG_TX_AMOUNT, "%sEvtIoWrite(%p) length %Id\n", VORN_TRACE_PREFIX,
              Request, Length);
    // RequestType lets the completion routine tell plain writes from the immediate-character
    // control request when it clamps Information.
    requestContext->RequestType = params.Type;
    requestContext->Length = static_cast<ULONG>(Length);
    requestContext->Status = STATUS_SUCCESS;
    requestContext->Information = 0;
    // A zero-length write completes here with success and never touches the pipe or
    // WriteRequestCollection.
    if (Length == 0) {
        CompleteRequest(Request, STATUS_SUCCESS, 0);
        return;
    }
    StartIoWrite(context, Request);
}

// Shared by EvtIoWrite and StartImmediateChar; both set Length and Information in the request
// context before calling. The order is format, completion routine, timeout, add to the collection,
// send. Adding before the send means the completion routine, which may run before WdfRequestSend
// returns, always finds the request to remove. It also lets stop, cancel and purge see the request
// while it is on the pipe.
VOID StartIoWrite(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    WDFMEMORY memory = NULL;
    NTSTATUS status = WdfRequestRetrieveInputMemory(Request, &memory);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_WRITE, "%sWdfRequestRetrieveInputMemory failed %X\n", VORN_TRACE_PREFIX,
                  status);
        FailBeforeSend(Request, status);
        return;
    }

    // Both flags are reset here because the completion routine reads them to decide whether a
    // second, closing transfer follows.
    requestContext->SendZeroLengthPacket = FALSE;
    requestContext->SendLastByte = FALSE;
    // Exactly Length bytes go out: for the immediate character that is its
    // one byte, whatever else the caller's buffer holds. Discovery refuses
    // a pipe without a packet size.
    WDFMEMORY_OFFSET offset;
    offset.BufferOffset = 0;
    offset.BufferLength = requestContext->Length;
    // With a packet size of 64, lengths 64 and 128 need a closing transfer, while 100 does not. In
    // the last-byte mode, 128 bytes go out first as 127, then the final byte on its own, so the
    // first transfer no longer ends on a packet boundary.
    if (requestContext->Length % usb->BulkWriteMaxPacketSize == 0) {
        if (usb->EnableDevidedPacketAsZLP == 0) {
            requestContext->SendZeroLengthPacket = TRUE;
        } else {
            requestContext->SendLastByte = TRUE;
            // The memory handle is kept because the completion routine formats the last byte from
            // it after this call has returned.
            requestContext->WriteMemory = memory;
            offset.BufferLength = requestContext->Length - 1;
        }
    }
    status = WdfUsbTargetPipeFormatRequestForWrite(usb->BulkWritePipe, Request, memory, &offset);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_WRITE, "%sWdfUsbTargetPipeFormatRequest failed %X\n", VORN_TRACE_PREFIX,
                  status);
        FailBeforeSend(Request, status);
        return;
    }
    WdfRequestSetCompletionRoutine(Request, EvtRequestWriteCompletionRoutine, Context);
    WDF_REQUEST_SEND_OPTIONS options;
    // The timeout is computed from the full Length, even when only Length − 1 bytes go out in the
    // first transfer.
    InitWriteSendOptions(Context, requestContext->Length, &options);

    DIAG_LOCK(Context, WriteSyncSpinLock);
    status = WdfCollectionAdd(usb->WriteRequestCollection, Request);
    DIAG_UNLOCK(Context, WriteSyncSpinLock);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_WRITE, "%sWdfCollectionAdd failed %X\n", VORN_TRACE_PREFIX, status);
        FailBeforeSend(Request, status);
        return;
    }
    // When WdfRequestSend returns FALSE the completion routine does not run, so the request is
    // taken out of the collection and completed here instead. It is removed before completing, so
    // no completed request stays listed.
    if (!WdfRequestSend(Request, WdfUsbTargetPipeGetIoTarget(usb->BulkWritePipe), &options)) {
        status = WdfRequestGetStatus(Request);
        VornTrace(TRACE_LEVEL_ERROR, DBG_WRITE, "%sWdfRequestSend failed %x\n", VORN_TRACE_PREFIX, status);
        RemoveFromWriteCollection(Context, Request);
        FailBeforeSend(Request, status);
    }
}

// Runs once for the main transfer and, when a closing transfer is sent, a second time, because it
// re-registers itself. Bytes add up in Information across both runs. For example, 128 bytes with a
// zero-length packet give 128 + 0, and with the last byte alone they give 127 + 1.
VOID EvtRequestWriteCompletionRoutine(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                      WDFCONTEXT Context)
{
    UNREFERENCED_PARAMETER(Target);
    PDIAG_DEVICE_CONTEXT context = static_cast<PDIAG_DEVICE_CONTEXT>(Context);
    PDIAG_USB_CONTEXT usb = &context->Usb;
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    NTSTATUS status = Params->IoStatus.Status;
    PWDF_USB_REQUEST_COMPLETION_PARAMS usbParams = Params->Parameters.Usb.Completion;
    // Bytes are counted only on success; a failed transfer adds nothing to the transmit counters
    // or Information.
    ULONG bytes = 0;
    if (NT_SUCCESS(status)) {
        bytes = usbParams != NULL ? static_cast<ULONG>(usbParams->Parameters.PipeWrite.Length) : 0;
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE | DBG_TX_AMOUNT, "%sNumber of bytes written: %Id\n",
                  VORN_TRACE_PREFIX, ULONG_PTR(bytes));
    } else {
        VornTrace(TRACE_LEVEL_ERROR, DBG_WRITE, "%sWrite failed: request Status 0x%x UsbdStatus 0x%x\n",
                  VORN_TRACE_PREFIX, status, usbParams != NULL ? usbParams->UsbdStatus : 0);
    }

    DIAG_LOCK(context, SyncSpinLock);
    context->PerfStats.TransmittedCount += bytes;
    context->WmiPerfData.TransmittedCount += bytes;
    DIAG_UNLOCK(context, SyncSpinLock);

    requestContext->Information += bytes;
    requestContext->Status = status;

    // The closing transfer follows only a successful main transfer. Throughout it the request
    // stays in WriteRequestCollection, so it can still be stopped, cancelled or purged, and
    // SERIAL_EV_TXEMPTY is not signalled early.
    if (NT_SUCCESS(status) && (requestContext->SendZeroLengthPacket || requestContext->SendLastByte)) {
        if (requestContext->SendZeroLengthPacket) {
            // NULL memory and offset format a zero-length transfer.
            status = WdfUsbTargetPipeFormatRequestForWrite(usb->BulkWritePipe, Request, NULL, NULL);
        } else {
            WDFMEMORY_OFFSET last;
            // For Length 128 this sends the single byte at offset 127, the one held back by
            // StartIoWrite.
            last.BufferOffset = requestContext->Length - 1;
            last.BufferLength = 1;
            status = WdfUsbTargetPipeFormatRequestForWrite(usb->BulkWritePipe, Request, requestContext->WriteMemory,
                                                           &last);
        }
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_WRITE, "%sWdfUsbTargetPipeFormatRequest failed %X\n", VORN_TRACE_PREFIX,
                      status);
            requestContext->Status = status;
        } else {
            WdfRequestSetCompletionRoutine(Request, EvtRequestWriteCompletionRoutine, context);
            WDF_REQUEST_SEND_OPTIONS options;
            InitWriteSendOptions(context, 1, &options);
            // The flags are cleared before sending so that the second run of this routine skips
            // this branch and completes the request.
            requestContext->SendZeroLengthPacket = FALSE;
            requestContext->SendLastByte = FALSE;
            if (WdfRequestSend(Request, WdfUsbTargetPipeGetIoTarget(usb->BulkWritePipe), &options)) {
                VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE,
                          "%sEvtRequestWriteCompletionRoutine (Last One Byte Started Sending.)\n", VORN_TRACE_PREFIX);
                // The request is not completed here; the run for the closing transfer completes
                // it.
                return;
            }
            // If the closing send fails, its status is kept and the request completes below, still
            // reporting the bytes from the first transfer.
            requestContext->Status = WdfRequestGetStatus(Request);
            VornTrace(TRACE_LEVEL_ERROR, DBG_WRITE, "%sWdfRequestSend failed %x\n", VORN_TRACE_PREFIX,
                      requestContext->Status);
        }
    }

    // Removal comes before CompleteRequest on every path, so a request still found in the
    // collection under WriteSyncSpinLock has not yet been completed.
    RemoveFromWriteCollection(context, Request);
    // Information never exceeds the caller's output buffer: the immediate
    // character reports no bytes, like every buffered control request
    // without an output buffer.
    ULONG_PTR information = requestContext->Information;
    if (requestContext->RequestType == WdfRequestTypeDeviceControl) {
        WDF_REQUEST_PARAMETERS params;
        WDF_REQUEST_PARAMETERS_INIT(&params);
        WdfRequestGetParameters(Request, &params);
        if (information > params.Parameters.DeviceIoControl.OutputBufferLength)
            information = params.Parameters.DeviceIoControl.OutputBufferLength;
    }
    // The lock is taken only to read the count and is released before CompleteWaitOnMask, keeping
    // to the rule that WriteSyncSpinLock is never held while a request is completed.
    CompleteRequest(Request, requestContext->Status, information);
    DIAG_LOCK(context, WriteSyncSpinLock);
    const ULONG sending = WdfCollectionGetCount(usb->WriteRequestCollection);
    DIAG_UNLOCK(context, WriteSyncSpinLock);
    // SERIAL_EV_TXEMPTY fires only when nothing is on the pipe and the write queue holds no
    // requests, queued or delivered.
    if (sending == 0 && IsIoQueueIdle(context->WriteIoQueue)) CompleteWaitOnMask(context, SERIAL_EV_TXEMPTY);
}

// Returns whether the request is on the pipe. A stop is acknowledged with requeue FALSE, so the
// request stays with the driver and its transfer keeps running. The acknowledgement is made under
// the lock, while the request is still in the collection and so not yet completed. A resume only
// looks the request up.
BOOLEAN StopOrResumeIoWrite(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop)
{
    DIAG_LOCK(Context, WriteSyncSpinLock);
    BOOLEAN found = FindWriteLocked(Context, Request) != MAXULONG ? TRUE : FALSE;
    if (found && Stop) WdfRequestStopAcknowledge(Request, FALSE);
    DIAG_UNLOCK(Context, WriteSyncSpinLock);
    if (!found) VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE, "%sRequest may already be completed\n", VORN_TRACE_PREFIX);
    return found;
}

// Returns what WdfRequestCancelSentRequest reports. A cancelled transfer ends in the completion
// routine with a failure status, so no closing transfer is sent, and that routine removes and
// completes the request.
BOOLEAN CancelIoWrite(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    DIAG_LOCK(Context, WriteSyncSpinLock);
    BOOLEAN found = FindWriteLocked(Context, Request) != MAXULONG ? TRUE : FALSE;
    // The reference keeps the request a valid object if its completion
    // routine completes it while it is being cancelled.
    if (found) WdfObjectReferenceActual(Request, NULL, __LINE__, const_cast<PCHAR>(__FILE__));
    DIAG_UNLOCK(Context, WriteSyncSpinLock);
    if (!found) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE,
                  "%sThe Request not found in CurrentWriteRequestCollection.It may already be completed\n",
                  VORN_TRACE_PREFIX);
        return FALSE;
    }
    BOOLEAN cancelled = WdfRequestCancelSentRequest(Request);
    WdfObjectDereferenceActual(Request, NULL, __LINE__, const_cast<PCHAR>(__FILE__));
    return cancelled;
}

// Copies the pipe's requests under WriteSyncSpinLock, then cancels them after releasing it, since
// the lock is never held while cancelling. A request whose add fails is not cancelled, and that
// failure becomes the returned status. Cancel failures are only traced. Deleting the temporary
// collection drops its references.
NTSTATUS PurgeIoWriteRequest(PDIAG_DEVICE_CONTEXT Context)
{
    WDFCOLLECTION inFlight = NULL;
    NTSTATUS status = WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &inFlight);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_WRITE, "%sWdfCollectionCreate failed 0x%x\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    // The temporary collection's references keep each request valid across
    // its cancel, whatever the completion routine does meanwhile.
    DIAG_LOCK(Context, WriteSyncSpinLock);
    ULONG count = WdfCollectionGetCount(Context->Usb.WriteRequestCollection);
    for (ULONG i = 0; i < count; ++i) {
        WDFOBJECT request = WdfCollectionGetItem(Context->Usb.WriteRequestCollection, i);
        NTSTATUS added = WdfCollectionAdd(inFlight, request);
        if (!NT_SUCCESS(added)) {
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE, "%sWdfCollectionAdd Failed. request=%p\n",
                      VORN_TRACE_PREFIX, request);
            status = added;
        }
    }
    DIAG_UNLOCK(Context, WriteSyncSpinLock);

    count = WdfCollectionGetCount(inFlight);
    for (ULONG i = 0; i < count; ++i) {
        WDFREQUEST request = static_cast<WDFREQUEST>(WdfCollectionGetItem(inFlight, i));
        if (!WdfRequestCancelSentRequest(request))
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE, "%sWdfRequestCancelSentRequest Failed. request=%p\n",
                      VORN_TRACE_PREFIX, request);
    }
    WdfObjectDelete(inFlight);
    return status;
}

// Returns the first immediate-character control request on the pipe, or NULL. Plain writes never
// match, because EvtIoWrite records their own request type. The answer reflects the collection
// only at the moment of the scan.
WDFREQUEST FindRequestImmediateChar(PDIAG_DEVICE_CONTEXT Context)
{
    WDFREQUEST found = NULL;
    DIAG_LOCK(Context, WriteSyncSpinLock);
    ULONG count = WdfCollectionGetCount(Context->Usb.WriteRequestCollection);
    for (ULONG i = 0; i < count && found == NULL; ++i) {
        WDFREQUEST request = static_cast<WDFREQUEST>(WdfCollectionGetItem(Context->Usb.WriteRequestCollection, i));
        PREQUEST_CONTEXT requestContext = GetRequestContext(request);
        if (requestContext->RequestType == WdfRequestTypeDeviceControl &&
            requestContext->IoControlCode == IOCTL_SERIAL_IMMEDIATE_CHAR)
            found = request;
    }
    DIAG_UNLOCK(Context, WriteSyncSpinLock);
    return found;
}

// Only one immediate character may be on the pipe at a time. A second one is failed with
// STATUS_INVALID_PARAMETER and nothing is sent. Length is set to 1 so StartIoWrite sends just that
// byte.
VOID StartImmediateChar(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Information = 0;
    requestContext->Length = 1;
    if (FindRequestImmediateChar(Context) == NULL) {
        StartIoWrite(Context, Request);
        return;
    }
    requestContext->Status = STATUS_INVALID_PARAMETER;
    CompleteRequest(Request, STATUS_INVALID_PARAMETER, 0);
}

// FALSE means the request is not the immediate character on the pipe, and the caller handles it.
// TRUE means it was handled here, whatever the stop or cancel achieved. When both flags are set,
// suspend wins over purge.
BOOLEAN StopImmediateChar(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags)
{
    if (FindRequestImmediateChar(Context) != Request) return FALSE;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE, "%sStopping IOCTL_SERIAL_IMMEDIATE_CHAR\n", VORN_TRACE_PREFIX);
    if ((ActionFlags & WdfRequestStopActionSuspend) != 0) {
        (void)StopOrResumeIoWrite(Context, Request, TRUE);
    } else if ((ActionFlags & WdfRequestStopActionPurge) != 0) {
        (void)CancelIoWrite(Context, Request);
    }
    return TRUE;
}

BOOLEAN ResumeImmediateChar(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    // As in StopImmediateChar, FALSE leaves any other request to the caller.
    if (FindRequestImmediateChar(Context) != Request) return FALSE;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE, "%sResuming IOCTL_SERIAL_IMMEDIATE_CHAR\n", VORN_TRACE_PREFIX);
    (void)StopOrResumeIoWrite(Context, Request, FALSE);
    return TRUE;
}

// A request not found on the pipe is neither acknowledged nor cancelled here. Suspend takes
// precedence over purge when both flags are set.
VOID EvtIoWriteStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(WdfIoQueueGetDevice(Queue));
    if ((ActionFlags & WdfRequestStopActionSuspend) != 0) {
        (void)StopOrResumeIoWrite(context, Request, TRUE);
    } else if ((ActionFlags & WdfRequestStopActionPurge) != 0) {
        (void)CancelIoWrite(context, Request);
    }
}

// Nothing needs restarting: a suspended request was never taken off the pipe, so this only checks
// that it is still listed.
VOID EvtIoWriteResume(WDFQUEUE Queue, WDFREQUEST Request)
{
    (void)StopOrResumeIoWrite(DiagGetDeviceContext(WdfIoQueueGetDevice(Queue)), Request, FALSE);
}
