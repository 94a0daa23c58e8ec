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

VOID ChildPdoEvtIoInternalDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                        size_t InputBufferLength, ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    const BUS_REQUEST_POLICY *policy = BusRequestPolicy(TRUE, IoControlCode, TRACE_LEVEL_ERROR);
    if (policy->Action == BusRequestRefuse) {
        WdfRequestComplete(Request, policy->Status);
        return;
    }
    if (policy->Action == BusRequestAnswer && IoControlCode == IOCTL_INTERNAL_USB_GET_HUB_NAME) {
        PUCHAR out = NULL;
        NTSTATUS status = WdfRequestRetrieveOutputBuffer(Request, 6, reinterpret_cast<PVOID *>(&out), NULL);
        if (NT_SUCCESS(status)) RtlZeroMemory(out, 6); // ActualLength 0, an empty name
        WdfRequestComplete(Request, status);
        return;
    }
    if (policy->Action == BusRequestAnswer && IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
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
    }
    Forward(Queue, Request);
}

VOID ChildPdoEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                size_t InputBufferLength, ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    // The node information is the parent's to answer.
    const BUS_REQUEST_POLICY *policy = BusRequestPolicy(FALSE, IoControlCode, TRACE_LEVEL_INFORMATION);
    if (policy->Action == BusRequestRefuse) {
        WdfRequestComplete(Request, policy->Status);
        return;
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
