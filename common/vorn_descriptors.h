/* A bounded walk over the descriptors of a configuration, for both
 * drivers. Each step yields the next descriptor whose bLength is at least 2
 * (a descriptor of length 0 or 1 would never advance) and which fits in
 * what is left of the configuration (wTotalLength, or fewer bytes when
 * fewer were read); a descriptor that breaks either rule ends the walk and
 * marks it malformed. Nothing past the given length is read. Descriptors
 * are byte-packed and may sit at any address: read a field through the
 * platform's packed records, never through a wider type. */
#pragma once

#include "vorn_driver.h"

typedef struct _VORN_DESCRIPTOR_WALK {
    const UCHAR *Base; /* the configuration descriptor */
    ULONG Total;       /* bytes of it that may be read */
    ULONG Offset;      /* of the next descriptor */
    BOOLEAN Malformed; /* the walk ended at a descriptor that breaks the rules */
    ULONG MalformedOffset; /* where it is */
    ULONG MalformedLength; /* its bLength, 0 when not even that byte is there */
} VORN_DESCRIPTOR_WALK, *PVORN_DESCRIPTOR_WALK;

/* Starts after the configuration descriptor itself (its bLength, at least
 * the record's size); Total is what may be read. */
VOID VornDescriptorWalkInit(PVORN_DESCRIPTOR_WALK Walk, const USB_CONFIGURATION_DESCRIPTOR *Config, ULONG Total);

/* Starts at Offset (a descriptor found earlier). */
VOID VornDescriptorWalkInitAt(PVORN_DESCRIPTOR_WALK Walk, const USB_CONFIGURATION_DESCRIPTOR *Config, ULONG Total,
                              ULONG Offset);

/* The next descriptor, or NULL at the end (see Malformed). */
PUSB_COMMON_DESCRIPTOR VornDescriptorNext(PVORN_DESCRIPTOR_WALK Walk);

/* The offset of Descriptor from the configuration's start. */
ULONG VornDescriptorOffset(const VORN_DESCRIPTOR_WALK *Walk, const VOID *Descriptor);
