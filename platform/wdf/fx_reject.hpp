// Traced rejections: every framework entry point that turns down its input
// or the state it is called in says why on the kernel debug-print channel,
// at error level, in one line:
//
//   <API>: <what was wrong with which argument>: <status in words>
//
// e.g. "WdfIoQueueCreate: Config->DispatchType 7 is not a dispatch type:
// STATUS_INVALID_PARAMETER (0xC000000D)". The API is the entry point's
// __func__, so the name cannot drift from the function.
//
// Only rejections are traced: ordinary outcomes the caller asks about (a
// size query that reports the size it needs, an enumeration's end, a
// request that is pending or cancelled) and injected faults are not.
//
// With the channel's sink off (the default) a rejection costs the filter
// check and nothing else; the text is never formatted.
#pragma once

#include <wdm.h>

namespace vorn::wdf {

// Prints the rejection line and returns `status`, so an entry point reads
//   if (Config == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Config is NULL");
NTSTATUS Reject(const char *api, NTSTATUS status, const char *format, ...) __attribute__((format(printf, 3, 4)));

} // namespace vorn::wdf
