/* Child enumeration: the parent's configuration cut into CDC functions (an
 * ACM control interface with the AT-command protocol, or an MDLM control
 * interface, with the data interfaces its Union descriptor names), one
 * CHILD_ID_DESCRIPTION per function with the function's own device and
 * configuration descriptors, all reported inside one scan of the default
 * child list. Runs at passive level under ParentDevicesLock. */
#include "bus.h"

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
    if (!NT_SUCCESS(status)) VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfMemoryCreate failed\n", VORN_TRACE_PREFIX);
    return status;
}

} // namespace

BOOLEAN BusFindNextInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigStart, USHORT TotalLength, PUCHAR *Current,
                                       PUSHORT BlockLength)
{
    PUCHAR end = reinterpret_cast<PUCHAR>(ConfigStart) + TotalLength;
    if (*Current >= end) return FALSE;
    PUCHAR p = *Current;
    BOOLEAN first = TRUE;
    for (;;) {
        ULONG remaining = static_cast<ULONG>(end - p);
        if (remaining < 2 || p[0] == 0 || p[0] > remaining) return FALSE;
        if (!first && p[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        first = FALSE;
        p += p[0];
    }
    *Current = p;
    if (BlockLength != NULL) {
        ULONG length = p[0];
        for (PUCHAR q = p + p[0]; q < end;) {
            ULONG remaining = static_cast<ULONG>(end - q);
            if (remaining < 2 || q[0] == 0 || q[0] > remaining) return FALSE;
            if (q[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
            length += q[0];
            q += q[0];
        }
        if (length > 0xFFFF) return FALSE;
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
    PUCHAR configStart = reinterpret_cast<PUCHAR>(context->ConfigDescriptor);
    PUCHAR control = reinterpret_cast<PUCHAR>(InterfaceDescriptor);
    ULONG remaining = static_cast<ULONG>(configStart + context->ConfigDescriptorLength - control);
    if (InterfaceDescriptor->bLength == 0 || InterfaceDescriptor->bLength > remaining) return FALSE;

    ULONG blockLength = InterfaceDescriptor->bLength;
    remaining -= InterfaceDescriptor->bLength;
    const UCHAR *subordinates = NULL;
    ULONG subordinateCount = 0;
    for (PUCHAR d = control + InterfaceDescriptor->bLength; remaining != 0;) {
        if (remaining < 2 || d[0] == 0 || d[0] > remaining) return FALSE;
        BOOLEAN partOfBlock = TRUE;
        switch (d[1]) {
        case USB_INTERFACE_DESCRIPTOR_TYPE:
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sReached to next Interface.\n", VORN_TRACE_PREFIX);
            partOfBlock = FALSE;
            break;
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
        case USB_CDC_CS_ENDPOINT:
            break;
        case USB_CDC_CS_INTERFACE:
            if (d[0] >= 3) {
                switch (d[2]) {
                case 0x00: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sHeader Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
                case 0x01: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sCall Management Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
                case 0x02: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sAbstract Control Management Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
                case 0x12: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sMDLM Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
                case 0x13: VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sMDLM Detail Functional Descriptor.\n", VORN_TRACE_PREFIX); break;
                case USB_CDC_SUBTYPE_UNION:
                    // A Union too short for its fixed part names no interface;
                    // when there are several, the last one counts.
                    subordinates = d + UnionFixedPart;
                    subordinateCount = d[0] > UnionFixedPart ? d[0] - UnionFixedPart : 0;
                    break;
                default:
                    VornTrace(TRACE_LEVEL_WARNING, DBG_PNP, "%sUnknown DescriptorSubtype 0x%x\n", VORN_TRACE_PREFIX, d[2]);
                    break;
                }
            }
            break;
        default:
            VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sReached to Other type Descriptor. %x\n", VORN_TRACE_PREFIX,
                      d[1]);
            partOfBlock = FALSE;
            break;
        }
        if (!partOfBlock) break;
        blockLength += d[0];
        remaining -= d[0];
        d += d[0];
    }

    WDFMEMORY tableMemory = NULL;
    SubordinateBlock *table = NULL;
    BOOLEAN outcome = TRUE;
    ULONG total = 0;
    WDFMEMORY configMemory = NULL, deviceMemory = NULL, recordMemory = NULL;
    PUCHAR function = NULL;
    PUSB_DEVICE_DESCRIPTOR device = NULL;
    PCHILD_ID_DESCRIPTION record = NULL;
    DECLARE_UNICODE_STRING_SIZE(valueName, 64);
    ULONG disabled = 0;

    if (subordinateCount != 0) {
        // Without its table the function cannot be built: failing the
        // enumeration beats a phone that silently lacks a function.
        if (!NT_SUCCESS(CreateBusMemory(Collection, subordinateCount * sizeof(SubordinateBlock), &tableMemory,
                                        reinterpret_cast<PVOID *>(&table))))
            return FALSE;
        for (ULONG i = 0; i < subordinateCount; ++i) {
            PUSB_INTERFACE_DESCRIPTOR found = NULL;
            if (!BusFindInterfaceDescriptorByNumber(context->ConfigDescriptor, context->ConfigDescriptorLength,
                                                    subordinates[i], &found, &table[i].Length)) {
                outcome = FALSE;
                goto done;
            }
            table[i].Start = reinterpret_cast<PUCHAR>(found);
        }
    }

    // Counted in 32 bits: blocks named again count again, and a total past
    // what wTotalLength can say is not a function this driver can present.
    total = sizeof(USB_CONFIGURATION_DESCRIPTOR) + blockLength;
    for (ULONG i = 0; i < subordinateCount; ++i) total += table[i].Length;
    if (total > 0xFFFF) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sFunction descriptor of %u bytes is too long\n", VORN_TRACE_PREFIX,
                  total);
        outcome = FALSE;
        goto done;
    }

    if (!NT_SUCCESS(CreateBusMemory(Collection, total, &configMemory, reinterpret_cast<PVOID *>(&function)))) {
        outcome = FALSE;
        goto done;
    }
    {
        RtlCopyMemory(function, configStart, sizeof(USB_CONFIGURATION_DESCRIPTOR));
        PUSB_CONFIGURATION_DESCRIPTOR header = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(function);
        header->wTotalLength = static_cast<USHORT>(total);
        header->bNumInterfaces = static_cast<UCHAR>(subordinateCount + 1);
        ULONG offset = sizeof(USB_CONFIGURATION_DESCRIPTOR);
        RtlCopyMemory(function + offset, control, blockLength);
        offset += blockLength;
        for (ULONG i = 0; i < subordinateCount; ++i) {
            RtlCopyMemory(function + offset, table[i].Start, table[i].Length);
            offset += table[i].Length;
        }
    }

    if (!NT_SUCCESS(CreateBusMemory(Collection, sizeof(USB_DEVICE_DESCRIPTOR), &deviceMemory,
                                    reinterpret_cast<PVOID *>(&device)))) {
        outcome = FALSE;
        goto done;
    }
    *device = context->DeviceDescriptor;
    device->bDeviceClass = InterfaceDescriptor->bInterfaceClass;
    device->bDeviceSubClass = InterfaceDescriptor->bInterfaceSubClass;
    device->bDeviceProtocol = InterfaceDescriptor->bInterfaceProtocol;

    if (!NT_SUCCESS(CreateBusMemory(Collection, sizeof(CHILD_ID_DESCRIPTION), &recordMemory,
                                    reinterpret_cast<PVOID *>(&record)))) {
        outcome = FALSE;
        goto done;
    }
    RtlZeroMemory(record, sizeof *record);
    record->Header.IdentificationDescriptionSize = sizeof(CHILD_ID_DESCRIPTION);
    record->InterfaceClass = InterfaceDescriptor->bInterfaceClass;
    record->InterfaceSubClass = InterfaceDescriptor->bInterfaceSubClass;
    record->InterfaceProtocol = InterfaceDescriptor->bInterfaceProtocol;
    record->InterfaceNumber = InterfaceDescriptor->bInterfaceNumber;

    if (InterfaceDescriptor->iInterface != 0) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Collection;
        WDFMEMORY stringMemory = NULL;
        USHORT chars = 0;
        if (!NT_SUCCESS(WdfUsbTargetDeviceAllocAndQueryString(context->UsbDevice, &attributes, &stringMemory, &chars,
                                                              InterfaceDescriptor->iInterface, context->LangId))) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfUsbTargetDeviceAllocAndQueryString failed.\n",
                      VORN_TRACE_PREFIX);
            outcome = FALSE;
            goto done;
        }
        size_t size = 0;
        PWCHAR text = static_cast<PWCHAR>(WdfMemoryGetBuffer(stringMemory, &size));
        USHORT length = static_cast<USHORT>(chars * sizeof(WCHAR));
        if (chars != 0 && text[chars - 1] == UNICODE_NULL) length -= sizeof(WCHAR);
        record->InterfaceString.Buffer = text;
        record->InterfaceString.Length = length;
        record->InterfaceString.MaximumLength = static_cast<USHORT>(size);
    }
    record->DeviceDescriptor = device;
    record->ConfigDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(function);
    record->ConfigDescriptorLength = static_cast<USHORT>(total);

    if (!NT_SUCCESS(RtlUnicodeStringPrintf(&valueName, u"DisableIf_%02x", record->InterfaceNumber))) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sRtlUnicodeStringPrintf failed\n", VORN_TRACE_PREFIX);
        outcome = FALSE;
        goto done;
    }
    // The registry routine reads a NUL-terminated name.
    valueName_buffer[valueName.Length / sizeof(WCHAR)] = UNICODE_NULL;
    if (GetRegistrySoftwareKeyValue(Device, valueName.Buffer, &disabled) && disabled != 0) record->Disabled = 1;

    if (!NT_SUCCESS(WdfCollectionAdd(Collection, recordMemory))) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
        outcome = FALSE;
    }

done:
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

NTSTATUS BusPrepareChildDescriptions(WDFDEVICE Device)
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

NTSTATUS BusReportChildren(WDFDEVICE Device)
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

NTSTATUS BusEnumerateChildren(WDFDEVICE Device)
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
