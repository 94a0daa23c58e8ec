/* Child enumeration: the parent's configuration cut into CDC functions (an
 * ACM control interface with the AT-command protocol, or an MDLM control
 * interface, with the data interfaces its Union descriptor names), one
 * CHILD_ID_DESCRIPTION per function with the function's own device and
 * configuration descriptors, all reported inside one scan of the default
 * child list. Runs at passive level under ParentDevicesLock. */
#include "bus.h"
#include "vorn_descriptors.h"

namespace {

/* bLength, bDescriptorType, bDescriptorSubtype, bControlInterface. */
const UCHAR UnionFixedPart = 4;

struct SubordinateBlock {
    PUCHAR Start;
    USHORT Length;
};

NTSTATUS CreateBusMemory(WDFOBJECT Parent, size_t Size, WDFMEMORY *Memory, PVOID *Buffer)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Parent;
    NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPool, BUS_POOL_TAG, Size, Memory, Buffer);
    if (!NT_SUCCESS(status))
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfMemoryCreate failed\n", VORN_TRACE_PREFIX);
    return status;
}

/* A control interface's block: the interface descriptor and the
 * descriptors after it that belong to the function's control side, and the
 * interface numbers its (last) Union descriptor names. */
struct ControlBlock {
    PUCHAR Start;
    ULONG Length;
    const UCHAR *Subordinates;
    ULONG SubordinateCount;
};

/* Traces a class-specific interface descriptor of a control block; the
 * Union names the function's data interfaces. */
VOID NoteFunctionalDescriptor(const UCHAR *Descriptor, ControlBlock *Block)
{
    if (Descriptor[0] < 3) return;
    switch (Descriptor[2]) {
    case 0x00: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sHeader Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
    case 0x01: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sCall Management Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
    case 0x02: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sAbstract Control Management Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
    case 0x12: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sMDLM Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
    case 0x13: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sMDLM Detail Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
    case USB_CDC_SUBTYPE_UNION:
        // A Union too short for its fixed part names no interface; when
        // there are several, the last one counts.
        Block->Subordinates = Descriptor + UnionFixedPart;
        Block->SubordinateCount = Descriptor[0] > UnionFixedPart ? Descriptor[0] - UnionFixedPart : 0;
        break;
    default:
        VornTrace(TRACE_LEVEL_WARNING, DBG_PNP, "%sUnknown DescriptorSubtype 0x%x\n", VORN_TRACE_PREFIX,
                  Descriptor[2]);
        break;
    }
}

/* Measures the control block of Interface: it ends before the next
 * interface descriptor, before the first descriptor of a type that is
 * neither an endpoint nor class-specific, or at the end of the
 * configuration. FALSE when a descriptor's length is 0 or runs past the
 * configuration. */
BOOLEAN MeasureControlBlock(PPARENT_FDO_CONTEXT Context, PUSB_INTERFACE_DESCRIPTOR Interface, ControlBlock *Block)
{
    PUCHAR configStart = reinterpret_cast<PUCHAR>(Context->ConfigDescriptor);
    Block->Start = reinterpret_cast<PUCHAR>(Interface);
    Block->Subordinates = NULL;
    Block->SubordinateCount = 0;
    VORN_DESCRIPTOR_WALK walk;
    VornDescriptorWalkInitAt(&walk, Context->ConfigDescriptor, Context->ConfigDescriptorLength,
                             static_cast<ULONG>(Block->Start - configStart));
    PUSB_COMMON_DESCRIPTOR d = VornDescriptorNext(&walk); // the interface itself
    if (d == NULL) return FALSE;
    Block->Length = d->bLength;
    while ((d = VornDescriptorNext(&walk)) != NULL) {
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sReached to next Interface.\n", VORN_TRACE_PREFIX);
            return TRUE;
        }
        if (d->bDescriptorType == USB_CDC_CS_INTERFACE) {
            NoteFunctionalDescriptor(reinterpret_cast<const UCHAR *>(d), Block);
        } else if (d->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE && d->bDescriptorType != USB_CDC_CS_ENDPOINT) {
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sReached to Other type Descriptor. %x\n", VORN_TRACE_PREFIX,
                      d->bDescriptorType);
            return TRUE;
        }
        Block->Length += d->bLength;
    }
    return walk.Malformed ? FALSE : TRUE;
}

/* Fills Table with the block of each interface the Union names, in the
 * Union's order. FALSE when one is not in the configuration. */
BOOLEAN FindUnionInterfaces(PPARENT_FDO_CONTEXT Context, const ControlBlock &Block, SubordinateBlock *Table)
{
    for (ULONG i = 0; i < Block.SubordinateCount; ++i) {
        PUSB_INTERFACE_DESCRIPTOR found = NULL;
        if (!BusFindInterfaceDescriptorByNumber(Context->ConfigDescriptor, Context->ConfigDescriptorLength,
                                                Block.Subordinates[i], &found, &Table[i].Length)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sThe Union names interface %d, which the configuration lacks\n",
                      VORN_TRACE_PREFIX, Block.Subordinates[i]);
            return FALSE;
        }
        Table[i].Start = reinterpret_cast<PUCHAR>(found);
    }
    return TRUE;
}

/* The function's configuration descriptor: the real configuration's
 * header, the control block, then each Union interface's block. */
BOOLEAN BuildFunctionConfiguration(WDFCOLLECTION Collection, PPARENT_FDO_CONTEXT Context, const ControlBlock &Block,
                                   const SubordinateBlock *Table, PUSB_CONFIGURATION_DESCRIPTOR *Function,
                                   PUSHORT Total)
{
    // Counted in 32 bits: blocks named again count again, and a total past
    // what wTotalLength can say is not a function this driver can present.
    ULONG total = sizeof(USB_CONFIGURATION_DESCRIPTOR) + Block.Length;
    for (ULONG i = 0; i < Block.SubordinateCount; ++i) total += Table[i].Length;
    if (total > 0xFFFF) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sFunction descriptor of %u bytes is too long\n", VORN_TRACE_PREFIX,
                  total);
        return FALSE;
    }
    WDFMEMORY memory = NULL;
    PUCHAR bytes = NULL;
    if (!NT_SUCCESS(CreateBusMemory(Collection, total, &memory, reinterpret_cast<PVOID *>(&bytes)))) return FALSE;
    RtlCopyMemory(bytes, Context->ConfigDescriptor, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    PUSB_CONFIGURATION_DESCRIPTOR header = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes);
    header->wTotalLength = static_cast<USHORT>(total);
    header->bNumInterfaces = static_cast<UCHAR>(Block.SubordinateCount + 1);
    ULONG offset = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    RtlCopyMemory(bytes + offset, Block.Start, Block.Length);
    offset += Block.Length;
    for (ULONG i = 0; i < Block.SubordinateCount; ++i) {
        RtlCopyMemory(bytes + offset, Table[i].Start, Table[i].Length);
        offset += Table[i].Length;
    }
    *Function = header;
    *Total = static_cast<USHORT>(total);
    return TRUE;
}

/* The text of the control interface's string, in the parent's language,
 * into the record (its memory a child of Collection). */
BOOLEAN QueryInterfaceString(PPARENT_FDO_CONTEXT Context, WDFCOLLECTION Collection, UCHAR Index,
                             PCHILD_ID_DESCRIPTION Record)
{
    WDFMEMORY memory = NULL;
    if (!NT_SUCCESS(BusAllocAndQueryString(Context, Collection, Index, &Record->InterfaceString, &memory))) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceAllocAndQueryString failed.\n",
                  VORN_TRACE_PREFIX);
        return FALSE;
    }
    return TRUE;
}

/* The function's device descriptor and its CHILD_ID_DESCRIPTION, added to
 * Collection; the function is disabled when its DisableIf_%02x value in
 * the parent's software key says so. */
BOOLEAN BuildChildRecord(WDFDEVICE Device, WDFCOLLECTION Collection, PUSB_INTERFACE_DESCRIPTOR Interface,
                         PUSB_CONFIGURATION_DESCRIPTOR Function, USHORT Total)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    WDFMEMORY deviceMemory = NULL, recordMemory = NULL;
    PUSB_DEVICE_DESCRIPTOR device = NULL;
    PCHILD_ID_DESCRIPTION record = NULL;
    if (!NT_SUCCESS(CreateBusMemory(Collection, sizeof(USB_DEVICE_DESCRIPTOR), &deviceMemory,
                                    reinterpret_cast<PVOID *>(&device))))
        return FALSE;
    *device = context->DeviceDescriptor;
    device->bDeviceClass = Interface->bInterfaceClass;
    device->bDeviceSubClass = Interface->bInterfaceSubClass;
    device->bDeviceProtocol = Interface->bInterfaceProtocol;

    if (!NT_SUCCESS(CreateBusMemory(Collection, sizeof(CHILD_ID_DESCRIPTION), &recordMemory,
                                    reinterpret_cast<PVOID *>(&record))))
        return FALSE;
    RtlZeroMemory(record, sizeof *record);
    record->Header.IdentificationDescriptionSize = sizeof(CHILD_ID_DESCRIPTION);
    record->InterfaceClass = Interface->bInterfaceClass;
    record->InterfaceSubClass = Interface->bInterfaceSubClass;
    record->InterfaceProtocol = Interface->bInterfaceProtocol;
    record->InterfaceNumber = Interface->bInterfaceNumber;
    if (Interface->iInterface != 0 && !QueryInterfaceString(context, Collection, Interface->iInterface, record))
        return FALSE;
    record->DeviceDescriptor = device;
    record->ConfigDescriptor = Function;
    record->ConfigDescriptorLength = Total;

    DECLARE_UNICODE_STRING_SIZE(valueName, 64);
    NTSTATUS status = RtlUnicodeStringPrintf(&valueName, u"DisableIf_%02x", record->InterfaceNumber);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sRtlUnicodeStringPrintf failed\n", VORN_TRACE_PREFIX);
        return FALSE;
    }
    // The registry routine reads a NUL-terminated name.
    valueName_buffer[valueName.Length / sizeof(WCHAR)] = UNICODE_NULL;
    ULONG disabled = 0;
    if (GetRegistrySoftwareKeyValue(Device, valueName.Buffer, &disabled) && disabled != 0) record->Disabled = 1;

    status = WdfCollectionAdd(Collection, recordMemory);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
        return FALSE;
    }
    return TRUE;
}

} // namespace

BOOLEAN BusFindNextInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigStart, USHORT TotalLength, PUCHAR *Current,
                                       PUSHORT BlockLength)
{
    const PUCHAR base = reinterpret_cast<PUCHAR>(ConfigStart);
    if (*Current >= base + TotalLength) return FALSE;
    VORN_DESCRIPTOR_WALK walk;
    VornDescriptorWalkInitAt(&walk, ConfigStart, TotalLength, static_cast<ULONG>(*Current - base));
    if (VornDescriptorNext(&walk) == NULL) return FALSE; // the current one
    PUSB_COMMON_DESCRIPTOR d = VornDescriptorNext(&walk);
    while (d != NULL && d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) d = VornDescriptorNext(&walk);
    if (d == NULL) return FALSE;
    *Current = reinterpret_cast<PUCHAR>(d);
    if (BlockLength != NULL) {
        ULONG length = d->bLength;
        for (PUSB_COMMON_DESCRIPTOR q = VornDescriptorNext(&walk);
             q != NULL && q->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE; q = VornDescriptorNext(&walk))
            length += q->bLength;
        if (walk.Malformed || length > 0xFFFF) return FALSE;
        *BlockLength = static_cast<USHORT>(length);
    }
    return TRUE;
}

BOOLEAN BusFindInterfaceDescriptorByNumber(PUSB_CONFIGURATION_DESCRIPTOR ConfigStart, USHORT TotalLength,
                                           UCHAR InterfaceNumber, PUSB_INTERFACE_DESCRIPTOR *Descriptor,
                                           PUSHORT BlockLength)
{
    PUCHAR current = reinterpret_cast<PUCHAR>(ConfigStart);
    for (;;) {
        USHORT length = 0;
        if (!BusFindNextInterfaceDescriptor(ConfigStart, TotalLength, &current, &length)) return FALSE;
        if (current[0] < sizeof(USB_INTERFACE_DESCRIPTOR)) continue;
        PUSB_INTERFACE_DESCRIPTOR candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(current);
        if (candidate->bInterfaceNumber == InterfaceNumber) {
            *Descriptor = candidate;
            if (BlockLength != NULL) *BlockLength = length;
            return TRUE;
        }
    }
}

BOOLEAN BusGenerateIdDescriptionFromCdcInterface(WDFDEVICE Device, PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                                 WDFCOLLECTION Collection)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    ControlBlock block;
    if (!MeasureControlBlock(context, InterfaceDescriptor, &block)) return FALSE;

    // The table lives while this one function is built.
    WDFMEMORY tableMemory = NULL;
    SubordinateBlock *table = NULL;
    if (block.SubordinateCount != 0 &&
        !NT_SUCCESS(CreateBusMemory(Collection, block.SubordinateCount * sizeof(SubordinateBlock), &tableMemory,
                                    reinterpret_cast<PVOID *>(&table))))
        return FALSE; // without its table the function cannot be built
    PUSB_CONFIGURATION_DESCRIPTOR function = NULL;
    USHORT total = 0;
    const BOOLEAN outcome = FindUnionInterfaces(context, block, table) &&
                            BuildFunctionConfiguration(Collection, context, block, table, &function, &total) &&
                            BuildChildRecord(Device, Collection, InterfaceDescriptor, function, total);
    if (tableMemory != NULL) WdfObjectDelete(tableMemory);
    return outcome;
}

NTSTATUS BusGenerateIdentificationDescriptions(WDFDEVICE Device, WDFCOLLECTION Collection)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    PUSB_CONFIGURATION_DESCRIPTOR config = context->ConfigDescriptor;
    if (config == NULL) return STATUS_SUCCESS;
    const USHORT total = context->ConfigDescriptorLength;
    // Alternate settings of one control interface make one function.
    UCHAR handled[256 / 8] = {};
    PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(config, total, config, USB_INTERFACE_DESCRIPTOR_TYPE);
    while (d != NULL) {
        if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            PUSB_INTERFACE_DESCRIPTOR i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
            BOOLEAN candidate = FALSE;
            if (i->bInterfaceClass == USB_DEVICE_CLASS_COMMUNICATIONS) {
                candidate = (i->bInterfaceSubClass == USB_CDC_SUBCLASS_ACM && i->bInterfaceProtocol == USB_CDC_PROTOCOL_AT_V250) ||
                            i->bInterfaceSubClass == USB_CDC_SUBCLASS_MDLM;
            } else if (i->bInterfaceClass == USB_DEVICE_CLASS_CDC_DATA) {
                VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP,
                          "%sCDC Data Class Interface Descriptor skipped. bInterfaceClass=%x\n", VORN_TRACE_PREFIX,
                          i->bInterfaceClass);
            } else {
                VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sDescriptor skipped. bInterfaceClass=%x\n",
                          VORN_TRACE_PREFIX, i->bInterfaceClass);
            }
            const UCHAR number = i->bInterfaceNumber;
            const BOOLEAN seen = (handled[number / 8] & (1u << (number % 8))) != 0;
            if (candidate && !seen) {
                handled[number / 8] |= static_cast<UCHAR>(1u << (number % 8));
                if (!BusGenerateIdDescriptionFromCdcInterface(Device, i, Collection)) {
                    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP,
                              "%sSome fatal error occurred while BusGenerateIdDescriptionFromCdcInterface %d\n",
                              VORN_TRACE_PREFIX, number);
                    return STATUS_DEVICE_ENUMERATION_ERROR;
                }
            }
        }
        d = USBD_ParseDescriptors(config, total, reinterpret_cast<PUCHAR>(d) + d->bLength,
                                  USB_INTERFACE_DESCRIPTOR_TYPE);
    }
    return STATUS_SUCCESS;
}

NTSTATUS BusPrepareChildDescriptions(WDFDEVICE Device) VORN_REQUIRES(ParentDevicesLockRole)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    WDFCOLLECTION collection = NULL;
    NTSTATUS status = WdfCollectionCreate(&attributes, &collection);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfCollectionCreate failed 0x%x\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    status = BusGenerateIdentificationDescriptions(Device, collection);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sBusGenerateIdentificationDescriptions failed 0x%x\n",
                  VORN_TRACE_PREFIX, status);
        WdfObjectDelete(collection); // with what the failed walk made
        return status;
    }
    // Descriptions built at an earlier start and never reported have no
    // child pointing into them; reported ones stay until the next report.
    if (context->ChildDescriptions != NULL && context->ChildDescriptions != context->ReportedDescriptions)
        WdfObjectDelete(context->ChildDescriptions);
    context->ChildDescriptions = collection;
    return STATUS_SUCCESS;
}

NTSTATUS BusReportChildren(WDFDEVICE Device) VORN_REQUIRES(ParentDevicesLockRole)
{
    PPARENT_FDO_CONTEXT context = GetParentFdoContext(Device);
    WDFCOLLECTION collection = context->ChildDescriptions;
    ULONG count = WdfCollectionGetCount(collection);
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device);
    WdfChildListBeginScan(list);
    // A failed report does not stop the others; the first failure is the
    // outcome.
    NTSTATUS outcome = STATUS_SUCCESS;
    for (ULONG i = 0; i < count; ++i) {
        PCHILD_ID_DESCRIPTION record =
            static_cast<PCHILD_ID_DESCRIPTION>(WdfMemoryGetBuffer(static_cast<WDFMEMORY>(WdfCollectionGetItem(collection, i)), NULL));
        if (record->Disabled) continue;
        NTSTATUS status = WdfChildListAddOrUpdateChildDescriptionAsPresent(list, &record->Header, NULL);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfChildListAddOrUpdateChildDescriptionAsPresent failed 0x%x\n",
                      VORN_TRACE_PREFIX, status);
            if (NT_SUCCESS(outcome)) outcome = status;
        }
    }
    WdfChildListEndScan(list);
    // Reports happen only while no child of this parent is left (the
    // callers wait for that), and the scan has taken every earlier
    // description off the list: nothing points into the earlier ones now.
    if (context->ReportedDescriptions != NULL && context->ReportedDescriptions != collection)
        WdfObjectDelete(context->ReportedDescriptions);
    context->ReportedDescriptions = collection;
    return outcome;
}

NTSTATUS BusEnumerateChildren(WDFDEVICE Device) VORN_REQUIRES(ParentDevicesLockRole)
{
    NTSTATUS status = BusPrepareChildDescriptions(Device);
    if (!NT_SUCCESS(status)) return status;
    return BusReportChildren(Device);
}

VOID BusRemoveChildren(WDFDEVICE Device)
{
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(Device);
    WdfChildListBeginScan(list);
    WdfChildListEndScan(list);
}
