/* The receive pump: while the port is open, two framework requests carry
 * receive buffers to the bulk IN pipe and back. A filled buffer goes into
 * the held read, or waits in ReadMemoryCollection (oldest first) until a
 * read takes it. Transfer errors reset the pipe from a work item; a device
 * that is gone stops the pump.
 *
 * Threads: the completion routine runs at dispatch level outside the
 * device's synchronisation scope, possibly twice at once. ReadSyncSpinLock
 * guards the collections, the two flags, ErrorCount, RxHoldReasons, the
 * buffers' contexts, the sequence numbers and the held read; it is released
 * before a request is sent or completed and before CompleteWaitOnMask.
 * SyncSpinLock guards the byte counters. ReadPipeWaitLock orders the reset
 * work item against the stop at power-down.
 *
 * Order: each transfer is numbered when it is sent (in its buffer's
 * context); completions deliver strictly in that order, an early one
 * parking its buffer (and its request, which goes back to the pump only
 * with its buffer delivered) until its predecessor has delivered. A transfer that
 * fails or is cancelled still delivers the bytes it reports: the device
 * has sent them and will not send them again. */
#include "diag.h"

namespace {

const ULONG MaxReadErrors = 5;
const ULONG AbortRetries = 5;

/* A buffer's data goes to the held read and what is left to the end of
 * ReadMemoryCollection; an empty buffer goes back to the free ones.
 * ReadSyncSpinLock held. Returns the read it filled, taken out of its slot. */
WDFREQUEST DeliverLocked(PDIAG_DEVICE_CONTEXT Context, WDFMEMORY Memory)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    PUSB_MEMORY_CONTEXT memoryContext = GetUsbMemoryContext(Memory);
    WDFREQUEST filled = NULL;
    if (memoryContext->DataLength != 0 && Context->CurrentReadRequest != NULL) {
        if (DiagFillHeldRead(Context, Memory, memoryContext)) {
            filled = Context->CurrentReadRequest;
            Context->CurrentReadRequest = NULL;
        }
    }
    WDFCOLLECTION target =
        memoryContext->DataLength == 0 ? usb->FreeReadMemoryCollection : usb->ReadMemoryCollection;
    if (!NT_SUCCESS(WdfCollectionAdd(target, Memory)))
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
    return filled;
}

/* Delivers a finished transfer's buffer in submission order, and any parked
 * buffers that were waiting for it, and gives each delivered buffer's request
 * back to the pump. An early buffer is parked with its request: a request
 * that could be sent again while its buffer waits would let more transfers
 * finish than there are slots to park them in. Returns the read that was
 * filled. */
WDFREQUEST DeliverInOrder(PDIAG_DEVICE_CONTEXT Context, WDFMEMORY Memory, WDFREQUEST Request)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    WDFREQUEST filled = NULL;
    WdfSpinLockAcquire(Context->ReadSyncSpinLock);
    if (GetUsbMemoryContext(Memory)->Sequence != usb->ReadDeliverSequence) {
        for (ULONG i = 0; i < ARRAYSIZE(usb->ParkedReadMemory); ++i) {
            if (usb->ParkedReadMemory[i] == NULL) {
                usb->ParkedReadMemory[i] = Memory;
                usb->ParkedReadRequest[i] = Request;
                Memory = NULL;
                break;
            }
        }
        if (Memory != NULL) {
            // At most two buffers are undelivered (see above), so a slot is
            // always free.
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sNo slot to park a receive buffer\n", VORN_TRACE_PREFIX);
            filled = DeliverLocked(Context, Memory);
            (void)WdfCollectionAdd(usb->UsbReadRequestCollection, Request);
        }
        WdfSpinLockRelease(Context->ReadSyncSpinLock);
        return filled;
    }
    filled = DeliverLocked(Context, Memory);
    (void)WdfCollectionAdd(usb->UsbReadRequestCollection, Request);
    ++usb->ReadDeliverSequence;
    for (BOOLEAN more = TRUE; more;) {
        more = FALSE;
        for (ULONG i = 0; i < ARRAYSIZE(usb->ParkedReadMemory); ++i) {
            WDFMEMORY parked = usb->ParkedReadMemory[i];
            if (parked != NULL && GetUsbMemoryContext(parked)->Sequence == usb->ReadDeliverSequence) {
                WDFREQUEST parkedRequest = usb->ParkedReadRequest[i];
                usb->ParkedReadMemory[i] = NULL;
                usb->ParkedReadRequest[i] = NULL;
                WDFREQUEST read = DeliverLocked(Context, parked);
                if (read != NULL) filled = read;
                (void)WdfCollectionAdd(usb->UsbReadRequestCollection, parkedRequest);
                ++usb->ReadDeliverSequence;
                more = TRUE;
            }
        }
    }
    WdfSpinLockRelease(Context->ReadSyncSpinLock);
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
    WdfSpinLockAcquire(Context->ReadSyncSpinLock);
    usb->ReadPipeStopped = FALSE;
    usb->ErrorCount = 0;
    WdfSpinLockRelease(Context->ReadSyncSpinLock);
    return KickUsbRead(Context, NULL);
}

NTSTATUS KickUsbRead(PDIAG_DEVICE_CONTEXT Context, PULONG Events)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    WdfSpinLockAcquire(Context->ReadSyncSpinLock);
    if (usb->ReadPipeStopped || usb->ResetReadPipePending) {
        WdfSpinLockRelease(Context->ReadSyncSpinLock);
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sReadPipeStopped. No kicking USB Read.\n", VORN_TRACE_PREFIX);
        return STATUS_SUCCESS;
    }
    WDFREQUEST request = static_cast<WDFREQUEST>(WdfCollectionGetFirstItem(usb->UsbReadRequestCollection));
    WDFMEMORY memory = static_cast<WDFMEMORY>(WdfCollectionGetFirstItem(usb->FreeReadMemoryCollection));

    if (memory == NULL && WdfCollectionGetCount(usb->ReadMemoryCollection) == usb->ReadMemoryLimitNum) {
        // Every buffer holds unread data: report the holds the handshake
        // settings ask for.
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
    } else {
        Context->RxHoldReasons = 0;
    }

    if (request == NULL) {
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sAll the Requests are busy.\n", VORN_TRACE_PREFIX);
        WdfSpinLockRelease(Context->ReadSyncSpinLock);
        return STATUS_SUCCESS;
    }
    if (memory == NULL) {
        WdfSpinLockRelease(Context->ReadSyncSpinLock);
        return STATUS_SUCCESS;
    }
    if (usb->ReadKickActive) {
        // The kicker at work (possibly this thread, below its own send)
        // goes round again and sends what is free now.
        usb->ReadKickAgain = TRUE;
        WdfSpinLockRelease(Context->ReadSyncSpinLock);
        return STATUS_SUCCESS;
    }
    usb->ReadKickActive = TRUE;

    NTSTATUS result = STATUS_SUCCESS;
    for (;;) {
        usb->ReadKickAgain = FALSE;
        if (request == NULL || memory == NULL || usb->ReadPipeStopped || usb->ResetReadPipePending) {
            usb->ReadKickActive = FALSE;
            WdfSpinLockRelease(Context->ReadSyncSpinLock);
            return result;
        }
        WdfCollectionRemove(usb->UsbReadRequestCollection, request);
        WdfCollectionRemove(usb->FreeReadMemoryCollection, memory);
        PUSB_MEMORY_CONTEXT memoryContext = GetUsbMemoryContext(memory);
        memoryContext->Sequence = usb->ReadSubmitSequence++;
        memoryContext->DataLength = 0;
        memoryContext->DataOffset = 0;
        WdfSpinLockRelease(Context->ReadSyncSpinLock);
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
            WdfSpinLockAcquire(Context->ReadSyncSpinLock);
            usb->ReadKickActive = FALSE;
            WdfSpinLockRelease(Context->ReadSyncSpinLock);
            WDFREQUEST filled = DeliverInOrder(Context, memory, request);
            if (filled != NULL) CompleteFilledRead(Context, filled);
            return status;
        }

        WdfSpinLockAcquire(Context->ReadSyncSpinLock);
        if (usb->ReadPipeStopped || usb->ResetReadPipePending)
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%sReadPipeStopped. No kicking USB Read.\n",
                      VORN_TRACE_PREFIX);
        request = static_cast<WDFREQUEST>(WdfCollectionGetFirstItem(usb->UsbReadRequestCollection));
        memory = static_cast<WDFMEMORY>(WdfCollectionGetFirstItem(usb->FreeReadMemoryCollection));
    }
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

    if (NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ | DBG_RX_AMOUNT, "%sNumber of bytes Read: %Id\n",
                  VORN_TRACE_PREFIX, ULONG_PTR(bytes));
        if (bytes == 0) VornTrace(TRACE_LEVEL_WARNING, DBG_READ, "%sZero length read occured\n", VORN_TRACE_PREFIX);
        events |= SERIAL_EV_RXCHAR;
        WdfSpinLockAcquire(context->ReadSyncSpinLock);
        usb->ErrorCount = 0;
        WdfSpinLockRelease(context->ReadSyncSpinLock);
    } else {
        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sRead failed: request Status 0x%x UsbdStatus 0x%x\n",
                  VORN_TRACE_PREFIX, status, usbParams != NULL ? usbParams->UsbdStatus : 0);
        if (bytes != 0) events |= SERIAL_EV_RXCHAR;
        BOOLEAN reset = FALSE;
        WdfSpinLockAcquire(context->ReadSyncSpinLock);
        if (status == STATUS_DEVICE_NOT_CONNECTED) {
            usb->ReadPipeStopped = TRUE;
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sSTATUS_DEVICE_NOT_CONNECTED. ReadPipeStopped.\n",
                      VORN_TRACE_PREFIX);
        } else if (status == STATUS_NO_SUCH_DEVICE) {
            usb->ReadPipeStopped = TRUE;
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sSTATUS_NO_SUCH_DEVICE. ReadPipeStopped.\n", VORN_TRACE_PREFIX);
        } else if (status == STATUS_CANCELLED) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sSTATUS_CANCELLED.\n", VORN_TRACE_PREFIX);
        } else if (usb->ErrorCount >= MaxReadErrors) {
            usb->ReadPipeStopped = TRUE;
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%sRetry over. ReadPipeStopped.\n", VORN_TRACE_PREFIX);
        } else {
            ++usb->ErrorCount;
            VornTrace(TRACE_LEVEL_VERBOSE, DBG_READ, "%sTry more Read. ErrorCount=%d\n", VORN_TRACE_PREFIX,
                      usb->ErrorCount);
            if (!usb->ResetReadPipePending) {
                usb->ResetReadPipePending = TRUE;
                reset = TRUE;
            }
        }
        WdfSpinLockRelease(context->ReadSyncSpinLock);
        if (reset) (void)CreateAndEnqueueWorkItem(context, usb, DiagEvtWorkItemResetUsbReadPipe, 0);
    }

    WdfSpinLockAcquire(context->SyncSpinLock);
    context->PerfStats.ReceivedCount += bytes;
    context->WmiPerfData.ReceivedCount += bytes;
    WdfSpinLockRelease(context->SyncSpinLock);

    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    // Reused now, but back in UsbReadRequestCollection only with its
    // buffer delivered (DeliverInOrder).
    (void)WdfRequestReuse(Request, &reuse);

    // The buffer is this routine's own until it is delivered.
    PUSB_MEMORY_CONTEXT memoryContext = GetUsbMemoryContext(memory);
    memoryContext->DataOffset = 0;
    memoryContext->DataLength = bytes;
    WdfSpinLockAcquire(context->WaitMaskSyncSpinLock);
    const ULONG waitMask = context->WaitMask;
    const UCHAR eventChar = context->Chars.EventChar;
    WdfSpinLockRelease(context->WaitMaskSyncSpinLock);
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

    WdfWaitLockAcquire(context->ReadPipeWaitLock, NULL);
    if (!IsDeviceOpened(context)) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%s<WI>device has already been closed.\n", VORN_TRACE_PREFIX);
    } else {
        WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(usb->BulkReadPipe);
        WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
        WDF_REQUEST_SEND_OPTIONS options;
        InitPipeSendOptions(&options);
        NTSTATUS status = WdfUsbTargetPipeResetSynchronously(usb->BulkReadPipe, WDF_NO_HANDLE, &options);
        if (!NT_SUCCESS(status))
            VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%s<WI>WdfUsbTargetPipeResetSynchronously(BulkReadPipe) failed\n",
                      VORN_TRACE_PREFIX);
        WdfSpinLockAcquire(context->ReadSyncSpinLock);
        usb->ErrorCount = 0;
        usb->ResetReadPipePending = FALSE;
        const BOOLEAN stopped = usb->ReadPipeStopped;
        WdfSpinLockRelease(context->ReadSyncSpinLock);
        if (NT_SUCCESS(status)) {
            if (stopped) {
                VornTrace(TRACE_LEVEL_INFORMATION, DBG_READ, "%s<WI>Read Pipe has already been stopped.\n",
                          VORN_TRACE_PREFIX);
            } else {
                status = WdfIoTargetStart(target);
                if (!NT_SUCCESS(status)) {
                    VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%s<WI>WdfIoTargetStart(BulkReadPipe) Failed %X\n",
                              VORN_TRACE_PREFIX, status);
                } else {
                    status = KickUsbRead(context, NULL);
                    if (!NT_SUCCESS(status))
                        VornTrace(TRACE_LEVEL_ERROR, DBG_READ, "%s<WI>KickUsbRead Failed %X\n", VORN_TRACE_PREFIX,
                                  status);
                }
            }
        }
    }
    WdfWaitLockRelease(context->ReadPipeWaitLock);
    WdfObjectDelete(WorkItem);
}

NTSTATUS StopUsbRead(PDIAG_DEVICE_CONTEXT Context)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    WdfSpinLockAcquire(Context->ReadSyncSpinLock);
    usb->ReadPipeStopped = TRUE;
    WdfSpinLockRelease(Context->ReadSyncSpinLock);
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
    WdfSpinLockAcquire(Context->ReadSyncSpinLock);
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
    WdfSpinLockRelease(Context->ReadSyncSpinLock);
}
