/* The read side. The receive buffers live in two collections guarded by
 * ReadSyncSpinLock: FreeReadMemoryCollection (empty) and
 * ReadMemoryCollection (unread data, oldest first).
 *
 * Reads are not served by this port yet: a read request is refused with
 * STATUS_NOT_SUPPORTED, and no read is ever held. */
#include "diag.h"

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

NTSTATUS PurgeIoReadRequest(PDIAG_DEVICE_CONTEXT Context)
{
    UNREFERENCED_PARAMETER(Context);
    return STATUS_SUCCESS;
}

VOID EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    UNREFERENCED_PARAMETER(Queue);
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->RequestType = WdfRequestTypeRead;
    requestContext->Length = static_cast<ULONG>(Length);
    requestContext->Status = STATUS_NOT_SUPPORTED;
    CompleteRequest(Request, STATUS_NOT_SUPPORTED, 0);
}

VOID EvtIoReadStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(ActionFlags);
}

VOID EvtIoReadResume(WDFQUEUE Queue, WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Request);
}
