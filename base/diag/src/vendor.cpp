/* The vendor control requests (served only with EnableExtraIO) and the two
 * held notifications. Everything here runs in the device's synchronisation
 * scope (control callback, stop and resume notices, cancel routines), so
 * the notification slots need no lock. */
#include "diag.h"

#include "vorn_serial_ioctl.h"

// The copy in the driver-identification request always moves VORN_SERIAL_DRIVER_ID_SIZE bytes, so
// this check keeps that copy from reading past the end of the identification text.
static_assert(sizeof(VORN_SERIAL_DRIVER_ID) == VORN_SERIAL_DRIVER_ID_SIZE, "the identification text is 44 bytes");

namespace {

// Maps a notification IOCTL code to the context field that holds its pending request. Any code
// other than IOCTL_VORNSER_WAIT_NOTIFY selects the Vorndev slot, so callers pass only the two
// notification codes.
WDFREQUEST *NotifySlot(PDIAG_DEVICE_CONTEXT Context, ULONG IoControlCode)
{
    return IoControlCode == IOCTL_VORNSER_WAIT_NOTIFY ? &Context->Usb.WaitNotifyRequest
                                                      : &Context->Usb.VorndevNotifyRequest;
}

// The same two-way split as NotifySlot, so a held request's cancel routine always clears the slot
// it was put in.
PFN_WDF_REQUEST_CANCEL NotifyCancelRoutine(ULONG IoControlCode)
{
    return IoControlCode == IOCTL_VORNSER_WAIT_NOTIFY ? EvtVornserWaitNotifyCancel : EvtVornusbVorndevNotifyCancel;
}

// Pends the request in its family's slot and returns STATUS_PENDING, which tells the caller not to
// complete it. Any other return ends the request now. Only one request per family is held: a
// second one gets VORN_NOTIFY_ALREADY_HELD written to its buffer and fails.
NTSTATUS HoldNotification(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG IoControlCode, PULONG Information)
{
    PULONG out = NULL;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), reinterpret_cast<PVOID *>(&out), NULL);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sCould not get request memory buffer %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    // After the final D3 the request is refused, not held, and nothing is written to its buffer.
    if (DiagPowerState(Context) == WdfPowerDeviceD3Final) return STATUS_UNSUCCESSFUL;
    WDFREQUEST *slot = NotifySlot(Context, IoControlCode);
    if (*slot != NULL) {
        *out = VORN_NOTIFY_ALREADY_HELD;
        *Information = IoControlCode == IOCTL_VORNSER_WAIT_NOTIFY ? sizeof(ULONG) : 0;
        return STATUS_UNSUCCESSFUL;
    }
    // The buffer is saved before the slot is filled, so a later purge in StopNotification can
    // write the going-away code into it.
    GetRequestContext(Request)->Buffer = out;
    status = SetCancelRoutine(Request, NotifyCancelRoutine(IoControlCode));
    if (!NT_SUCCESS(status)) return status; // already cancelled: it ends now, never held
    *slot = Request;
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_IOCTL, "%sEvtIoDeviceControl (Driver owns the Request)\n", VORN_TRACE_PREFIX);
    return STATUS_PENDING;
}

// Byte 0 of the input buffer is the query, and the answer goes into byte 1 of that same buffer.
// The reply is always 2 bytes, and an unknown query is answered with 0xFF. The power state is cut
// to one byte.
NTSTATUS SystemPower(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, PULONG Information)
{
    PUCHAR buffer = NULL;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 2, reinterpret_cast<PVOID *>(&buffer), NULL);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sCould not get request memory buffer %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    // The power callbacks write these under SyncSpinLock.
    DIAG_LOCK(Context, SyncSpinLock);
    const ULONG systemPowerState = Context->Usb.SystemPowerState;
    const BOOLEAN powerOffPending = Context->Usb.PowerOffPending;
    DIAG_UNLOCK(Context, SyncSpinLock);
    switch (buffer[0]) {
    case VORN_SYSTEM_POWER_QUERY_STATE:
        buffer[1] = static_cast<UCHAR>(systemPowerState);
        break;
    case VORN_SYSTEM_POWER_QUERY_OFF_PENDING:
        buffer[1] = powerOffPending;
        break;
    default:
        buffer[1] = 0xFF;
        break;
    }
    *Information = 2;
    return STATUS_SUCCESS;
}

// Copies the driver's registry path, as ANSI text, into the caller's output buffer. The output
// buffer must hold the full converted size, which includes the terminating null. For a
// 10-character ASCII path that is 11 bytes, and Information reports 11.
NTSTATUS ServiceKey(WDFREQUEST Request, PULONG Information)
{
    UNICODE_STRING path;
    WdfStringGetUnicodeString(DiagRegistryPath, &path);
    ULONG size = RtlUnicodeStringToAnsiSize(&path);
    // ANSI_STRING.MaximumLength is a USHORT, so a larger size could not be described to the
    // conversion.
    if (size > 0xFFFF) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sirregular string length.\n", VORN_TRACE_PREFIX);
        return STATUS_UNSUCCESSFUL;
    }
    PCHAR out = NULL;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, size, reinterpret_cast<PVOID *>(&out), NULL);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sCould not get request memory buffer %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    ANSI_STRING ansi;
    ansi.Length = 0;
    ansi.MaximumLength = static_cast<USHORT>(size);
    ansi.Buffer = out;
    status = RtlUnicodeStringToAnsiString(&ansi, &path, FALSE);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sRtlUnicodeStringToAnsiString Failed.%X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    *Information = size;
    return STATUS_SUCCESS;
}

// A request with no queue is left alone. The slot is cleared only if it still holds this request,
// so a request held later in the same family stays held.
VOID CancelNotification(WDFREQUEST Request, ULONG IoControlCode)
{
    WDFQUEUE queue = WdfRequestGetIoQueue(Request);
    if (queue == NULL) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sRequest may already be completed\n", VORN_TRACE_PREFIX);
        return;
    }
    WDFREQUEST *slot = NotifySlot(DiagGetDeviceContext(WdfIoQueueGetDevice(queue)), IoControlCode);
    if (*slot == Request) *slot = NULL;
    (void)ClearCancelRoutine(Request);
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    requestContext->Status = STATUS_CANCELLED;
    CompleteRequest(Request, STATUS_CANCELLED, 0);
}

/* The stop step of a notification family: suspend or, on purge, tell the
 * tool the port is going away. TRUE when the request is this family's. */
BOOLEAN StopNotification(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags, ULONG IoControlCode)
{
    // Returns FALSE when the request is not this family's held one, so the caller can offer it to
    // the other family.
    WDFREQUEST *slot = NotifySlot(Context, IoControlCode);
    if (*slot != Request) return FALSE;
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    // On suspend the request stays in its slot and its cancel routine is saved and cleared, so
    // ResumeNotification can put it back. When neither flag is set nothing is done, but TRUE is
    // still returned.
    if ((ActionFlags & WdfRequestStopActionSuspend) != 0) {
        requestContext->SavedCancelRoutine = requestContext->CancelRoutine;
        (void)ClearCancelRoutine(Request);
        WdfRequestStopAcknowledge(Request, FALSE);
    } else if ((ActionFlags & WdfRequestStopActionPurge) != 0) {
        *slot = NULL;
        (void)ClearCancelRoutine(Request);
        *static_cast<PULONG>(requestContext->Buffer) = VORN_NOTIFY_PORT_GOING_AWAY;
        // The request completes with the status kept in its context and 4 bytes of output holding
        // the going-away code.
        CompleteRequest(Request, requestContext->Status, sizeof(ULONG));
    }
    return TRUE;
}

// Restores the cancel routine saved at suspend. The saved copy is cleared whether or not the
// restore succeeds.
BOOLEAN ResumeNotification(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG IoControlCode)
{
    WDFREQUEST *slot = NotifySlot(Context, IoControlCode);
    if (*slot != Request) return FALSE;
    PREQUEST_CONTEXT requestContext = GetRequestContext(Request);
    NTSTATUS status = SetCancelRoutine(Request, requestContext->SavedCancelRoutine);
    requestContext->SavedCancelRoutine = NULL;
    if (!NT_SUCCESS(status)) {
        // Cancelled while suspended: it ends now.
        *slot = NULL;
        requestContext->Status = STATUS_CANCELLED;
        CompleteRequest(Request, STATUS_CANCELLED, 0);
    }
    return TRUE;
}

} // namespace

// Information is zeroed first, so every failing path reports no output unless a helper sets it.
// STATUS_PENDING from HoldNotification means the driver now owns the request.
NTSTATUS VendorIoControl(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG IoControlCode, PULONG Information)
{
    *Information = 0;
    switch (IoControlCode) {
    case WIN2K_DUN_IOCTL:
        return STATUS_NOT_SUPPORTED;
    case IOCTL_VORNSER_WAIT_NOTIFY:
    case IOCTL_VORNUSB_VORNDEV_NOTIFY:
        return HoldNotification(Context, Request, IoControlCode, Information);
    case IOCTL_VORNUSB_SYSTEM_POWER:
        return SystemPower(Context, Request, Information);
    case IOCTL_VORNUSB_DEVICE_POWER: {
        PULONG out = NULL;
        // The device power value is read under SyncSpinLock, the same lock SystemPower takes for
        // the values the power callbacks write.
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), reinterpret_cast<PVOID *>(&out), NULL);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sCould not get request memory buffer %X\n", VORN_TRACE_PREFIX,
                      status);
            return status;
        }
        DIAG_LOCK(Context, SyncSpinLock);
        *out = Context->Usb.DevicePowerStateDx;
        DIAG_UNLOCK(Context, SyncSpinLock);
        *Information = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    case IOCTL_VORNSER_DRIVER_ID: {
        PCHAR out = NULL;
        // An output buffer shorter than the identification text fails with the retrieval status,
        // and nothing is copied.
        NTSTATUS status =
            WdfRequestRetrieveOutputBuffer(Request, VORN_SERIAL_DRIVER_ID_SIZE, reinterpret_cast<PVOID *>(&out), NULL);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sCould not get request memory buffer %X\n", VORN_TRACE_PREFIX,
                      status);
            return status;
        }
        RtlCopyMemory(out, VORN_SERIAL_DRIVER_ID, VORN_SERIAL_DRIVER_ID_SIZE);
        *Information = VORN_SERIAL_DRIVER_ID_SIZE;
        return STATUS_SUCCESS;
    }
    case IOCTL_VORNSER_GET_SERVICE_KEY:
        return ServiceKey(Request, Information);
    default:
        // The CDC encapsulated-command codes and anything else.
        return STATUS_INVALID_PARAMETER;
    }
}

// Both cancel routines share CancelNotification and differ only in the code that selects the slot
// to clear.
VOID EvtVornserWaitNotifyCancel(WDFREQUEST Request)
{
    CancelNotification(Request, IOCTL_VORNSER_WAIT_NOTIFY);
}

VOID EvtVornusbVorndevNotifyCancel(WDFREQUEST Request)
{
    CancelNotification(Request, IOCTL_VORNUSB_VORNDEV_NOTIFY);
}

// Each stop and resume wrapper binds one family's code to the shared helper. A caller can try both
// families in turn until one returns TRUE.
BOOLEAN StopVornserWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags)
{
    return StopNotification(Context, Request, ActionFlags, IOCTL_VORNSER_WAIT_NOTIFY);
}

BOOLEAN StopVornusbVorndevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags)
{
    return StopNotification(Context, Request, ActionFlags, IOCTL_VORNUSB_VORNDEV_NOTIFY);
}

BOOLEAN ResumeVornserWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    return ResumeNotification(Context, Request, IOCTL_VORNSER_WAIT_NOTIFY);
}

BOOLEAN ResumeVornusbVorndevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request)
{
    return ResumeNotification(Context, Request, IOCTL_VORNUSB_VORNDEV_NOTIFY);
}
