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
    case IOCTL_SERIAL_PURGE: return {Need::In, sizeof(ULONG)};
    case IOCTL_SERIAL_GET_BAUD_RATE: return {Need::Out, sizeof(SERIAL_BAUD_RATE)};
    case IOCTL_SERIAL_GET_LINE_CONTROL: return {Need::Out, sizeof(SERIAL_LINE_CONTROL)};
    case IOCTL_SERIAL_GET_CHARS: return {Need::Out, sizeof(SERIAL_CHARS)};
    case IOCTL_SERIAL_SET_CHARS: return {Need::In, sizeof(SERIAL_CHARS)};
    case IOCTL_SERIAL_GET_HANDFLOW: return {Need::Out, sizeof(SERIAL_HANDFLOW)};
    case IOCTL_SERIAL_SET_HANDFLOW: return {Need::In, sizeof(SERIAL_HANDFLOW)};
    case IOCTL_SERIAL_GET_MODEMSTATUS: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_GET_COMMSTATUS: return {Need::Out, sizeof(SERIAL_STATUS)};
    case IOCTL_SERIAL_XOFF_COUNTER: return {Need::In, sizeof(SERIAL_XOFF_COUNTER)};
    case IOCTL_SERIAL_GET_PROPERTIES: return {Need::Out, sizeof(SERIAL_COMMPROP)};
    case IOCTL_SERIAL_GET_DTRRTS: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_LSRMST_INSERT: return {Need::In, sizeof(UCHAR)};
    case IOCTL_SERIAL_CONFIG_SIZE: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_GET_STATS: return {Need::Out, sizeof(SERIALPERF_STATS)};
    case IOCTL_SERIAL_GET_MODEM_CONTROL: return {Need::Out, sizeof(ULONG)};
    case IOCTL_SERIAL_SET_MODEM_CONTROL: return {Need::In, sizeof(ULONG)};
    case IOCTL_SERIAL_SET_FIFO_CONTROL: return {Need::In, sizeof(ULONG)};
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
    switch (IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
        status = SerialEmuSetBaudRate(context, static_cast<PSERIAL_BAUD_RATE>(buffer)->BaudRate);
        break;
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        status = SerialEmuSetQueueSize(context, static_cast<PSERIAL_QUEUE_SIZE>(buffer));
        break;
    case IOCTL_SERIAL_SET_LINE_CONTROL:
        status = SerialEmuSetLineControl(context, static_cast<PSERIAL_LINE_CONTROL>(buffer));
        break;
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_RESET_DEVICE:
    case IOCTL_SERIAL_SET_FIFO_CONTROL:
        break;
    case IOCTL_SERIAL_SET_TIMEOUTS:
        status = SerialEmuSetTimeouts(context, static_cast<PSERIAL_TIMEOUTS>(buffer));
        break;
    case IOCTL_SERIAL_GET_TIMEOUTS:
        *static_cast<PSERIAL_TIMEOUTS>(buffer) = SerialEmuGetTimeouts(context);
        information = sizeof(SERIAL_TIMEOUTS);
        break;
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
        status = SerialEmuSetDtr(context, IoControlCode == IOCTL_SERIAL_SET_DTR);
        break;
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
        status = SerialEmuSetRts(context, IoControlCode == IOCTL_SERIAL_SET_RTS);
        break;
    case IOCTL_SERIAL_SET_XOFF:
        status = SerialEmuSetXoff(context);
        break;
    case IOCTL_SERIAL_SET_XON:
        status = SerialEmuSetXon(context);
        break;
    case IOCTL_SERIAL_GET_WAIT_MASK:
        DIAG_LOCK(context, WaitMaskSyncSpinLock);
        *static_cast<PULONG>(buffer) = context->WaitMask;
        DIAG_UNLOCK(context, WaitMaskSyncSpinLock);
        information = sizeof(ULONG);
        break;
    case IOCTL_SERIAL_SET_WAIT_MASK:
        status = SetMask(context, static_cast<PULONG>(buffer));
        break;
    case IOCTL_SERIAL_WAIT_ON_MASK:
        requestContext->Buffer = buffer;
        StartWaitOnMask(context, Request);
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_IOCTL, "%sEvtIoDeviceControl (Request may be pending)\n",
                  VORN_TRACE_PREFIX);
        return;
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        requestContext->Buffer = buffer;
        StartImmediateChar(context, Request);
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_IOCTL, "%sEvtIoDeviceControl (Request may be pending)\n",
                  VORN_TRACE_PREFIX);
        return;
    case IOCTL_SERIAL_PURGE: {
        ULONG mask = *static_cast<PULONG>(buffer);
        if (mask == 0 || (mask & ~0xFUL) != 0) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sInvalid purge mask %x\n", VORN_TRACE_PREFIX, mask);
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        information = sizeof(ULONG);
        status = Purge(context, &mask);
        break;
    }
    case IOCTL_SERIAL_GET_BAUD_RATE:
        static_cast<PSERIAL_BAUD_RATE>(buffer)->BaudRate = context->BaudRate;
        information = sizeof(SERIAL_BAUD_RATE);
        break;
    case IOCTL_SERIAL_GET_LINE_CONTROL:
        // The whole returned buffer, not just the record: nothing of the
        // system buffer's earlier contents goes back to the caller.
        RtlZeroMemory(buffer, OutputBufferLength);
        *static_cast<PSERIAL_LINE_CONTROL>(buffer) = context->LineControl;
        information = sizeof(SERIAL_LINE_CONTROL);
        break;
    case IOCTL_SERIAL_GET_CHARS:
        *static_cast<PSERIAL_CHARS>(buffer) = SerialEmuGetChars(context);
        information = sizeof(SERIAL_CHARS);
        break;
    case IOCTL_SERIAL_SET_CHARS:
        (void)SerialEmuSetChars(context, static_cast<PSERIAL_CHARS>(buffer));
        break;
    case IOCTL_SERIAL_GET_HANDFLOW:
        *static_cast<PSERIAL_HANDFLOW>(buffer) = SerialEmuGetHandFlow(context);
        information = sizeof(SERIAL_HANDFLOW);
        break;
    case IOCTL_SERIAL_SET_HANDFLOW:
        status = SerialEmuSetHandFlow(context, static_cast<PSERIAL_HANDFLOW>(buffer));
        break;
    case IOCTL_SERIAL_GET_MODEMSTATUS:
        *static_cast<PULONG>(buffer) = DIAG_MODEM_STATUS;
        information = sizeof(ULONG);
        break;
    case IOCTL_SERIAL_GET_COMMSTATUS:
        information = sizeof(SERIAL_STATUS);
        status = SerialGetCommStatus(context, static_cast<PSERIAL_STATUS>(buffer));
        break;
    case IOCTL_SERIAL_XOFF_COUNTER:
        status = STATUS_INVALID_PARAMETER;
        break;
    case IOCTL_SERIAL_GET_PROPERTIES:
        status = SerialGetProperties(context, static_cast<PSERIAL_COMMPROP>(buffer));
        information = sizeof(SERIAL_COMMPROP);
        break;
    case IOCTL_SERIAL_GET_DTRRTS:
        *static_cast<PULONG>(buffer) = context->ModemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
        information = sizeof(ULONG);
        break;
    case IOCTL_SERIAL_LSRMST_INSERT:
        // Line-status and modem-status insertion is not emulated; turning it
        // off is accepted.
        if (*static_cast<PUCHAR>(buffer) != 0) status = STATUS_INVALID_PARAMETER;
        break;
    case IOCTL_SERIAL_CONFIG_SIZE:
        *static_cast<PULONG>(buffer) = 0;
        information = sizeof(ULONG);
        break;
    case IOCTL_SERIAL_GET_STATS:
        DIAG_LOCK(context, SyncSpinLock);
        *static_cast<PSERIALPERF_STATS>(buffer) = context->PerfStats;
        DIAG_UNLOCK(context, SyncSpinLock);
        information = sizeof(SERIALPERF_STATS);
        break;
    case IOCTL_SERIAL_CLEAR_STATS:
        status = SerialClearStats(context);
        break;
    case IOCTL_SERIAL_GET_MODEM_CONTROL:
        *static_cast<PULONG>(buffer) = context->ModemControl;
        information = sizeof(ULONG);
        break;
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
        status = SerialEmuSetModemControl(context, *static_cast<PULONG>(buffer));
        break;
    default:
        // The vendor interface, for ports installed with EnableExtraIO.
        if (!IsServedVendorCode(context, IoControlCode)) {
            TraceInvalidIoctl(IoControlCode);
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = VendorIoControl(context, Request, IoControlCode, &information);
        if (status == STATUS_PENDING) return; // a held notification
        break;
    }

    // A failure reports nothing, except where the row set its Information
    // before the call (purge, communication status) or the vendor path
    // reports one (a refused second notification). Information never
    // exceeds the caller's output buffer: the purge answers 4 bytes after
    // looking only at its input, and a caller without an output buffer gets
    // nothing copied back.
    if (!NT_SUCCESS(status) && IoControlCode != IOCTL_SERIAL_PURGE && IoControlCode != IOCTL_SERIAL_GET_COMMSTATUS &&
        IoControlCode != IOCTL_VORNSER_WAIT_NOTIFY)
        information = 0;
    if (information > OutputBufferLength) information = static_cast<ULONG>(OutputBufferLength);
    requestContext->Information = information;
    requestContext->Status = status;
    CompleteRequest(Request, status, information);
}
