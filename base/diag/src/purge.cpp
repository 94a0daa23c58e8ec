/* IOCTL_SERIAL_PURGE: the purge bits mapped onto the queues, the held read,
 * the requests on the bulk OUT pipe and the receive buffers. Runs from the
 * dispatcher in the device's synchronisation scope; the USB completion
 * routines run beside it, and whichever of a purge and a completion empties
 * a slot first finishes that request. */
#include "diag.h"

NTSTATUS PurgeTxAbort(PDIAG_DEVICE_CONTEXT Context)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%spurging WriteIoQueue\n", VORN_TRACE_PREFIX);
    // Without a callback: the purge does not wait, and the framework
    // cancels the writes still waiting in the queue.
    WdfIoQueuePurge(Context->WriteIoQueue, NULL, NULL);
    NTSTATUS status = PurgeIoWriteRequest(Context);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sRe-Starting WriteIoQueue\n", VORN_TRACE_PREFIX);
    WdfIoQueueStart(Context->WriteIoQueue);
    return status;
}

NTSTATUS PurgeRxAbort(PDIAG_DEVICE_CONTEXT Context)
{
    WdfIoQueuePurge(Context->ReadIoQueue, NULL, NULL);
    NTSTATUS status = PurgeIoReadRequest(Context);
    WdfIoQueueStart(Context->ReadIoQueue);
    return status;
}

NTSTATUS Purge(PDIAG_DEVICE_CONTEXT Context, PULONG Mask)
{
    ULONG mask = *Mask;
    if ((mask & SERIAL_PURGE_TXABORT) != 0) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sSERIAL_PURGE_TXABORT\n", VORN_TRACE_PREFIX);
        (void)PurgeTxAbort(Context);
    }
    if ((mask & SERIAL_PURGE_RXABORT) != 0) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sSERIAL_PURGE_RXABORT\n", VORN_TRACE_PREFIX);
        (void)PurgeRxAbort(Context);
    }
    if ((mask & SERIAL_PURGE_RXCLEAR) != 0) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sSERIAL_PURGE_RXCLEAR\n", VORN_TRACE_PREFIX);
        FlushReadMemoryCollection(Context);
    }
    // SERIAL_PURGE_TXCLEAR: the driver keeps no transmit buffer.
    return STATUS_SUCCESS;
}
