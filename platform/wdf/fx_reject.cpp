#include "wdf/fx_reject.hpp"

#include <cstdarg>
#include <cstdio>

#include "wdm/debug_print.hpp"
#include "wdm/status.hpp"

namespace vorn::wdf {

NTSTATUS Reject(const char *api, NTSTATUS status, const char *format, ...)
{
    // DbgPrintEx at error level reaches every area; checking first keeps the
    // formatting below off the path when nothing listens.
    if (!dbg::Enabled(TRACE_LEVEL_ERROR, 0xFFFFFFFFu)) return status;
    char what[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL, "%s: %s: %s\n", api, what, StatusText(status).c_str());
    return status;
}

} // namespace vorn::wdf
