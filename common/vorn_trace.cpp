#include "vorn_trace.h"

#include <stdarg.h>

VOID VornTrace(ULONG Level, ULONG Flag, PCSTR Format, ...)
{
    if (Level > DebugLevel || (Flag & DebugFlag) == 0) return;
    va_list args;
    va_start(args, Format);
    vDbgPrintTrace(Level, Flag, Format, args);
    va_end(args);
}
