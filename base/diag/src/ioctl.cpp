/* The dispatcher of serial control requests: the device-control callback of
 * the default queue (parallel, in the device's synchronisation scope). Most
 * requests are answered at once from the emulated port state; the event
 * wait is handed on and may stay pending.
 *
 * Every code is METHOD_BUFFERED: input and output share the system buffer,
 * retrieved with the row's minimum; a shorter caller buffer fails the
 * retrieval with STATUS_BUFFER_TOO_SMALL, Information 0 and no change. */
#include "diag.h"

#include "vorn_serial_ioctl.h"

namespace {

/* How a row retrieves the system buffer. */
enum class Need { None, In, Out };

struct Row {
    Need need;
    size_t minimum;
    /* A failure still reports the Information the request set: the purge
     * (its mask's size), the communication status (the record) and a
     * refused second notification wait. Every other failure reports 0. */
    bool informationOnFailure = false;
};

/* The buffer each standard code needs; codes not listed need none. */
Row RowFor(ULONG IoControlCode)
{
    switch (IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE: return {Need::In, sizeof(SERIAL_BAUD_RATE)};
    case IOCTL_SERIAL_SET_QUEUE_SIZE: return {Need::In, sizeof(SERIAL_QUEUE_SIZE)};
    case IOCTL_SERIAL_SET_LINE_CONTROL: return {Need::In, sizeof(SERIAL_LINE_CONTROL)};
    case IOCTL_SERIAL_IMMEDIATE_CHAR: return {Need::In, sizeof(UCHAR)};
    case IOCTL_SERIAL_SET_TIMEOUTS: return {Need::In, sizeof(SERIAL_TIMEOUTS)};
    case IOCTL_SERIAL_GET_TIMEOUTS: return {Need::Out, sizeof(SERIAL_TIMEOUTS)};
    case IOCTL_SERIAL_GET_WAIT_MASK: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_SET_WAIT_MASK: return {Need::In, sizeof(ULONG)};
    case IOCTL_SERIAL_WAIT_ON_MASK: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_PURGE: return {Need::In, sizeof(ULONG), true};
    case IOCTL_SERIAL_GET_BAUD_RATE: return {Need::Out, sizeof(SERIAL_BAUD_RATE)};
    case IOCTL_SERIAL_GET_LINE_CONTROL: return {Need::Out, sizeof(SERIAL_LINE_CONTROL)};
    case IOCTL_SERIAL_GET_CHARS: return {Need::Out, sizeof(SERIAL_CHARS)};
    case IOCTL_SERIAL_SET_CHARS: return {Need::In, sizeof(SERIAL_CHARS)};
    case IOCTL_SERIAL_GET_HANDFLOW: return {Need::Out, sizeof(SERIAL_HANDFLOW)};
    case IOCTL_SERIAL_SET_HANDFLOW: return {Need::In, sizeof(SERIAL_HANDFLOW)};
    case IOCTL_SERIAL_GET_MODEMSTATUS: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_GET_COMMSTATUS: return {Need::Out, sizeof(SERIAL_STATUS), true};
    case IOCTL_SERIAL_XOFF_COUNTER: return {Need::In, sizeof(SERIAL_XOFF_COUNTER)};
    case IOCTL_SERIAL_GET_PROPERTIES: return {Need::Out, sizeof(SERIAL_COMMPROP)};
    case IOCTL_SERIAL_GET_DTRRTS: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_LSRMST_INSERT: return {Need::In, sizeof(UCHAR)};
    case IOCTL_SERIAL_CONFIG_SIZE: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_GET_STATS: return {Need::Out, sizeof(SERIALPERF_STATS)};
    case IOCTL_SERIAL_GET_MODEM_CONTROL: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_SET_MODEM_CONTROL: return {Need::In, sizeof(ULONG)};
    case IOCTL_SERIAL_SET_FIFO_CONTROL: return {Need::In, sizeof(ULONG)};
    case IOCTL_VORNSER_WAIT_NOTIFY: return {Need::None, 0, true}; // the vendor path retrieves its own buffers
    default: return {Need::None, 0};
    }
}

VOID TraceInvalidIoctl(ULONG IoControlCode)
{
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sInvalid IOCTL\n", VORN_TRACE_PREFIX);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sDeviceType = 0x%X\n", VORN_TRACE_PREFIX, IoControlCode >> 16);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sAccess = 0x%X\n", VORN_TRACE_PREFIX, (IoControlCode >> 14) & 3);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sFunction = 0x%X\n", VORN_TRACE_PREFIX, (IoControlCode >> 2) & 0xFFF);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sMethod = 0x%X\n", VORN_TRACE_PREFIX, IoControlCode & 3);
}

/* A vendor code this port answers (rather than refuses as invalid). */
BOOLEAN IsServedVendorCode(PDIAG_DEVICE_CONTEXT Context, ULONG IoControlCode)
{
    if (Context->Usb.EnableExtraIO == 0) return FALSE;
    switch (IoControlCode) {
    case WIN2K_DUN_IOCTL:
    case IOCTL_VORNSER_WAIT_NOTIFY:
    case IOCTL_VORNUSB_SYSTEM_POWER:
    case IOCTL_VORNUSB_DEVICE_POWER:
    case IOCTL_VORNUSB_VORNDEV_NOTIFY:
    case IOCTL_VORNSER_DRIVER_ID:
    case IOCTL_VORNSER_GET_SERVICE_KEY:
        return TRUE;
    default:
        return FALSE;
    }
}

/* The requests that change a setting and answer no bytes; FALSE for any
 * other code. */
BOOLEAN ApplySetting(PDIAG_DEVICE_CONTEXT Context, ULONG IoControlCode, PVOID Buffer, NTSTATUS *Status)
{
    switch (IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
        *Status = SerialEmuSetBaudRate(Context, static_cast<PSERIAL_BAUD_RATE>(Buffer)->BaudRate);
        return TRUE;
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        *Status = SerialEmuSetQueueSize(Context, static_cast<PSERIAL_QUEUE_SIZE>(Buffer));
        return TRUE;
    case IOCTL_SERIAL_SET_LINE_CONTROL:
        *Status = SerialEmuSetLineControl(Context, static_cast<PSERIAL_LINE_CONTROL>(Buffer));
        return TRUE;
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_RESET_DEVICE:
    case IOCTL_SERIAL_SET_FIFO_CONTROL:
        *Status = STATUS_SUCCESS; // nothing to emulate
        return TRUE;
    case IOCTL_SERIAL_SET_TIMEOUTS:
        *Status = SerialEmuSetTimeouts(Context, static_cast<PSERIAL_TIMEOUTS>(Buffer));
        return TRUE;
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
        *Status = SerialEmuSetDtr(Context, IoControlCode == IOCTL_SERIAL_SET_DTR);
        return TRUE;
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
        *Status = SerialEmuSetRts(Context, IoControlCode == IOCTL_SERIAL_SET_RTS);
        return TRUE;
    case IOCTL_SERIAL_SET_XOFF:
        *Status = SerialEmuSetXoff(Context);
        return TRUE;
    case IOCTL_SERIAL_SET_XON:
        *Status = SerialEmuSetXon(Context);
        return TRUE;
    case IOCTL_SERIAL_SET_WAIT_MASK:
        *Status = SetMask(Context, static_cast<PULONG>(Buffer));
        return TRUE;
    case IOCTL_SERIAL_SET_CHARS:
        *Status = SerialEmuSetChars(Context, static_cast<PSERIAL_CHARS>(Buffer));
        return TRUE;
    case IOCTL_SERIAL_SET_HANDFLOW:
        *Status = SerialEmuSetHandFlow(Context, static_cast<PSERIAL_HANDFLOW>(Buffer));
        return TRUE;
    case IOCTL_SERIAL_XOFF_COUNTER:
        *Status = STATUS_INVALID_PARAMETER; // not emulated
        return TRUE;
    case IOCTL_SERIAL_LSRMST_INSERT:
        // Line-status and modem-status insertion is not emulated; turning it
        // off is accepted.
        *Status = *static_cast<PUCHAR>(Buffer) != 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
        return TRUE;
    case IOCTL_SERIAL_CLEAR_STATS:
        *Status = SerialClearStats(Context);
        return TRUE;
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
        *Status = SerialEmuSetModemControl(Context, *static_cast<PULONG>(Buffer));
        return TRUE;
    default:
        return FALSE;
    }
}

/* The requests answered from the port's state into the output buffer;
 * FALSE for any other code. */
BOOLEAN AnswerQuery(PDIAG_DEVICE_CONTEXT Context, ULONG IoControlCode, PVOID Buffer, size_t OutputBufferLength,
                    PULONG Information, NTSTATUS *Status)
{
    *Status = STATUS_SUCCESS;
    switch (IoControlCode) {
    case IOCTL_SERIAL_GET_TIMEOUTS:
        *static_cast<PSERIAL_TIMEOUTS>(Buffer) = SerialEmuGetTimeouts(Context);
        *Information = sizeof(SERIAL_TIMEOUTS);
        return TRUE;
    case IOCTL_SERIAL_GET_WAIT_MASK:
        DIAG_LOCK(Context, WaitMaskSyncSpinLock);
        *static_cast<PULONG>(Buffer) = Context->WaitMask;
        DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);
        *Information = sizeof(ULONG);
        return TRUE;
    case IOCTL_SERIAL_GET_BAUD_RATE:
        static_cast<PSERIAL_BAUD_RATE>(Buffer)->BaudRate = Context->BaudRate;
        *Information = sizeof(SERIAL_BAUD_RATE);
        return TRUE;
    case IOCTL_SERIAL_GET_LINE_CONTROL:
        // The whole returned buffer, not just the record: nothing of the
        // system buffer's earlier contents goes back to the caller.
        RtlZeroMemory(Buffer, OutputBufferLength);
        *static_cast<PSERIAL_LINE_CONTROL>(Buffer) = Context->LineControl;
        *Information = sizeof(SERIAL_LINE_CONTROL);
        return TRUE;
    case IOCTL_SERIAL_GET_CHARS:
        *static_cast<PSERIAL_CHARS>(Buffer) = SerialEmuGetChars(Context);
        *Information = sizeof(SERIAL_CHARS);
        return TRUE;
    case IOCTL_SERIAL_GET_HANDFLOW:
        *static_cast<PSERIAL_HANDFLOW>(Buffer) = SerialEmuGetHandFlow(Context);
        *Information = sizeof(SERIAL_HANDFLOW);
        return TRUE;
    case IOCTL_SERIAL_GET_MODEMSTATUS:
        *static_cast<PULONG>(Buffer) = DIAG_MODEM_STATUS;
        *Information = sizeof(ULONG);
        return TRUE;
    case IOCTL_SERIAL_GET_COMMSTATUS:
        *Information = sizeof(SERIAL_STATUS);
        *Status = SerialGetCommStatus(Context, static_cast<PSERIAL_STATUS>(Buffer));
        return TRUE;
    case IOCTL_SERIAL_GET_PROPERTIES:
        *Status = SerialGetProperties(Context, static_cast<PSERIAL_COMMPROP>(Buffer));
        *Information = sizeof(SERIAL_COMMPROP);
        return TRUE;
    case IOCTL_SERIAL_GET_DTRRTS:
        *static_cast<PULONG>(Buffer) = Context->ModemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
        *Information = sizeof(ULONG);
        return TRUE;
    case IOCTL_SERIAL_CONFIG_SIZE:
        *static_cast<PULONG>(Buffer) = 0;
        *Information = sizeof(ULONG);
        return TRUE;
    case IOCTL_SERIAL_GET_STATS:
        DIAG_LOCK(Context, SyncSpinLock);
        *static_cast<PSERIALPERF_STATS>(Buffer) = Context->PerfStats;
        DIAG_UNLOCK(Context, SyncSpinLock);
        *Information = sizeof(SERIALPERF_STATS);
        return TRUE;
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
        *static_cast<PULONG>(Buffer) = Context->ModemControl;
        *Information = sizeof(ULONG);
        return TRUE;
    default:
        return FALSE;
    }
}

/* The codes that hold their request (the event wait, the immediate
 * character: STATUS_PENDING, the callee completes it), the purge and the
 * vendor codes; any other code is invalid. */
NTSTATUS DispatchOther(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG IoControlCode, PVOID Buffer,
                       PULONG Information)
{
    switch (IoControlCode) {
    case IOCTL_SERIAL_WAIT_ON_MASK:
        GetRequestContext(Request)->Buffer = Buffer;
        StartWaitOnMask(Context, Request);
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_IOCTL, "%sEvtIoDeviceControl (Request may be pending)\n",
                  VORN_TRACE_PREFIX);
        return STATUS_PENDING;
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        GetRequestContext(Request)->Buffer = Buffer;
        StartImmediateChar(Context, Request);
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_IOCTL, "%sEvtIoDeviceControl (Request may be pending)\n",
                  VORN_TRACE_PREFIX);
        return STATUS_PENDING;
    case IOCTL_SERIAL_PURGE: {
        ULONG mask = *static_cast<PULONG>(Buffer);
        if (mask == 0 || (mask & ~0xFUL) != 0) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sInvalid purge mask %x\n", VORN_TRACE_PREFIX, mask);
            return STATUS_INVALID_PARAMETER;
        }
        *Information = sizeof(ULONG);
        return Purge(Context, &mask);
    }
    default:
        // The vendor interface, for ports installed with EnableExtraIO.
        if (!IsServedVendorCode(Context, IoControlCode)) {
            TraceInvalidIoctl(IoControlCode);
            return STATUS_INVALID_PARAMETER;
        }
        return VendorIoControl(Context, Request, IoControlCode, Information); // STATUS_PENDING: a held notification
    }
}

} // namespace

VOID EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                        ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(InputBufferLength);
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(WdfIoQueueGetDevice(Queue));
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Information = 0;
    requestContext->Status = STATUS_SUCCESS;
    requestContext->RequestType = WdfRequestTypeDeviceControl;
    requestContext->IoControlCode = IoControlCode;

    VornTrace(TRACE_LEVEL_VERBOSE, DBG_IOCTL, "%sEvtIoDeviceControl %X\n", VORN_TRACE_PREFIX, IoControlCode);
    if (!IsDeviceOpened(context)) {
        VornTrace(TRACE_LEVEL_WARNING, DBG_IOCTL, "%sDevice is not opened\n", VORN_TRACE_PREFIX);
        CompleteRequest(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }

    PVOID buffer = NULL;
    Row row = RowFor(IoControlCode);
    NTSTATUS status = STATUS_SUCCESS;
    if (row.need == Need::In) {
        status = WdfRequestRetrieveInputBuffer(Request, row.minimum, &buffer, NULL);
    } else if (row.need == Need::Out) {
        status = WdfRequestRetrieveOutputBuffer(Request, row.minimum, &buffer, NULL);
    }
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sCould not get request memory buffer %X\n", VORN_TRACE_PREFIX,
                  status);
        requestContext->Status = status;
        CompleteRequest(Request, status, 0);
        return;
    }

    ULONG information = 0;
    if (!ApplySetting(context, IoControlCode, buffer, &status) &&
        !AnswerQuery(context, IoControlCode, buffer, OutputBufferLength, &information, &status)) {
        status = DispatchOther(context, Request, IoControlCode, buffer, &information);
        if (status == STATUS_PENDING) return; // the callee holds the request or has completed it
    }

    // Information never exceeds the caller's output buffer: the purge
    // answers 4 bytes after looking only at its input, and a caller without
    // an output buffer gets nothing copied back.
    if (!NT_SUCCESS(status) && !row.informationOnFailure) information = 0;
    if (information > OutputBufferLength) information = static_cast<ULONG>(OutputBufferLength);
    requestContext->Information = information;
    requestContext->Status = status;
    CompleteRequest(Request, status, information);
}
