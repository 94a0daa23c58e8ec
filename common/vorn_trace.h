/* The drivers' one trace call. Each driver image has its own pair of
 * settings, read from its Parameters key at driver entry; a line passes when
 * its level is at or below DebugLevel and its area flag is in DebugFlag, and
 * then goes to the platform's debug channel (which applies its own level and
 * area mask). Formats begin with the prefix argument ("%s", given
 * VORN_TRACE_PREFIX) and end in a line feed. */
#pragma once

#include <ntddk.h>

/* Levels: TRACE_LEVEL_ERROR (2), _WARNING (3), _INFORMATION (4) and
 * _VERBOSE (5) of the platform's debug channel. */

/* Area flags; the bus driver uses the first four in the same senses. */
#define DBG_DRIVER 0x0001
#define DBG_PNP 0x0002
#define DBG_POWER 0x0004
#define DBG_CREATECLOSE 0x0010
#define DBG_IOCTL 0x0020
#define DBG_WRITE 0x0040
#define DBG_READ 0x0080
#define DBG_UTIL 0x0800
#define DBG_RX_AMOUNT 0x4000
#define DBG_TX_AMOUNT 0x8000

#define VORN_TRACE_PREFIX "   "

/* Defined once per driver with its built-in defaults. */
extern ULONG DebugLevel;
extern ULONG DebugFlag;

VOID VornTrace(ULONG Level, ULONG Flag, PCSTR Format, ...);
