#include "vorn_descriptors.h"

VOID VornDescriptorWalkInitAt(PVORN_DESCRIPTOR_WALK Walk, const USB_CONFIGURATION_DESCRIPTOR *Config, ULONG Total,
                              ULONG Offset)
{
    Walk->Base = reinterpret_cast<const UCHAR *>(Config);
    Walk->Total = Total;
    Walk->Offset = Offset;
    Walk->Malformed = FALSE;
    Walk->MalformedOffset = 0;
    Walk->MalformedLength = 0;
}

VOID VornDescriptorWalkInit(PVORN_DESCRIPTOR_WALK Walk, const USB_CONFIGURATION_DESCRIPTOR *Config, ULONG Total)
{
    // A configuration shorter than its own record has nothing to walk.
    ULONG first =
        Total >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && Config->bLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR)
            ? Config->bLength
            : Total;
    VornDescriptorWalkInitAt(Walk, Config, Total, first);
}

PUSB_COMMON_DESCRIPTOR VornDescriptorNext(PVORN_DESCRIPTOR_WALK Walk)
{
    if (Walk->Malformed || Walk->Offset >= Walk->Total) return NULL;
    const ULONG left = Walk->Total - Walk->Offset;
    const UCHAR *d = Walk->Base + Walk->Offset;
    if (left < sizeof(USB_COMMON_DESCRIPTOR) || d[0] < sizeof(USB_COMMON_DESCRIPTOR) || d[0] > left) {
        Walk->Malformed = TRUE;
        Walk->MalformedOffset = Walk->Offset;
        Walk->MalformedLength = d[0];
        return NULL;
    }
    Walk->Offset += d[0];
    return reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(const_cast<UCHAR *>(d));
}

ULONG VornDescriptorOffset(const VORN_DESCRIPTOR_WALK *Walk, const VOID *Descriptor)
{
    return static_cast<ULONG>(static_cast<const UCHAR *>(Descriptor) - Walk->Base);
}
