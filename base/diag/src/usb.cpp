/* USB interface discovery at prepare hardware: the USB target, its traits
 * and descriptors, the walk of the configuration for the one MDLM interface
 * certified by the build's protocol and mode GUID, its selection, the bulk
 * pipes, and the collections of the data path (created once per device).
 *
 * Runs at passive level in the framework's start sequence; no I/O of the
 * port is in progress and no lock is taken. */
#include "diag.h"
#include "vorn_descriptors.h"
#include "vorn_modes.h"

namespace {

#ifdef VORN_DIAG_PORT_BUILD
const UCHAR DiagInterfaceProtocol = 0;
const GUID &DiagModeGuid = VORN_MODE_GUID_DIAG;
#else
const UCHAR DiagInterfaceProtocol = 1;
const GUID &DiagModeGuid = VORN_MODE_GUID_HSPT;
#endif

/* The GUID of an MDLM functional descriptor: its 16 bytes are in the GUID's
 * textual order (the three leading fields most significant byte first,
 * then the last eight bytes as they stand). */
GUID MdlmGuid(const USB_CDC_MDLM_FUNCTIONAL_DESCRIPTOR *Descriptor)
{
    const UCHAR *b = Descriptor->bGUID;
    GUID guid;
    guid.Data1 = (ULONG(b[0]) << 24) | (ULONG(b[1]) << 16) | (ULONG(b[2]) << 8) | ULONG(b[3]);
    guid.Data2 = static_cast<USHORT>((b[4] << 8) | b[5]);
    guid.Data3 = static_cast<USHORT>((b[6] << 8) | b[7]);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = b[8 + i];
    return guid;
}

BOOLEAN SameGuid(const GUID &A, const GUID &B)
{
    return RtlCompareMemory(&A, &B, sizeof(GUID)) == sizeof(GUID) ? TRUE : FALSE;
}

/* A descriptor looked at with no current interface: an interface of the
 * build's kind (MDLM with the build's protocol) becomes the current one. */
PUSB_COMMON_DESCRIPTOR NoteCandidate(PUSB_COMMON_DESCRIPTOR Descriptor)
{
    if (Descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
        Descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sDescriptor skipped. type=%x\n", VORN_TRACE_PREFIX,
                  Descriptor->bDescriptorType);
        return NULL;
    }
    const USB_INTERFACE_DESCRIPTOR *i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR *>(Descriptor);
    if (i->bInterfaceClass == USB_DEVICE_CLASS_COMMUNICATIONS && i->bInterfaceSubClass == USB_CDC_SUBCLASS_MDLM &&
        i->bInterfaceProtocol == DiagInterfaceProtocol) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sMDLM Interface Found.\n", VORN_TRACE_PREFIX);
        return Descriptor;
    }
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sInterface Descriptor skipped. %x %x %x\n", VORN_TRACE_PREFIX,
              i->bInterfaceClass, i->bInterfaceSubClass, i->bInterfaceProtocol);
    return NULL;
}

/* An MDLM functional descriptor that names the build's mode GUID. One too
 * short to hold a GUID certifies nothing. */
BOOLEAN CertifiesTheMode(const USB_COMMON_DESCRIPTOR *Descriptor)
{
    if (Descriptor->bLength < sizeof(USB_CDC_MDLM_FUNCTIONAL_DESCRIPTOR)) return FALSE;
    return SameGuid(MdlmGuid(reinterpret_cast<const USB_CDC_MDLM_FUNCTIONAL_DESCRIPTOR *>(Descriptor)), DiagModeGuid);
}

/* A class-specific interface descriptor of the current interface; NULL
 * when it ends the interface (an MDLM descriptor of another mode). */
PUSB_COMMON_DESCRIPTOR NoteFunctional(PUSB_COMMON_DESCRIPTOR Current, PUSB_COMMON_DESCRIPTOR Descriptor,
                                      PUSB_INTERFACE_DESCRIPTOR *Certified)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sCS_INTERFACE Descriptor.\n", VORN_TRACE_PREFIX);
    if (Descriptor->bLength < 3) return Current;
    switch (reinterpret_cast<PUSB_CDC_HEADER_FUNCTIONAL_DESCRIPTOR>(Descriptor)->bDescriptorSubtype) {
    case USB_CDC_SUBTYPE_HEADER:
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sHeader Functional Descriptor.\n", VORN_TRACE_PREFIX);
        return Current;
    case USB_CDC_SUBTYPE_UNION:
        return Current;
    case USB_CDC_SUBTYPE_MDLM_DETAIL:
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sMDLM Detail Functional Descriptor.\n", VORN_TRACE_PREFIX);
        return Current;
    case USB_CDC_SUBTYPE_MDLM:
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sMDLM Functional Descriptor\n", VORN_TRACE_PREFIX);
        if (!CertifiesTheMode(Descriptor)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sGUID doesn't certify the VORN mode.\n", VORN_TRACE_PREFIX);
            return NULL;
        }
        if (*Certified == NULL) {
            *Certified = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(Current);
        } else {
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sAnother VORN mode Interface found.\n", VORN_TRACE_PREFIX);
        }
        return Current;
    default:
        VornTrace(TRACE_LEVEL_WARNING, DBG_PNP, "%sUnknown DescriptorSubtype 0x%x\n", VORN_TRACE_PREFIX,
                  reinterpret_cast<PUSB_CDC_HEADER_FUNCTIONAL_DESCRIPTOR>(Descriptor)->bDescriptorSubtype);
        return Current;
    }
}

/* The first interface of the build's kind whose class-specific descriptors
 * include an MDLM descriptor with the build's mode GUID. Only endpoint and
 * class-specific descriptors may follow an interface up to that MDLM
 * descriptor; any other descriptor, or an MDLM descriptor of another mode,
 * ends the candidate (a following interface is looked at as a candidate
 * itself). The walk is bounded (vorn_descriptors.h): a malformed descriptor
 * ends it. */
PUSB_INTERFACE_DESCRIPTOR FindCertifiedInterface(PUSB_CONFIGURATION_DESCRIPTOR Config, ULONG Total)
{
    VORN_DESCRIPTOR_WALK walk;
    VornDescriptorWalkInit(&walk, Config, Total);
    PUSB_COMMON_DESCRIPTOR current = NULL;
    PUSB_INTERFACE_DESCRIPTOR certified = NULL;
    for (PUSB_COMMON_DESCRIPTOR d = VornDescriptorNext(&walk); d != NULL; d = VornDescriptorNext(&walk)) {
        if (current == NULL) {
            current = NoteCandidate(d);
            continue;
        }
        switch (d->bDescriptorType) {
        case USB_INTERFACE_DESCRIPTOR_TYPE:
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sReached to next Interface.\n", VORN_TRACE_PREFIX);
            current = NoteCandidate(d);
            break;
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
            break;
        case USB_CDC_CS_ENDPOINT:
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sCS_ENDPOINT Descriptor.\n", VORN_TRACE_PREFIX);
            break;
        case USB_CDC_CS_INTERFACE:
            current = NoteFunctional(current, d, &certified);
            break;
        default:
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sOther type Descriptor. %x\n", VORN_TRACE_PREFIX,
                      d->bDescriptorType);
            current = NoteCandidate(d); // with no current interface: skipped
            break;
        }
    }
    if (walk.Malformed)
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sMalformed descriptor at offset %d (length %d)\n", VORN_TRACE_PREFIX,
                  walk.MalformedOffset, walk.MalformedLength);
    return certified;
}

VOID SelectPipes(PDIAG_USB_CONTEXT Usb)
{
    Usb->BulkReadPipe = NULL;
    Usb->BulkWritePipe = NULL;
    Usb->BulkReadMaxPacketSize = 0;
    Usb->BulkWriteMaxPacketSize = 0;
    UCHAR count = WdfUsbInterfaceGetNumConfiguredPipes(Usb->UsbInterface);
    for (UCHAR index = 0; index < count; ++index) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(Usb->UsbInterface, index, &info);
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP,
                  "%sPipe %d: MaximumPacketSize %d, EndpointAddress 0x%x, Interval %d, SettingIndex %d, "
                  "MaximumTransferSize %d\n",
                  VORN_TRACE_PREFIX, index, info.MaximumPacketSize, info.EndpointAddress, info.Interval,
                  info.SettingIndex, info.MaximumTransferSize);
        WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
        if (info.PipeType != WdfUsbPipeTypeBulk) continue;
        if (WdfUsbTargetPipeIsInEndpoint(pipe)) {
            if (Usb->BulkReadPipe == NULL) {
                Usb->BulkReadPipe = pipe;
                Usb->BulkReadMaxPacketSize = info.MaximumPacketSize;
            } else {
                VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sAnother BulkInput Pipe is 0x%p\n", VORN_TRACE_PREFIX,
                          pipe);
            }
        } else if (WdfUsbTargetPipeIsOutEndpoint(pipe)) {
            if (Usb->BulkWritePipe == NULL) {
                Usb->BulkWritePipe = pipe;
                Usb->BulkWriteMaxPacketSize = info.MaximumPacketSize;
            } else {
                VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sAnother BulkOutput Pipe is 0x%p\n", VORN_TRACE_PREFIX,
                          pipe);
            }
        }
    }
}

NTSTATUS CreateCollection(WDFDEVICE Device, WDFCOLLECTION *Collection)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    return WdfCollectionCreate(&attributes, Collection);
}

/* The pump's two requests, children of the device, in a new collection. */
NTSTATUS CreatePumpRequests(WDFDEVICE Device, PDIAG_USB_CONTEXT Usb, WDFCOLLECTION *Requests)
{
    WDFCOLLECTION requests = NULL;
    NTSTATUS status = CreateCollection(Device, &requests);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfCollectionCreate failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    for (int i = 0; i < 2; ++i) {
        WDF_OBJECT_ATTRIBUTES requestAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&requestAttributes);
        requestAttributes.ParentObject = Device;
        WDFREQUEST request = NULL;
        status = WdfRequestCreate(&requestAttributes, WdfUsbTargetPipeGetIoTarget(Usb->BulkReadPipe), &request);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfRequestCreate failed\n", VORN_TRACE_PREFIX);
            break;
        }
        status = WdfCollectionAdd(requests, request);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
            WdfObjectDelete(request);
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        // None of the requests made so far is left to a later prepare.
        DiagDeleteCollectionItems(requests);
        WdfObjectDelete(requests);
        return status;
    }
    *Requests = requests;
    return STATUS_SUCCESS;
}

/* The configuration descriptor read into a buffer of its own (parent the
 * USB target: each start reads it again) and kept in ConfigDescriptor,
 * its wTotalLength cut to what was read. */
NTSTATUS ReadConfiguration(PDIAG_USB_CONTEXT usb)
{
    USHORT size = 0;
    NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usb->UsbDevice, NULL, &size);
    if (status != STATUS_BUFFER_TOO_SMALL || size == 0) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceRetrieveConfigDescriptor failed\n",
                  VORN_TRACE_PREFIX);
        return status;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = usb->UsbDevice;
    WDFMEMORY memory = NULL;
    PVOID buffer = NULL;
    status = WdfMemoryCreate(&attributes, NonPagedPool, DIAG_POOL_TAG, size, &memory, &buffer);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfMemoryCreate failed\n", VORN_TRACE_PREFIX);
        return status;
    }
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(usb->UsbDevice, buffer, &size);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceRetrieveConfigDescriptor failed\n",
                  VORN_TRACE_PREFIX);
        return status;
    }
    usb->ConfigDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);
    // A phone that announces more than it sends: neither the walk nor the
    // selection (which reads wTotalLength bytes of this copy) may look past
    // what was read, so the copy says what it holds.
    if (usb->ConfigDescriptor->wTotalLength > size) {
        VornTrace(TRACE_LEVEL_WARNING, DBG_PNP, "%swTotalLength %d is more than the %d bytes read\n", VORN_TRACE_PREFIX,
                  usb->ConfigDescriptor->wTotalLength, size);
        usb->ConfigDescriptor->wTotalLength = size;
    }
    return STATUS_SUCCESS;
}

/* The configured interface with the given number, or NULL. */
WDFUSBINTERFACE ConfiguredInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceNumber)
{
    UCHAR interfaces = WdfUsbTargetDeviceGetNumInterfaces(UsbDevice);
    for (UCHAR index = 0; index < interfaces; ++index) {
        WDFUSBINTERFACE candidate = WdfUsbTargetDeviceGetInterface(UsbDevice, index);
        if (candidate != NULL && WdfUsbInterfaceGetInterfaceNumber(candidate) == InterfaceNumber) return candidate;
    }
    return NULL;
}

/* The data path's collections, created at the first prepare and kept by
 * later ones. */
NTSTATUS CreateDataPathCollections(WDFDEVICE Device, PDIAG_DEVICE_CONTEXT context)
{
    PDIAG_USB_CONTEXT usb = &context->Usb;
    NTSTATUS status = STATUS_SUCCESS;
    // Nothing else runs at prepare hardware; they are published under
    // their locks all the same, the one rule for these fields.
    DIAG_LOCK(context, ReadSyncSpinLock);
    const BOOLEAN haveBuffers = usb->ReadMemoryCollection != NULL ? TRUE : FALSE;
    const BOOLEAN haveRequests = usb->UsbReadRequestCollection != NULL ? TRUE : FALSE;
    DIAG_UNLOCK(context, ReadSyncSpinLock);
    if (!haveBuffers) {
        WDFCOLLECTION buffered = NULL, free = NULL;
        status = CreateCollection(Device, &buffered);
        if (NT_SUCCESS(status)) status = CreateCollection(Device, &free);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfCollectionCreate failed %X\n", VORN_TRACE_PREFIX, status);
            if (buffered != NULL) WdfObjectDelete(buffered);
            return status;
        }
        DIAG_LOCK(context, ReadSyncSpinLock);
        usb->ReadMemoryCollection = buffered;
        usb->FreeReadMemoryCollection = free;
        DIAG_UNLOCK(context, ReadSyncSpinLock);
    }
    if (!haveRequests) {
        WDFCOLLECTION requests = NULL;
        status = CreatePumpRequests(Device, usb, &requests);
        if (!NT_SUCCESS(status)) return status;
        DIAG_LOCK(context, ReadSyncSpinLock);
        usb->UsbReadRequestCollection = requests;
        DIAG_UNLOCK(context, ReadSyncSpinLock);
    }

    DIAG_LOCK(context, WriteSyncSpinLock);
    const BOOLEAN haveWrites = usb->WriteRequestCollection != NULL ? TRUE : FALSE;
    DIAG_UNLOCK(context, WriteSyncSpinLock);
    if (!haveWrites) {
        WDFCOLLECTION writes = NULL;
        status = CreateCollection(Device, &writes);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfCollectionCreate(WriteRequestCollection) failed.\n",
                      VORN_TRACE_PREFIX);
            return status;
        }
        DIAG_LOCK(context, WriteSyncSpinLock);
        usb->WriteRequestCollection = writes;
        DIAG_UNLOCK(context, WriteSyncSpinLock);
    }
    return status;
}

} // namespace

NTSTATUS DiagUsbGetInterfaces(WDFDEVICE Device)
{
    PDIAG_USB_CONTEXT usb = &DiagGetDeviceContext(Device)->Usb;

    WdfUsbTargetDeviceGetDeviceDescriptor(usb->UsbDevice, &usb->DeviceDescriptor);
    if (usb->DeviceDescriptor.bDeviceClass != USB_DEVICE_CLASS_COMMUNICATIONS) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sDevice not indicate USB_DEVICE_CLASS_COMMUNICATIONS\n",
                  VORN_TRACE_PREFIX);
        return STATUS_UNSUCCESSFUL;
    }

    NTSTATUS status = ReadConfiguration(usb);
    if (!NT_SUCCESS(status)) return status;
    ULONG total = usb->ConfigDescriptor->wTotalLength;
    usb->InterfaceDescriptor =
        total >= sizeof(USB_CONFIGURATION_DESCRIPTOR) ? FindCertifiedInterface(usb->ConfigDescriptor, total) : NULL;
    if (usb->InterfaceDescriptor == NULL) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sdiagnostic/hspt port Interface not found\n", VORN_TRACE_PREFIX);
        return STATUS_INVALID_DEVICE_STATE;
    }

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_INTERFACES_DESCRIPTORS(&params, usb->ConfigDescriptor,
                                                                    &usb->InterfaceDescriptor, 1);
    status = WdfUsbTargetDeviceSelectConfig(usb->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceSelectConfig failed %X \n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    // The configured interface is the certified one. Below the bus driver
    // it is the function's only interface (index 0); a phone bound directly
    // may list other interfaces before it.
    usb->UsbInterface = ConfiguredInterface(usb->UsbDevice, usb->InterfaceDescriptor->bInterfaceNumber);
    if (usb->UsbInterface == NULL) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceGetInterface failed %X \n", VORN_TRACE_PREFIX,
                  STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    SelectPipes(usb);
    // A bulk pipe without a packet size cannot carry a transfer; the data
    // path also divides by these sizes.
    if (usb->BulkReadPipe == NULL || usb->BulkWritePipe == NULL || usb->BulkReadMaxPacketSize == 0 ||
        usb->BulkWriteMaxPacketSize == 0) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sDevice is not configured properly %X\n", VORN_TRACE_PREFIX,
                  STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS DiagUsbInit(WDFDEVICE Device)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    PDIAG_USB_CONTEXT usb = &context->Usb;
    usb->Device = Device;

    NTSTATUS status = STATUS_SUCCESS;
    if (usb->UsbDevice == NULL) {
        status = WdfUsbTargetDeviceCreate(Device, WDF_NO_OBJECT_ATTRIBUTES, &usb->UsbDevice);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceCreate failed %X\n", VORN_TRACE_PREFIX, status);
            return status;
        }
    }

    WDF_USB_DEVICE_INFORMATION info;
    WDF_USB_DEVICE_INFORMATION_INIT(&info);
    if (NT_SUCCESS(WdfUsbTargetDeviceRetrieveInformation(usb->UsbDevice, &info))) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sIsDeviceHighSpeed: %s\n", VORN_TRACE_PREFIX,
                  (info.Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) != 0 ? "TRUE" : "FALSE");
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sIsDeviceSelfPowered: %s\n", VORN_TRACE_PREFIX,
                  (info.Traits & WDF_USB_DEVICE_TRAIT_SELF_POWERED) != 0 ? "TRUE" : "FALSE");
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sIsDeviceRemoteWakeable: %s\n", VORN_TRACE_PREFIX,
                  (info.Traits & WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE) != 0 ? "TRUE" : "FALSE");
        usb->UsbDeviceTraits = info.Traits;
    }

    status = DiagUsbGetInterfaces(Device);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sUsbSelectInterfaces failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }

    return CreateDataPathCollections(Device, context);
}

NTSTATUS EvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    NTSTATUS status = DiagUsbInit(Device);
    if (!NT_SUCCESS(status)) VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sUsbInit failed %X\n", VORN_TRACE_PREFIX, status);
    MarkClose(context);
    DIAG_LOCK(context, ReadSyncSpinLock);
    context->CurrentReadRequest = NULL;
    DIAG_UNLOCK(context, ReadSyncSpinLock);
    DIAG_LOCK(context, WaitMaskSyncSpinLock);
    context->CurrentWaitOnMaskRequest = NULL;
    DIAG_UNLOCK(context, WaitMaskSyncSpinLock);
    DiagSetPowerState(context, WdfPowerDeviceD3);
    (void)SerialEmuInit(context);
    return status;
}
