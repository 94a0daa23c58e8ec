/* A child's requests: the function's own device and configuration
 * descriptors are answered here, the port-level requests that would disturb
 * the phone's other functions are refused, and everything else goes to the
 * parent's default queue (send-and-forget: the completion goes straight
 * back to the sender). The child's queue is parallel, not power-managed,
 * and takes no lock. */
#include "bus.h"

namespace {

VOID Forward(WDFQUEUE Queue, WDFREQUEST Request)
{
    PCHILD_PDO_CONTEXT context = GetChildPdoContext(WdfIoQueueGetDevice(Queue));
    WDF_REQUEST_FORWARD_OPTIONS options;
    WDF_REQUEST_FORWARD_OPTIONS_INIT(&options);
    options.Flags = WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET;
    NTSTATUS status = WdfRequestForwardToParentDeviceIoQueue(Request, context->ParentQueue, &options);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sWdfRequestForwardToParentDeviceIoQueue failed.\n",
                  VORN_TRACE_PREFIX);
        WdfRequestComplete(Request, status);
    }
}

/* GET_DESCRIPTOR_FROM_DEVICE for the device or configuration descriptor:
 * the function's own, from the child's description. */
VOID AnswerDescriptor(WDFQUEUE Queue, WDFREQUEST Request, struct _URB_CONTROL_DESCRIPTOR_REQUEST *Urb)
{
    CHILD_ID_DESCRIPTION description;
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&description.Header, sizeof description);
    NTSTATUS status = WdfPdoRetrieveIdentificationDescription(WdfIoQueueGetDevice(Queue), &description.Header);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return;
    }
    if (Urb->TransferBuffer == NULL) {
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    ULONG count = Urb->TransferBufferLength;
    const void *source;
    if (Urb->DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        if (count > sizeof(USB_DEVICE_DESCRIPTOR)) count = sizeof(USB_DEVICE_DESCRIPTOR);
        source = description.DeviceDescriptor;
    } else {
        if (count > description.ConfigDescriptorLength) count = description.ConfigDescriptorLength;
        source = description.ConfigDescriptor;
    }
    RtlCopyMemory(Urb->TransferBuffer, source, count);
    // The caller reads the URB: it learns the bytes that were returned and
    // a successful USB status, as from the phone itself.
    Urb->TransferBufferLength = count;
    Urb->Hdr.Status = USBD_STATUS_SUCCESS;
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, count);
}

} // namespace

VOID BusTraceIoControlCode(ULONG IoControlCode)
{
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sDeviceType = 0x%X\n", VORN_TRACE_PREFIX, IoControlCode >> 16);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sAccess = 0x%X\n", VORN_TRACE_PREFIX, (IoControlCode >> 14) & 3);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sFunction = 0x%X\n", VORN_TRACE_PREFIX, (IoControlCode >> 2) & 0xFFF);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sMethod = 0x%X\n", VORN_TRACE_PREFIX, IoControlCode & 3);
}

VOID ChildPdoEvtIoInternalDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                        size_t InputBufferLength, ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    switch (IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        WDF_REQUEST_PARAMETERS params;
        WDF_REQUEST_PARAMETERS_INIT(&params);
        WdfRequestGetParameters(Request, &params);
        PURB urb = static_cast<PURB>(params.Parameters.Others.Arg1);
        if (urb != NULL && urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
            auto *descriptor = &urb->UrbControlDescriptorRequest;
            if (descriptor->DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE ||
                descriptor->DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
                AnswerDescriptor(Queue, Request, descriptor);
                return;
            }
        }
        Forward(Queue, Request);
        return;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        // One function must not reset or power the port under the others.
        WdfRequestComplete(Request, STATUS_NOT_SUPPORTED);
        return;
    case IOCTL_INTERNAL_USB_GET_HUB_NAME: {
        PUCHAR out = NULL;
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, 6, reinterpret_cast<PVOID *>(&out), NULL);
        if (NT_SUCCESS(status)) RtlZeroMemory(out, 6); // ActualLength 0, an empty name
        WdfRequestComplete(Request, status);
        return;
    }
    case IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO:
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
    case IOCTL_INTERNAL_USB_GET_HUB_COUNT:
    case IOCTL_INTERNAL_USB_GET_BUS_INFO:
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
    case IOCTL_INTERNAL_USB_GET_BUSGUID_INFO:
    case IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO:
    case IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE:
        Forward(Queue, Request);
        return;
    default:
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sUnknown IoControlCode\n", VORN_TRACE_PREFIX);
        BusTraceIoControlCode(IoControlCode);
        Forward(Queue, Request);
        return;
    }
}

VOID ChildPdoEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                size_t InputBufferLength, ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    switch (IoControlCode) {
    case IOCTL_USB_HUB_CYCLE_PORT:
        WdfRequestComplete(Request, STATUS_NOT_SUPPORTED);
        return;
    case IOCTL_USB_HCD_GET_STATS_1:
    case IOCTL_USB_DIAGNOSTIC_MODE_ON:
    case IOCTL_USB_DIAGNOSTIC_MODE_OFF:
    case IOCTL_USB_GET_NODE_INFORMATION:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
    case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION:
    case IOCTL_USB_GET_NODE_CONNECTION_NAME:
    case IOCTL_USB_DIAG_IGNORE_HUBS_ON:
    case IOCTL_USB_DIAG_IGNORE_HUBS_OFF:
    case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME:
    case IOCTL_GET_HCD_DRIVERKEY_NAME:
    case IOCTL_USB_HCD_GET_STATS_2:
    case IOCTL_USB_HCD_DISABLE_PORT:
    case IOCTL_USB_HCD_ENABLE_PORT:
    case IOCTL_USB_USER_REQUEST:
    case IOCTL_USB_GET_HUB_CAPABILITIES:
    case IOCTL_USB_GET_NODE_CONNECTION_ATTRIBUTES:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
        break;
    default:
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sUnknown IoControlCode\n", VORN_TRACE_PREFIX);
        BusTraceIoControlCode(IoControlCode);
        break;
    }
    Forward(Queue, Request);
}

VOID ChildPdoEvtIoDefault(WDFQUEUE Queue, WDFREQUEST Request)
{
    UNREFERENCED_PARAMETER(Queue);
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(Request, &params);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sChildPdoEvtIoDefault type %d\n", VORN_TRACE_PREFIX, params.Type);
    // A child has no data path of its own: its function driver uses URBs.
    WdfRequestComplete(Request, STATUS_NOT_SUPPORTED);
}
