// Counted strings for the tests' text.
#pragma once

#include <wdm.h>

#include <string>
#include <utility>

#include "wdm/wide.hpp"

namespace vorn::test {

// A UNICODE_STRING over a literal (RtlInitUnicodeString: the buffer is the
// literal's, the length stops before its terminator).
inline UNICODE_STRING Str(const char16_t *text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

// A UNICODE_STRING that owns its text (no terminator); it passes where a
// PCUNICODE_STRING is asked for.
struct Us {
    explicit Us(std::u16string s) : text(std::move(s)), unicode(MakeUnicodeString(text)) {}
    Us(const Us &) = delete;
    operator PCUNICODE_STRING() const { return &unicode; }
    std::u16string text;
    UNICODE_STRING unicode;
};

} // namespace vorn::test
