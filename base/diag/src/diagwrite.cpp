/* The write side: requests on the bulk OUT pipe are listed in
 * WriteRequestCollection under WriteSyncSpinLock.
 *
 * Writes and the immediate character are not served by this port yet: they
 * are refused with STATUS_NOT_SUPPORTED, and nothing is ever in flight. */
#include "diag.h"

NTSTATUS PurgeIoWriteRequest(PDIAG_DEVICE_CONTEXT Context)
{
    UNREFERENCED_PARAMETER(Context);
    return STATUS_SUCCESS;
}

VOID StartImmediateChar(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Context);
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Information = 0;
    requestContext->Length = 1;
    requestContext->Status = STATUS_NOT_SUPPORTED;
    CompleteRequest(Request, STATUS_NOT_SUPPORTED, 0);
}

VOID EvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->RequestType = WdfRequestTypeWrite;
    requestContext->Length = static_cast<ULONG>(Length);
    requestContext->Status = STATUS_NOT_SUPPORTED;
    CompleteRequest(Request, STATUS_NOT_SUPPORTED, 0);
}

VOID EvtIoWriteStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(ActionFlags);
}

VOID EvtIoWriteResume(WDFQUEUE Queue, WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Request);
}
