// The USBD library routines (usbdlib.h): walking configuration descriptors
// and building select-configuration URBs from them.
//
// A configuration descriptor comes from a device and is not trusted. Every
// walk is bounded by the byte count it was given and looks at a descriptor
// only when the whole of it lies inside that count. Where the documentation
// is silent this module decides, and says so here:
//   - A bLength below 2 ends a walk (0 would never advance; 1 cannot even
//     hold the header), and so does a descriptor whose bLength runs past
//     the end: nothing after a malformed descriptor can be located safely.
//   - An interface descriptor shorter than USB_INTERFACE_DESCRIPTOR is
//     stepped over, never matched: its fields would be another
//     descriptor's bytes.
//   - A start position outside the buffer, or a NULL buffer, finds nothing.
//   - USBD_GetInterfaceLength stops at the next interface descriptor of any
//     number or alternate setting; descriptors in between (class-specific,
//     endpoint, interface association) count towards the length.
//   - USBD_CreateConfigurationRequestEx sets, per interface, Length,
//     InterfaceNumber, AlternateSetting and NumberOfPipes and, per pipe,
//     MaximumTransferSize (USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE) with
//     PipeFlags 0; the bus driver fills in the rest on completion.
//     Hdr.Length is GET_SELECT_CONFIGURATION_REQUEST_SIZE of the list. The
//     block is never smaller than struct _URB_SELECT_CONFIGURATION, so code
//     that reads the fixed record stays inside it even when the interfaces
//     have no pipes; the bytes past Hdr.Length are zero. An empty list, or a
//     request longer than a USHORT can state, yields NULL.
//   - USBD_CreateConfigurationRequest takes alternate setting 0 of each
//     interface number, in the order the interfaces appear.
//   - USBD_ParseConfigurationDescriptor reads 0xFF as "any", because the
//     documented "-1" reaches it through a UCHAR.
// IRQL is checked as documented: the parse routines below DISPATCH_LEVEL,
// USBD_GetInterfaceLength at PASSIVE_LEVEL, the URB builders at or below
// DISPATCH_LEVEL (they take nonpaged pool, tag 'DBSU').
#include <bugcodes.h>
#include <usbdlib.h>

#include "wdm/verifier.hpp"

namespace {

constexpr ULONG kPoolTag = 'DBSU';

// The next well-formed descriptor at or after p within [p, end): its header
// and all of its bLength bytes lie inside, and bLength is at least 2.
const UCHAR *WholeDescriptorAt(const UCHAR *p, const UCHAR *end)
{
    if (end - p < 2) return nullptr;
    UCHAR length = p[0];
    if (length < 2 || length > end - p) return nullptr;
    return p;
}

const UCHAR *FindDescriptor(const UCHAR *p, const UCHAR *end, LONG type)
{
    for (;;) {
        const UCHAR *d = WholeDescriptorAt(p, end);
        if (d == nullptr) return nullptr;
        if (d[1] == type) return d;
        p = d + d[0];
    }
}

bool Matches(LONG criterion, UCHAR value) { return criterion == -1 || criterion == value; }

PUSB_INTERFACE_DESCRIPTOR FindInterface(const UCHAR *begin, const UCHAR *end, const UCHAR *start, LONG number,
                                        LONG alternate, LONG cls, LONG subclass, LONG protocol)
{
    if (start < begin || start >= end) return nullptr;
    for (const UCHAR *p = start;;) {
        const UCHAR *d = FindDescriptor(p, end, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (d == nullptr) return nullptr;
        auto *i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR *>(d);
        if (i->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) && Matches(number, i->bInterfaceNumber) &&
            Matches(alternate, i->bAlternateSetting) && Matches(cls, i->bInterfaceClass) &&
            Matches(subclass, i->bInterfaceSubClass) && Matches(protocol, i->bInterfaceProtocol))
            return const_cast<PUSB_INTERFACE_DESCRIPTOR>(i);
        p = d + d[0];
    }
}

const UCHAR *ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR cd)
{
    return reinterpret_cast<const UCHAR *>(cd) + cd->wTotalLength;
}

} // namespace

extern "C" {

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType)
{
    vorn::verifier::RequireIrqlAtMost(APC_LEVEL, "USBD_ParseDescriptors");
    if (DescriptorBuffer == nullptr || StartPosition == nullptr) return nullptr;
    auto *begin = static_cast<const UCHAR *>(DescriptorBuffer);
    auto *end = begin + TotalLength;
    auto *start = static_cast<const UCHAR *>(StartPosition);
    if (start < begin || start >= end) return nullptr;
    auto *d = FindDescriptor(start, end, DescriptorType);
    return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR *>(d));
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol)
{
    vorn::verifier::RequireIrqlAtMost(APC_LEVEL, "USBD_ParseConfigurationDescriptorEx");
    if (ConfigurationDescriptor == nullptr || StartPosition == nullptr) return nullptr;
    return FindInterface(reinterpret_cast<const UCHAR *>(ConfigurationDescriptor),
                         ConfigurationEnd(ConfigurationDescriptor), static_cast<const UCHAR *>(StartPosition),
                         InterfaceNumber, AlternateSetting, InterfaceClass, InterfaceSubClass, InterfaceProtocol);
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting)
{
    auto criterion = [](UCHAR v) { return v == 0xFF ? -1L : static_cast<LONG>(v); };
    return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor,
                                               criterion(InterfaceNumber), criterion(AlternateSetting), -1, -1,
                                               -1);
}

ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd)
{
    vorn::verifier::RequirePassive("USBD_GetInterfaceLength");
    if (InterfaceDescriptor == nullptr || BufferEnd == nullptr) return 0;
    auto *start = reinterpret_cast<const UCHAR *>(InterfaceDescriptor);
    const UCHAR *end = BufferEnd;
    if (start >= end || WholeDescriptorAt(start, end) == nullptr) return 0;
    const UCHAR *p = start + start[0];
    for (const UCHAR *d; (d = WholeDescriptorAt(p, end)) != nullptr && d[1] != USB_INTERFACE_DESCRIPTOR_TYPE;)
        p = d + d[0];
    return static_cast<ULONG>(p - start);
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    vorn::verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_CreateConfigurationRequestEx");
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;

    size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    size_t interfaces = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
        ++interfaces;
        if (size > MAXUSHORT) return nullptr;
    }
    if (interfaces == 0) return nullptr;

    size_t block = size < sizeof(struct _URB_SELECT_CONFIGURATION) ? sizeof(struct _URB_SELECT_CONFIGURATION) : size;
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, block, kPoolTag));
    if (urb == nullptr) return nullptr;
    RtlZeroMemory(urb, block);

    urb->UrbSelectConfiguration.Hdr.Length = static_cast<USHORT>(size);
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    auto *next = reinterpret_cast<UCHAR *>(&urb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
        PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
        auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(next);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[i].PipeFlags = 0;
        }
        e->Interface = info;
        next += info->Length;
    }
    return urb;
}

PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSHORT Siz)
{
    if (Siz != nullptr) *Siz = 0;
    if (ConfigurationDescriptor == nullptr) return nullptr;

    // Interface numbers are one byte, so at most 256 entries and the terminator.
    USBD_INTERFACE_LIST_ENTRY list[257] = {};
    bool seen[256] = {};
    size_t count = 0;
    const UCHAR *end = ConfigurationEnd(ConfigurationDescriptor);
    for (PVOID start = ConfigurationDescriptor;;) {
        PUSB_INTERFACE_DESCRIPTOR d =
            USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, start, -1, 0, -1, -1, -1);
        if (d == nullptr) break;
        if (!seen[d->bInterfaceNumber]) {
            seen[d->bInterfaceNumber] = true;
            list[count++].InterfaceDescriptor = d;
        }
        auto *after = reinterpret_cast<UCHAR *>(d) + d->bLength;
        if (after >= end) break;
        start = after;
    }

    PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
    if (urb != nullptr && Siz != nullptr) *Siz = urb->UrbHeader.Length;
    return urb;
}

VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation)
{
    if (VersionInformation == nullptr)
        vorn::verifier::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "USBD_GetUSBDIVersion with a NULL record");
    VersionInformation->USBDI_Version = USBDI_VERSION;
    VersionInformation->Supported_USB_Version = 0x0200; // USB 2.0, BCD
}

} // extern "C"
