/* The parent's USB side: capabilities, the bus interface, the USB target,
 * descriptors and strings, the configuration selected as a whole, and the
 * enumeration of the children (now, or postponed for an older parent of the
 * same phone). Passive level, in the framework's start and stop sequences. */
#include "bus.h"

NTSTATUS BusAllocAndQueryString(PPARENT_FDO_CONTEXT Context, WDFOBJECT Parent, UCHAR Index, PUNICODE_STRING String,
                                WDFMEMORY *Memory)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Parent;
    WDFMEMORY memory = NULL;
    USHORT chars = 0;
    NTSTATUS status =
        WdfUsbTargetDeviceAllocAndQueryString(Context->UsbDevice, &attributes, &memory, &chars, Index, Context->LangId);
    if (!NT_SUCCESS(status)) return status;
    size_t size = 0;
    PWCHAR buffer = static_cast<PWCHAR>(WdfMemoryGetBuffer(memory, &size));
    USHORT length = static_cast<USHORT>(chars * sizeof(WCHAR));
    if (chars != 0 && buffer[chars - 1] == UNICODE_NULL) length -= sizeof(WCHAR);
    String->Buffer = buffer;
    String->Length = length;
    String->MaximumLength = static_cast<USHORT>(size);
    *Memory = memory;
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS QueryCapabilities(WDFDEVICE Device, PPARENT_FDO_CONTEXT Context)
{
    PIRP irp = IoAllocateIrp(Context->DeviceObject->StackSize, FALSE);
    if (irp == NULL) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sIoAllocateIrp failed %X\n", VORN_TRACE_PREFIX,
                  STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A Plug and Play request starts as not supported: a stack that does not
    // handle the query then completes it as a failure, not with whatever
    // the fresh IRP held.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    WDFREQUEST request = NULL;
    NTSTATUS status = WdfRequestCreateFromIrp(WDF_NO_OBJECT_ATTRIBUTES, irp, TRUE, &request);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfRequestCreateFromIrp failed %X\n", VORN_TRACE_PREFIX, status);
        IoFreeIrp(irp);
        return status;
    }
    RtlZeroMemory(&Context->Capabilities, sizeof Context->Capabilities);
    Context->Capabilities.Size = sizeof(DEVICE_CAPABILITIES);
    Context->Capabilities.Version = 1;
    Context->Capabilities.Address = MAXULONG;
    Context->Capabilities.UINumber = MAXULONG;

    IO_STACK_LOCATION stack;
    RtlZeroMemory(&stack, sizeof stack);
    stack.MajorFunction = IRP_MJ_PNP;
    stack.MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    stack.Parameters.DeviceCapabilities.Capabilities = &Context->Capabilities;
    WdfRequestWdmFormatUsingStackLocation(request, &stack);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    // A synchronous send returns TRUE whenever the request was sent: the
    // query's own outcome is the request's completion status, and
    // Capabilities means something only when that is a success.
    const BOOLEAN sent = WdfRequestSend(request, WdfDeviceGetIoTarget(Device), &options);
    status = WdfRequestGetStatus(request);
    if (!NT_SUCCESS(status))
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP,
                  sent ? "%sIRP_MN_QUERY_CAPABILITIES failed %X\n" : "%sWdfRequestSend failed %X\n",
                  VORN_TRACE_PREFIX, status);
    WdfObjectDelete(request);
    return status;
}

/* Replaces the memory object in *Slot with Memory (NULL: none), deleting
 * the one it held. */
VOID ReplaceMemory(WDFMEMORY *Slot, WDFMEMORY Memory)
{
    if (*Slot != NULL) WdfObjectDelete(*Slot);
    *Slot = Memory;
}

/* A string of the phone in the parent's language, kept in a memory object
 * of the parent device held in *Memory (the one an earlier start left there
 * is deleted). Index 0 names no string (it is the language table): that
 * gives an empty string. */
NTSTATUS QueryString(PPARENT_FDO_CONTEXT Context, UCHAR Index, PUNICODE_STRING String, WDFMEMORY *Memory)
{
    RtlZeroMemory(String, sizeof *String);
    ReplaceMemory(Memory, NULL);
    if (Index == 0) return STATUS_SUCCESS;
    WDFMEMORY memory = NULL;
    NTSTATUS status = BusAllocAndQueryString(Context, Context->Device, Index, String, &memory);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceAllocAndQueryString failed\n",
                  VORN_TRACE_PREFIX);
        return status;
    }
    *Memory = memory;
    return STATUS_SUCCESS;
}

BOOLEAN AcceptedDeviceClass(const USB_DEVICE_DESCRIPTOR &Descriptor)
{
    if (Descriptor.bDeviceClass == 0 && Descriptor.bDeviceSubClass == 0 && Descriptor.bDeviceProtocol == 0) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sDevice not indicate any class.\n",
                  VORN_TRACE_PREFIX);
        return TRUE;
    }
    if (Descriptor.bDeviceClass == 0xEF && Descriptor.bDeviceSubClass == 0x02 && Descriptor.bDeviceProtocol == 0x01)
        return TRUE;
    return Descriptor.bDeviceClass == USB_DEVICE_CLASS_COMMUNICATIONS ? TRUE : FALSE;
}

/* The language (the first of the phone's language table), then the product
 * and serial-number strings in it. */
NTSTATUS ReadStrings(PPARENT_FDO_CONTEXT Context)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    WDFMEMORY languages = NULL;
    USHORT languageCount = 0;
    NTSTATUS status =
        WdfUsbTargetDeviceAllocAndQueryString(Context->UsbDevice, &attributes, &languages, &languageCount, 0, 0);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceAllocAndQueryString failed\n",
                  VORN_TRACE_PREFIX);
        return status;
    }
    if (languageCount == 0) {
        // Without a language the phone's strings cannot be asked for: the
        // start fails rather than going on without a configuration.
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sIrregular data size.\n", VORN_TRACE_PREFIX);
        WdfObjectDelete(languages);
        return STATUS_DEVICE_DATA_ERROR;
    }
    const UCHAR *table = static_cast<const UCHAR *>(WdfMemoryGetBuffer(languages, NULL));
    Context->LangId = static_cast<USHORT>(table[0] | (table[1] << 8));
    WdfObjectDelete(languages);

    status = QueryString(Context, Context->DeviceDescriptor.iProduct, &Context->ProductString,
                         &Context->ProductStringMemory);
    if (!NT_SUCCESS(status)) return status;
    return QueryString(Context, Context->DeviceDescriptor.iSerialNumber, &Context->SerialNumberString,
                       &Context->SerialNumberStringMemory);
}

/* The phone's configuration descriptor, whole, into ConfigDescriptor. */
NTSTATUS ReadConfigurationDescriptor(PPARENT_FDO_CONTEXT Context)
{
    USHORT size = 0;
    NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(Context->UsbDevice, NULL, &size);
    if (status != STATUS_BUFFER_TOO_SMALL || size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceRetrieveConfigDescriptor failed\n",
                  VORN_TRACE_PREFIX);
        return NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL ? STATUS_DEVICE_DATA_ERROR : status;
    }
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sWdfUsbTargetDeviceRetrieveConfigDescriptor size = %d\n",
              VORN_TRACE_PREFIX, size);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    WDFMEMORY memory = NULL;
    PVOID buffer = NULL;
    status = WdfMemoryCreate(&attributes, NonPagedPool, BUS_POOL_TAG, size, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfMemoryCreate failed\n", VORN_TRACE_PREFIX);
        return status;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(Context->UsbDevice, buffer, &size);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceRetrieveConfigDescriptor failed\n",
                  VORN_TRACE_PREFIX);
        WdfObjectDelete(memory);
        return status;
    }
    PUSB_CONFIGURATION_DESCRIPTOR config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);
    if (size < config->wTotalLength) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sThere is an inconsistency in the size of Descriptor\n",
                  VORN_TRACE_PREFIX);
        WdfObjectDelete(memory);
        return STATUS_DEVICE_ENUMERATION_ERROR;
    }
    // The earlier start's descriptor was only read by that start's
    // enumeration, which copied what its children need.
    ReplaceMemory(&Context->ConfigDescriptorMemory, memory);
    Context->ConfigDescriptor = config;
    Context->ConfigDescriptorLength = size;
    Context->NumberOfInterfaces = config->bNumInterfaces;
    return STATUS_SUCCESS;
}

/* Every interface of the configuration in its setting 0; the handle the
 * children's interface selections use. */
NTSTATUS SelectWholeConfiguration(PPARENT_FDO_CONTEXT Context)
{
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, NULL);
    NTSTATUS status = WdfUsbTargetDeviceSelectConfig(Context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceSelectConfig failed %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    Context->ConfigurationHandle = WdfUsbTargetDeviceWdmGetConfigurationHandle(Context->UsbDevice);
    if (Context->ConfigurationHandle == NULL) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceWdmGetConfigurationHandle failed %X\n",
                  VORN_TRACE_PREFIX, STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS BusUsbSetConfiguration(WDFDEVICE Device)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    WdfUsbTargetDeviceGetDeviceDescriptor(context->UsbDevice, &context->DeviceDescriptor);
    if (!AcceptedDeviceClass(context->DeviceDescriptor)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sDevice not indicate USB_DEVICE_CLASS_COMMUNICATIONS\n",
                  VORN_TRACE_PREFIX);
        return STATUS_UNSUCCESSFUL;
    }
    context->DeviceDescriptor.bNumConfigurations = 1;
    NTSTATUS status = ReadStrings(context);
    if (!NT_SUCCESS(status)) return status;
    status = ReadConfigurationDescriptor(context);
    if (!NT_SUCCESS(status)) return status;
    return SelectWholeConfiguration(context);
}

VOID BusReleaseBusInterface(PPARENT_FDO_CONTEXT Context)
{
    if (Context->UsbdiInterface.InterfaceDereference != NULL)
        Context->UsbdiInterface.InterfaceDereference(Context->UsbdiInterface.BusContext);
    RtlZeroMemory(&Context->UsbdiInterface, sizeof Context->UsbdiInterface);
}

NTSTATUS BusUsbInit(WDFDEVICE Device)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    BusReleaseBusInterface(context);
    NTSTATUS status = WdfFdoQueryForInterface(Device, &USB_BUS_INTERFACE_USBDI_GUID,
                                              reinterpret_cast<PINTERFACE>(&context->UsbdiInterface),
                                              sizeof(USB_BUS_INTERFACE_USBDI_V1), USB_BUSIF_USBDI_VERSION_1,
                                              context->UsbdiInterfaceSpecificData);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfFdoQueryForInterface failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    if (context->UsbDevice == NULL) {
        status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &context->UsbDevice);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceCreate failed %X\n", VORN_TRACE_PREFIX, status);
            return status;
        }
    }
    WDF_USB_DEVICE_INFORMATION info;
    WDF_USB_DEVICE_INFORMATION_INIT(&info);
    if (NT_SUCCESS(WdfUsbTargetDeviceRetrieveInformation(context->UsbDevice, &info))) {
        context->UsbDeviceTraits = info.Traits;
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sIsDeviceHighSpeed: %s\n", VORN_TRACE_PREFIX,
                  (info.Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) != 0 ? "TRUE" : "FALSE");
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sIsDeviceSelfPowered: %s\n", VORN_TRACE_PREFIX,
                  (info.Traits & WDF_USB_DEVICE_TRAIT_SELF_POWERED) != 0 ? "TRUE" : "FALSE");
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sIsDeviceRemoteWakeable: %s\n", VORN_TRACE_PREFIX,
                  (info.Traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE) != 0 ? "TRUE" : "FALSE");
    }
    status = BusUsbSetConfiguration(Device);
    if (!NT_SUCCESS(status))
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sBusUsbSetConfiguration failed %X\n", VORN_TRACE_PREFIX, status);
    return status;
}

namespace {

NTSTATUS PrepareParent(WDFDEVICE Device)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    PDRIVER_CONTEXT driverContext = GetDriverContext(WdfGetDriver());

    NTSTATUS status = QueryCapabilities(Device, context);
    if (!NT_SUCCESS(status)) return status;
    status = BusUsbInit(Device);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sBusUsbInit failed %X\n", VORN_TRACE_PREFIX, status);
        BusReleaseBusInterface(context); // a failed start gets no release-hardware call
        return status;
    }

    BUS_WAIT_LOCK(driverContext);
    // An older device object of the same phone still being torn down makes
    // this one wait; this parent's own entry (a restart) does not count and
    // is not added twice.
    context->EnumPending = FALSE;
    BOOLEAN listed = FALSE;
    ULONG count = WdfCollectionGetCount(driverContext->ParentDevices);
    for (ULONG i = 0; i < count; ++i) {
        WDFDEVICE other = static_cast<WDFDEVICE>(WdfCollectionGetItem(driverContext->ParentDevices, i));
        if (other == Device) {
            listed = TRUE;
        } else if (GetParentFdoContext(other)->InstanceNumber == context->InstanceNumber) {
            context->EnumPending = TRUE;
        }
    }
    if (!listed) {
        status = WdfCollectionAdd(driverContext->ParentDevices, Device);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
            BUS_WAIT_UNLOCK(driverContext);
            return status;
        }
    }
    // Children of this parent's earlier start still being removed (a port
    // held open) keep their device names until they go; the last one's
    // cleanup reports the new ones.
    context->EnumAfterChildren = !context->EnumPending && InterlockedCompareExchange(&context->LiveChildren, 0, 0) != 0;
    // The descriptions are built now even when their report must wait:
    // whatever fails fails this start, as at a first start, and what waits
    // cannot fail for lack of memory or of an answer from the phone.
    status = BusPrepareChildDescriptions(Device);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sBusEnumerateChildren failed %X\n", VORN_TRACE_PREFIX,
                  status);
        context->EnumPending = FALSE;
        context->EnumAfterChildren = FALSE;
    } else if (!context->EnumPending && !context->EnumAfterChildren) {
        status = BusReportChildren(Device);
    } else {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sEnumChildren Pending\n", VORN_TRACE_PREFIX);
    }
    BUS_WAIT_UNLOCK(driverContext);
    return status;
}

} // namespace

NTSTATUS EvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    NTSTATUS status = PrepareParent(Device);
    if (!NT_SUCCESS(status)) {
        // A parent that fails its start is removed and never reaches D0
        // again. Children of an earlier start may still be on their way out
        // (a port held open) and send requests on their way (a function
        // driver stopping its pipes): refused now, they no longer wait in
        // this power-managed queue for a D0 that will not come, which would
        // hold up those children's removal and with it the parent's.
        WdfIoQueuePurge(GetParentFdoContext(Device)->DefaultQueue, NULL, NULL);
    }
    return status;
}

NTSTATUS EvtReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    PDRIVER_CONTEXT driverContext = GetDriverContext(WdfGetDriver());
    BUS_WAIT_LOCK(driverContext);
    context->EnumAfterChildren = FALSE; // a stopped parent enumerates at its next start
    BUS_WAIT_UNLOCK(driverContext);
    BusRemoveChildren(Device);
    BusReleaseBusInterface(context);
    if (context->UsbDevice != NULL) {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_DECONFIG(&params);
        NTSTATUS status = WdfUsbTargetDeviceSelectConfig(context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
        if (!NT_SUCCESS(status))
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceSelectConfig(DECONFIG) failed.\n",
                      VORN_TRACE_PREFIX);
    }
    return STATUS_SUCCESS;
}
