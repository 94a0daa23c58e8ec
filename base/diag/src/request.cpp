/* The held-request protocol: the driver's only ways to complete a presented
 * request and to make a held request cancelable or not, and the default
 * queue's stop and resume notices, which hand each held control request to
 * the family that holds it.
 *
 * Whoever empties a request's slot under the slot's lock owns the request:
 * it takes back the cancelability (whatever that reports) and completes it.
 * A cancel routine first asks for the request's queue: none means another
 * path completed the request, and it does nothing. */
#include "diag.h"

VOID CompleteRequest(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_UTIL, "%sCompleteRequest(%p) %X %Iu\n", VORN_TRACE_PREFIX, Request, Status,
              Information);
    WdfRequestCompleteWithInformation(Request, Status, Information);
}

NTSTATUS SetCancelRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL CancelRoutine)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    // The variant that reports a cancellation instead of running the cancel
    // routine: callers hold the spin lock their cancel routine takes.
    NTSTATUS status = WdfRequestMarkCancelableEx(Request, CancelRoutine);
    if (NT_SUCCESS(status)) {
        requestContext->CancelRoutine = CancelRoutine;
    } else {
        VornTrace(TRACE_LEVEL_WARNING, DBG_UTIL, "%sWdfRequestMarkCancelableEx(%p) %X\n", VORN_TRACE_PREFIX, Request,
                  status);
    }
    return status;
}

NTSTATUS ClearCancelRoutine(WDFREQUEST Request)
{
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    NTSTATUS status = WdfRequestUnmarkCancelable(Request);
    switch (status) {
    case STATUS_SUCCESS:
        requestContext->CancelRoutine = NULL;
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_UTIL, "%sWdfRequestUnmarkCancelable(%p) succeeded\n", VORN_TRACE_PREFIX,
                  Request);
        break;
    case STATUS_INVALID_PARAMETER:
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_UTIL, "%sWdfRequestUnmarkCancelable(%p): not cancelable\n",
                  VORN_TRACE_PREFIX, Request);
        break;
    case STATUS_INVALID_DEVICE_REQUEST:
        VornTrace(TRACE_LEVEL_WARNING, DBG_UTIL, "%sWdfRequestUnmarkCancelable(%p): not owned by the driver\n",
                  VORN_TRACE_PREFIX, Request);
        break;
    case STATUS_CANCELLED:
        VornTrace(TRACE_LEVEL_WARNING, DBG_UTIL, "%sWdfRequestUnmarkCancelable(%p): cancelled\n", VORN_TRACE_PREFIX,
                  Request);
        break;
    default:
        VornTrace(TRACE_LEVEL_ERROR, DBG_UTIL, "%sWdfRequestUnmarkCancelable ERROR %X\n", VORN_TRACE_PREFIX, status);
        break;
    }
    return status;
}

VOID EvtIoDefaultStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(WdfIoQueueGetDevice(Queue));
    if (StopWaitOnMask(context, Request, ActionFlags)) return;
    if (StopImmediateChar(context, Request, ActionFlags)) return;
    if (StopVornserWaitNotify(context, Request, ActionFlags)) return;
    if (StopVornusbVorndevNotify(context, Request, ActionFlags)) return;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_UTIL,
              "%sRequest may already be completed (or could be Unknown Request)\n", VORN_TRACE_PREFIX);
}

VOID EvtIoDefaultResume(WDFQUEUE Queue, WDFREQUEST Request)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(WdfIoQueueGetDevice(Queue));
    if (ResumeWaitOnMask(context, Request)) return;
    if (ResumeImmediateChar(context, Request)) return;
    if (ResumeVornserWaitNotify(context, Request)) return;
    if (ResumeVornusbVorndevNotify(context, Request)) return;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_UTIL,
              "%sRequest may already be completed (or could be Unknown Request)\n", VORN_TRACE_PREFIX);
}
