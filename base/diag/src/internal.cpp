/* Internal serial control requests from kernel-mode clients of the port:
 * switching to basic settings and restoring them. Runs in the default queue
 * under the device's synchronisation scope, so it never overlaps the
 * settings requests; the settings the data path reads are stored under the
 * locks it reads them under (SerialEmuStoreTimeouts, SerialEmuStoreHandFlow).
 * Unlike device control, it needs no open handle. */
#include "diag.h"

VOID EvtIoInternalDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                size_t InputBufferLength, ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(WdfIoQueueGetDevice(Queue));
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Information = 0;
    requestContext->Status = STATUS_SUCCESS;
    requestContext->RequestType = WdfRequestTypeDeviceControlInternal;
    requestContext->IoControlCode = IoControlCode;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG information = 0;
    PSERIAL_BASIC_SETTINGS settings = NULL;
    switch (IoControlCode) {
    case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE:
    case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE:
        VornTrace(TRACE_LEVEL_WARNING, DBG_IOCTL, "%sWait-wake is not supported\n", VORN_TRACE_PREFIX);
        status = STATUS_INVALID_PARAMETER;
        break;
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS:
        status = WdfRequestRetrieveOutputBuffer(Request, sizeof(SERIAL_BASIC_SETTINGS),
                                                reinterpret_cast<PVOID *>(&settings), NULL);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sCould not get request memory buffer %X\n", VORN_TRACE_PREFIX,
                      status);
            break;
        }
        settings->Timeouts = SerialEmuGetTimeouts(context);
        settings->HandFlow = SerialEmuGetHandFlow(context);
        settings->RxFifo = 0;
        settings->TxFifo = 0;
        // Basic settings: no time-outs, no handshake or flow control (and so
        // no receive hold either).
        {
            const SERIAL_TIMEOUTS noTimeouts = {};
            const SERIAL_HANDFLOW noHandFlow = {};
            SerialEmuStoreTimeouts(context, &noTimeouts);
            SerialEmuStoreHandFlow(context, &noHandFlow);
        }
        information = sizeof(SERIAL_BASIC_SETTINGS);
        break;
    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS:
        status = WdfRequestRetrieveInputBuffer(Request, sizeof(SERIAL_BASIC_SETTINGS),
                                               reinterpret_cast<PVOID *>(&settings), NULL);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sCould not get request memory buffer %X\n", VORN_TRACE_PREFIX,
                      status);
            break;
        }
        // Taken back as given: these are the values this port handed out.
        SerialEmuStoreTimeouts(context, &settings->Timeouts);
        SerialEmuStoreHandFlow(context, &settings->HandFlow);
        break;
    default:
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sInvalid IOCTL\n", VORN_TRACE_PREFIX);
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    requestContext->Information = information;
    requestContext->Status = status;
    CompleteRequest(Request, status, information);
}
