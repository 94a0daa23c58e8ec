/* The parent's default queue: requests of the children and of the parent
 * itself go down to the phone's USB stack with send-and-forget, except a
 * select-configuration URB (selected as interface selections on the
 * configuration the parent chose) and the multi-interface parent's node
 * information. The queue is parallel with scope none and takes no lock. */
#include "bus.h"

namespace {

/* The fixed part of an interface record, before its pipe records. */
const ULONG InterfaceInformationHeader = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
const ULONG InterfaceInformationAlignment = alignof(USBD_INTERFACE_INFORMATION);

NTSTATUS CheckInterfaceEntries(struct _URB_SELECT_CONFIGURATION *Urb)
{
    PUSB_CONFIGURATION_DESCRIPTOR callerConfig = Urb->ConfigurationDescriptor;
    PUCHAR end = reinterpret_cast<PUCHAR>(Urb) + Urb->Hdr.Length;
    PUCHAR entryBytes = reinterpret_cast<PUCHAR>(&Urb->Interface);
    while (entryBytes < end) {
        PUSBD_INTERFACE_INFORMATION entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entryBytes);
        // Each record must hold its own fixed part and the pipe records it
        // counts, inside the URB: anything else would loop or read past it.
        // Its length keeps the next record aligned as records are (the URB
        // itself is), since records are read in place.
        if (static_cast<ULONG>(end - entryBytes) < InterfaceInformationHeader || entry->Length < InterfaceInformationHeader ||
            entry->Length > static_cast<ULONG>(end - entryBytes) || entry->Length % InterfaceInformationAlignment != 0 ||
            entry->NumberOfPipes > (entry->Length - InterfaceInformationHeader) / sizeof(USBD_PIPE_INFORMATION)) {
            VornTrace(TRACE_LEVEL_WARNING, DBG_IOCTL, "%sMalformed interface information in select configuration\n",
                      VORN_TRACE_PREFIX);
            return STATUS_INVALID_PARAMETER;
        }
        // A child's descriptor holds its own function only: an interface it
        // does not list belongs to another function (whose pipes the
        // selection would take away), and the phone's stack refuses an
        // interface its descriptor lacks the same way.
        PUSB_INTERFACE_DESCRIPTOR listed = NULL;
        if (!BusFindInterfaceDescriptorByNumber(callerConfig, callerConfig->wTotalLength, entry->InterfaceNumber, &listed,
                                                NULL)) {
            VornTrace(TRACE_LEVEL_WARNING, DBG_IOCTL, "%sInterface %d is not in the caller's configuration\n",
                      VORN_TRACE_PREFIX, entry->InterfaceNumber);
            return STATUS_INVALID_PARAMETER;
        }
        entryBytes += entry->Length;
    }
    return STATUS_SUCCESS;
}

/* One interface of a child's selection, selected on the phone's
 * configuration: the entry receives the handles the USB stack returned.
 * On failure the URB receives the stack's USB status. */
NTSTATUS SelectInterface(PPARENT_FDO_CONTEXT Context, struct _URB_SELECT_CONFIGURATION *Urb,
                         PUSBD_INTERFACE_INFORMATION Entry)
{
    const ULONG pipes = Entry->NumberOfPipes;
    const size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes == 0 ? 1 : pipes);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    WDFMEMORY memory = NULL;
    PVOID buffer = NULL;
    NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPool, BUS_POOL_TAG, size, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sWdfMemoryCreate failed\n", VORN_TRACE_PREFIX);
        return status;
    }
    RtlZeroMemory(buffer, size);
    auto *select = static_cast<struct _URB_SELECT_INTERFACE *>(buffer);
    select->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    select->Hdr.Length = static_cast<USHORT>(size);
    select->ConfigurationHandle = Context->ConfigurationHandle;
    select->Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
    select->Interface.InterfaceNumber = Entry->InterfaceNumber;
    select->Interface.AlternateSetting = Entry->AlternateSetting;
    select->Interface.Class = Entry->Class;
    select->Interface.SubClass = Entry->SubClass;
    select->Interface.Protocol = Entry->Protocol;
    select->Interface.InterfaceHandle = NULL;
    select->Interface.NumberOfPipes = pipes;
    for (ULONG p = 0; p < pipes; ++p) select->Interface.Pipes[p] = Entry->Pipes[p];

    // The URB travels on a request of the framework's own, which times it:
    // the child's request carries no part of it.
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, VORN_RELATIVE_MS(1000));
    status = WdfUsbTargetDeviceSendUrbSynchronously(Context->UsbDevice, NULL, &options, reinterpret_cast<PURB>(select));
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sWdfUsbTargetDeviceSendUrbSynchronously failed\n",
                  VORN_TRACE_PREFIX);
        Urb->Hdr.Status = select->Hdr.Status;
        WdfObjectDelete(memory);
        return status;
    }
    Entry->InterfaceNumber = select->Interface.InterfaceNumber;
    Entry->AlternateSetting = select->Interface.AlternateSetting;
    Entry->Class = select->Interface.Class;
    Entry->SubClass = select->Interface.SubClass;
    Entry->Protocol = select->Interface.Protocol;
    Entry->InterfaceHandle = select->Interface.InterfaceHandle;
    Entry->NumberOfPipes = select->Interface.NumberOfPipes;
    for (ULONG p = 0; p < pipes && p < select->Interface.NumberOfPipes; ++p) Entry->Pipes[p] = select->Interface.Pipes[p];
    WdfObjectDelete(memory);
    return STATUS_SUCCESS;
}

NTSTATUS SelectConfiguration(WDFDEVICE Device, struct _URB_SELECT_CONFIGURATION *Urb)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    // A child that deconfigures itself must not take the shared
    // configuration away from the phone's other functions.
    if (Urb->ConfigurationDescriptor == NULL) {
        Urb->Hdr.Status = USBD_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }

    // Every entry is checked before any is selected: a refused request
    // changes nothing on the phone.
    NTSTATUS status = CheckInterfaceEntries(Urb);
    if (!NT_SUCCESS(status)) {
        Urb->Hdr.Status = USBD_STATUS_INVALID_PARAMETER;
        return status;
    }
    // The first interface that fails stops the walk; the ones before it
    // keep their new handles.
    PUCHAR end = reinterpret_cast<PUCHAR>(Urb) + Urb->Hdr.Length;
    for (PUCHAR entryBytes = reinterpret_cast<PUCHAR>(&Urb->Interface); entryBytes < end;) {
        PUSBD_INTERFACE_INFORMATION entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entryBytes);
        status = SelectInterface(context, Urb, entry);
        if (!NT_SUCCESS(status)) return status;
        entryBytes += entry->Length;
    }
    Urb->ConfigurationHandle = context->ConfigurationHandle;
    Urb->Hdr.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ParentFdoForwardRequestThenCompleteIfError(WDFDEVICE Device, WDFREQUEST Request)
{
    WdfRequestFormatRequestUsingCurrentType(Request);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (!WdfRequestSend(Request, WdfDeviceGetIoTarget(Device), &options)) {
        NTSTATUS status = WdfRequestGetStatus(Request);
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sWdfRequestSend failed.\n", VORN_TRACE_PREFIX);
        WdfRequestComplete(Request, status);
        return status;
    }
    return STATUS_SUCCESS;
}

VOID ParentFdoEvtIoInternalDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                         size_t InputBufferLength, ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    const BUS_REQUEST_POLICY *policy = BusRequestPolicy(TRUE, IoControlCode, TRACE_LEVEL_INFORMATION);
    if (policy->Action == BusRequestRefuse) {
        WdfRequestComplete(Request, policy->ParentStatus);
        return;
    }
    if (policy->Action == BusRequestAnswer && IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        WDF_REQUEST_PARAMETERS params;
        WDF_REQUEST_PARAMETERS_INIT(&params);
        WdfRequestGetParameters(Request, &params);
        PURB urb = static_cast<PURB>(params.Parameters.Others.Arg1);
        if (urb != NULL && urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
            NTSTATUS status = SelectConfiguration(device, &urb->UrbSelectConfiguration);
            WdfRequestCompleteWithInformation(Request, status, 0);
            return;
        }
    }
    (void)ParentFdoForwardRequestThenCompleteIfError(device, Request);
}

VOID ParentFdoEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                 size_t InputBufferLength, ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    const BUS_REQUEST_POLICY *policy = BusRequestPolicy(FALSE, IoControlCode, TRACE_LEVEL_INFORMATION);
    if (policy->Action == BusRequestRefuse) {
        WdfRequestComplete(Request, policy->ParentStatus);
        return;
    }
    if (policy->Action == BusRequestAnswer && IoControlCode == IOCTL_USB_GET_NODE_INFORMATION) {
        PUSB_NODE_INFORMATION info = NULL;
        NTSTATUS status =
            WdfRequestRetrieveOutputBuffer(Request, sizeof(USB_NODE_INFORMATION), reinterpret_cast<PVOID *>(&info), NULL);
        if (NT_SUCCESS(status)) {
            info->NodeType = UsbMIParent;
            info->u.MiParentInformation.NumberOfInterfaces = GetParentFdoContext(device)->NumberOfInterfaces;
        }
        WdfRequestComplete(Request, status);
        return;
    }
    (void)ParentFdoForwardRequestThenCompleteIfError(device, Request);
}

VOID ParentFdoEvtIoDefault(WDFQUEUE Queue, WDFREQUEST Request)
{
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(Request, &params);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sParentFdoEvtIoDefault type %d\n", VORN_TRACE_PREFIX, params.Type);
    (void)ParentFdoForwardRequestThenCompleteIfError(WdfIoQueueGetDevice(Queue), Request);
}
