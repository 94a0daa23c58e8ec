/* The framework contract as both drivers see it: every published header a
 * driver of this project may include, in one place. Drivers include this
 * and their own headers, never anything from the platform's internals.
 *
 * What the drivers rely on from the framework (and nothing more):
 *  - every object has at most one typed context, zero-filled at creation;
 *    queues, timers, locks, collections, memory and work items are children
 *    of a device and end with it unless deleted earlier;
 *  - a presented request is completed exactly once; WdfRequestUnmarkCancelable
 *    returns STATUS_CANCELLED when the cancel routine has run or is about to,
 *    and the request handle stays valid until that routine has run;
 *    WdfRequestGetIoQueue returns NULL for a request already completed;
 *  - the device's synchronisation scope serialises queue callbacks, stop and
 *    resume notices, cancel routines of presented requests and automatically
 *    serialised timers; completion routines, work items and PnP, power and
 *    file callbacks run beside them;
 *  - buffer retrieval below the asked minimum fails with
 *    STATUS_BUFFER_TOO_SMALL. */
#pragma once

#include <ntddk.h>
#include <ntddser.h>
#include <ntstrsafe.h>
#include <usb.h>
#include <usbcdc.h>
#include <usbdlib.h>
#include <wdf.h>
#include <wdfusb.h>
#include <wmidata.h>

/* Four characters as a pool tag: the first character is the lowest byte, so
 * the tag reads in order in a memory dump. */
#define VORN_POOL_TAG(a, b, c, d) \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))

/* Registry keys are opened with exactly these rights. */
#define VORN_REGISTRY_ACCESS STANDARD_RIGHTS_ALL

/* Relative due times and send time-outs: milliseconds to 100 ns units,
 * negative, in 64 bits. */
#define VORN_RELATIVE_MS(ms) (-((LONGLONG)(ms)) * 10000LL)
