// Strings handed to the PnP manager in paged pool, as bus drivers answer
// IRP_MN_QUERY_ID and IRP_MN_QUERY_DEVICE_TEXT: a NUL-terminated wide
// string, or a REG_MULTI_SZ-style list (each string NUL-terminated, one
// more NUL at the end). The receiver frees them with ExFreePool. Null when
// the pool has nothing left (or the verifier injects that failure).
//
// The receiving side (the PnP manager, and tests playing it) reads such an
// answer from IoStatus.Information with the Take* readers, which free it.
#pragma once

#include <wdm.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

PWCHAR PoolWideString(std::u16string_view text, ULONG tag);
PWCHAR PoolWideString(std::string_view utf8, ULONG tag);
PWCHAR PoolWideMultiString(const std::vector<std::u16string> &list, ULONG tag);
PWCHAR PoolWideMultiString(const std::vector<std::string> &utf8List, ULONG tag);

// The string an answer's Information points to, as UTF-8, and the pool
// memory freed; empty for a null answer.
std::string TakePoolWideString(ULONG_PTR information);
// The strings of a REG_MULTI_SZ-style answer, in order, and the pool memory
// freed; empty for a null answer.
std::vector<std::string> TakePoolWideMultiString(ULONG_PTR information);

} // namespace vorn
