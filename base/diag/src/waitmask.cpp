/* The serial event mask: IOCTL_SERIAL_SET_WAIT_MASK chooses the events,
 * IOCTL_SERIAL_WAIT_ON_MASK waits for one, and the data path reports events
 * with CompleteWaitOnMask. At most one wait is held, in
 * CurrentWaitOnMaskRequest; events of interest that occur while none is held
 * are remembered in HistoryMask and satisfy the next wait at once.
 *
 * WaitMaskSyncSpinLock guards WaitMask, HistoryMask and
 * CurrentWaitOnMaskRequest, and is the innermost driver lock (the read path
 * reports events while holding ReadSyncSpinLock). Requests are completed
 * after it is released. SetMask, StartWaitOnMask, the cancel routine and the
 * stop and resume steps run in the device's synchronisation scope;
 * CompleteWaitOnMask runs from completion routines beside them. */
#include "diag.h"

namespace {

VOID WriteEvents(PREQUEST_CONTEXT RequestContext, ULONG Events)
{
    *static_cast<PULONG>(RequestContext->Buffer) = Events;
}

VOID CompleteCancelled(WDFREQUEST Request)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Status = STATUS_CANCELLED;
    CompleteRequest(Request, STATUS_CANCELLED, requestContext->Information);
}

} // namespace

NTSTATUS SetMask(PDIAG_DEVICE_CONTEXT Context, PULONG NewMask)
{
    ULONG mask = *NewMask;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sNew Mask = 0x%08x\n", VORN_TRACE_PREFIX, mask);
    if ((mask & ~DIAG_VALID_WAIT_MASK) != 0) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sUnknown mask %x\n", VORN_TRACE_PREFIX, mask);
        return STATUS_INVALID_PARAMETER;
    }

    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    WDFREQUEST pending = Context->CurrentWaitOnMaskRequest;
    Context->CurrentWaitOnMaskRequest = NULL;
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);

    if (pending != NULL) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sCompleting IOCTL_SERIAL_WAIT_ON_MASK %p.\n",
                  VORN_TRACE_PREFIX, pending);
        PREQUEST_CONTEXT requestContext = GetRequestContext(pending);
        (void)ClearCancelRoutine(pending);
        WriteEvents(requestContext, 0);
        requestContext->Information = sizeof(ULONG);
        requestContext->Status = STATUS_SUCCESS;
        CompleteRequest(pending, STATUS_SUCCESS, sizeof(ULONG));
    }

    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    Context->HistoryMask &= mask;
    Context->WaitMask = mask;
    ULONG history = Context->HistoryMask;
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_IOCTL, "%sHistoryMask = 0x%08x\n", VORN_TRACE_PREFIX, history);
    return STATUS_SUCCESS;
}

VOID StartWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    WriteEvents(requestContext, 0);
    requestContext->Information = sizeof(ULONG);

    // Checked under the lock: a receive completion may empty the slot at any
    // time, even though only this routine, in the device's synchronisation
    // scope, fills it.
    BOOLEAN cancelled = FALSE;
    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    ULONG waitMask = Context->WaitMask;
    WDFREQUEST current = Context->CurrentWaitOnMaskRequest;
    if (waitMask == 0 || current != NULL) {
        DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sWaitIrp is invalid. WaitMask: %x CurrentWaitOnMaskRequest: %p\n",
                  VORN_TRACE_PREFIX, waitMask, current);
        requestContext->Status = STATUS_INVALID_PARAMETER;
        CompleteRequest(Request, STATUS_INVALID_PARAMETER, requestContext->Information);
        return;
    }
    ULONG history = Context->HistoryMask;
    if (history == 0) {
        if (NT_SUCCESS(SetCancelRoutine(Request, EvtWaitOnMaskCancel))) {
            Context->CurrentWaitOnMaskRequest = Request;
        } else {
            cancelled = TRUE;
        }
    } else {
        Context->HistoryMask = 0;
    }
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);

    if (cancelled) {
        // Cancelled before it could be held: it was never in the slot, so
        // this path is its only owner.
        CompleteCancelled(Request);
        return;
    }
    if (history == 0) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sPending IOCTL_SERIAL_WAIT_ON_MASK %p.\n", VORN_TRACE_PREFIX,
                  Request);
        return;
    }
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sEvent 0x%08x occurred prior to the wait\n", VORN_TRACE_PREFIX,
              history);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sCompleting IOCTL_SERIAL_WAIT_ON_MASK %p.\n", VORN_TRACE_PREFIX,
              Request);
    WriteEvents(requestContext, history);
    requestContext->Status = STATUS_SUCCESS;
    CompleteRequest(Request, STATUS_SUCCESS, requestContext->Information);
}

VOID CompleteWaitOnMask(PDIAG_DEVICE_CONTEXT Context, ULONG Events)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sCompleteWaitOnMask(0x%08x)\n", VORN_TRACE_PREFIX, Events);

    WDFREQUEST taken = NULL;
    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    Context->HistoryMask |= Context->WaitMask & Events;
    ULONG history = Context->HistoryMask;
    if (Context->CurrentWaitOnMaskRequest != NULL && history != 0) {
        taken = Context->CurrentWaitOnMaskRequest;
        Context->CurrentWaitOnMaskRequest = NULL;
        Context->HistoryMask = 0;
    }
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);

    if (taken == NULL) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sNo Event.\n", VORN_TRACE_PREFIX);
        return;
    }
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sCompleting IOCTL_SERIAL_WAIT_ON_MASK %p.\n", VORN_TRACE_PREFIX,
              taken);
    PREQUEST_CONTEXT requestContext = GetRequestContext(taken);
    (void)ClearCancelRoutine(taken);
    WriteEvents(requestContext, history);
    requestContext->Status = STATUS_SUCCESS;
    CompleteRequest(taken, STATUS_SUCCESS, requestContext->Information);
}

VOID CancelWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Request);
    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    WDFREQUEST taken = Context->CurrentWaitOnMaskRequest;
    Context->CurrentWaitOnMaskRequest = NULL;
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);

    if (taken == NULL) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sRequest may already be completed\n", VORN_TRACE_PREFIX);
        return;
    }
    (void)ClearCancelRoutine(taken);
    CompleteCancelled(taken);
}

VOID EvtWaitOnMaskCancel(WDFREQUEST Request)
{
    WDFQUEUE queue = WdfRequestGetIoQueue(Request);
    if (queue == NULL) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sRequest may already be completed\n", VORN_TRACE_PREFIX);
        return;
    }
    CancelWaitOnMask(DiagGetDeviceContext(WdfIoQueueGetDevice(queue)), Request);
}

// The slot is emptied by receive completions on other threads, so even a
// plain comparison reads it under its lock.
static BOOLEAN IsCurrentWaitOnMaskRequest(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    BOOLEAN current = (Request == Context->CurrentWaitOnMaskRequest) ? TRUE : FALSE;
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);
    return current;
}

BOOLEAN StopWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags)
{
    // A completion routine that empties the slot after this check leaves
    // StopOrResumeWaitOnMask / CancelWaitOnMask an empty slot, which they expect.
    if (!IsCurrentWaitOnMaskRequest(Context, Request)) return FALSE;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sStopping CurrentWaitOnMaskRequest\n", VORN_TRACE_PREFIX);
    if ((ActionFlags & WdfRequestStopActionSuspend) != 0) {
        StopOrResumeWaitOnMask(Context, Request, TRUE);
    } else if ((ActionFlags & WdfRequestStopActionPurge) != 0) {
        CancelWaitOnMask(Context, Request);
    }
    return TRUE;
}

BOOLEAN ResumeWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    if (!IsCurrentWaitOnMaskRequest(Context, Request)) return FALSE;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sResuming CurrentWaitOnMaskRequest\n", VORN_TRACE_PREFIX);
    StopOrResumeWaitOnMask(Context, Request, FALSE);
    return TRUE;
}

VOID StopOrResumeWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop)
{
    WDFREQUEST cancelled = NULL;
    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    WDFREQUEST pending = Context->CurrentWaitOnMaskRequest;
    if (pending == NULL) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sCurrentWaitOnMaskRequest may already be completed\n",
                  VORN_TRACE_PREFIX);
    } else {
        PREQUEST_CONTEXT requestContext = GetRequestContext(pending);
        if (Stop) {
            requestContext->SavedCancelRoutine = requestContext->CancelRoutine;
            (void)ClearCancelRoutine(pending);
            WdfRequestStopAcknowledge(Request, FALSE);
        } else {
            // Cancelled while suspended: take it out of the slot and end it
            // here, once the lock is released.
            if (!NT_SUCCESS(SetCancelRoutine(pending, requestContext->SavedCancelRoutine))) {
                Context->CurrentWaitOnMaskRequest = NULL;
                cancelled = pending;
            }
            requestContext->SavedCancelRoutine = NULL;
        }
    }
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);
    if (cancelled != NULL) CompleteCancelled(cancelled);
}
