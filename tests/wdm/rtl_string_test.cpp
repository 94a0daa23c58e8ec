// The kernel's counted-string routines.
#include <gtest/gtest.h>

#include <wdm.h>

#include <string>
#include <vector>

#include "support/status_matchers.hpp"
#include "support/unicode_strings.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn {
namespace {

using test::Str;

// A counted string over a fixed buffer pre-filled with a sentinel, so that
// tests see every character a routine writes, the NUL included.
struct Buffer {
    explicit Buffer(size_t chars, std::u16string_view text = {}) : storage(chars, u'#')
    {
        text.copy(storage.data(), text.size());
        s.Buffer = storage.data();
        s.Length = static_cast<USHORT>(text.size() * 2);
        s.MaximumLength = static_cast<USHORT>(chars * 2);
    }
    std::u16string Text() const { return std::u16string(View(s)); }
    std::u16string storage;
    UNICODE_STRING s{};
};

TEST(RtlStringTest, InitUnicodeStringMeasuresAndClampsAtTheDocumentedLimit)
{
    struct Case {
        size_t chars;
        USHORT length, maximum;
    } cases[] = {
        {0, 0, 2},
        {4, 8, 10},
        {32765, 0xFFFA, 0xFFFC},
        {32766, 0xFFFC, 0xFFFE},
        {32767, 0xFFFC, 0xFFFE}, // too long: reported with the documented values
        {40000, 0xFFFC, 0xFFFE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chars);
        std::u16string text(c.chars, u'a');
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, text.c_str());
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.maximum);
        EXPECT_EQ(s.Buffer, text.c_str());
    }
    UNICODE_STRING s{1, 1, reinterpret_cast<PWCH>(1)};
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);
}

TEST(RtlStringTest, InitAnsiStringMeasuresAndClampsAtTheDocumentedLimit)
{
    struct Case {
        size_t chars;
        USHORT length, maximum;
    } cases[] = {{0, 0, 1}, {3, 3, 4}, {65534, 65534, 65535}, {65535, 65534, 65535}, {70000, 65534, 65535}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chars);
        std::string text(c.chars, 'a');
        ANSI_STRING a;
        RtlInitAnsiString(&a, text.c_str());
        EXPECT_EQ(a.Length, c.length);
        EXPECT_EQ(a.MaximumLength, c.maximum);
        STRING s;
        RtlInitString(&s, text.c_str());
        EXPECT_EQ(s.Length, c.length);
    }
    ANSI_STRING a{1, 1, nullptr};
    RtlInitAnsiString(&a, nullptr);
    EXPECT_EQ(a.Length + a.MaximumLength, 0);
}

TEST(RtlStringTest, CopyUnicodeStringTruncatesToTheDestinationCapacity)
{
    UNICODE_STRING src = Str(u"COM55");
    Buffer fits(6), cut(4);
    RtlCopyUnicodeString(&fits.s, &src);
    EXPECT_EQ(fits.Text(), u"COM55");
    EXPECT_EQ(fits.storage[5], u'\0'); // room left: terminated outside Length
    RtlCopyUnicodeString(&cut.s, &src);
    EXPECT_EQ(cut.Text(), u"COM5");
    EXPECT_EQ(cut.s.MaximumLength, 8);

    RtlCopyUnicodeString(&fits.s, nullptr);
    EXPECT_EQ(fits.s.Length, 0);
    EXPECT_EQ(fits.s.MaximumLength, 12);
}

TEST(RtlStringTest, AppendFitsWholeOrLeavesTheDestinationUnchanged)
{
    UNICODE_STRING five = Str(u"5");
    UNICODE_STRING fiftyFive = Str(u"55");
    Buffer dest(4, u"COM");

    EXPECT_NT(STATUS_BUFFER_TOO_SMALL, RtlAppendUnicodeStringToString(&dest.s, &fiftyFive));
    EXPECT_NT(STATUS_BUFFER_TOO_SMALL, RtlAppendUnicodeToString(&dest.s, u"55"));
    EXPECT_EQ(dest.Text(), u"COM");
    EXPECT_EQ(dest.storage, u"COM#");

    EXPECT_NT_SUCCESS(RtlAppendUnicodeStringToString(&dest.s, &five));
    EXPECT_EQ(dest.Text(), u"COM5");
    EXPECT_EQ(dest.storage, u"COM5"); // exactly full: no NUL
    EXPECT_NT_SUCCESS(RtlAppendUnicodeToString(&dest.s, u""));
    EXPECT_NT_SUCCESS(RtlAppendUnicodeToString(&dest.s, nullptr));
    EXPECT_EQ(dest.Text(), u"COM5");

    Buffer roomy(10, u"\\Device");
    EXPECT_NT_SUCCESS(RtlAppendUnicodeToString(&roomy.s, u"\\X"));
    EXPECT_EQ(roomy.Text(), u"\\Device\\X");
    EXPECT_EQ(roomy.storage, std::u16string(u"\\Device\\X\0", 10)); // room left: terminated
}

TEST(RtlStringTest, CompareAndEqualUseThePlatformUpcase)
{
    struct Case {
        const char16_t *a, *b;
        bool caseInsensitive;
        int sign;
    } cases[] = {
        {u"COM5", u"COM5", false, 0},  {u"com5", u"COM5", false, 1}, {u"com5", u"COM5", true, 0},
        {u"COM", u"COM5", true, -1},   {u"COM6", u"COM5", true, 1},  {u"caf\u00E9", u"CAF\u00C9", true, 0},
        {u"\u00FF", u"\u0178", true, -1}, // y-diaeresis has no Latin-1 upper case
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << ToUtf8(c.a) << " vs " << ToUtf8(c.b));
        UNICODE_STRING a = Str(c.a), b = Str(c.b);
        LONG r = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0 ? TRUE : FALSE);
    }
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'a'), u'A');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00E9'), u'\u00C9');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00F7'), u'\u00F7');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'5'), u'5');
}

TEST(RtlStringTest, UnicodeToAnsiIntoCallersBuffer)
{
    UNICODE_STRING src = Str(u"COM\u00E9\u20AC"); // e-acute fits Latin-1, the euro sign does not
    EXPECT_EQ(RtlxUnicodeStringToAnsiSize(&src), 6u);
    EXPECT_EQ(RtlUnicodeStringToAnsiSize(&src), 6u);

    char exact[6];
    ANSI_STRING dest{0, sizeof exact, exact};
    ASSERT_NT_SUCCESS(RtlUnicodeStringToAnsiString(&dest, &src, FALSE));
    EXPECT_EQ(std::string(exact, 6), std::string("COM\xE9?\0", 6));
    EXPECT_EQ(dest.Length, 5);
    EXPECT_EQ(dest.MaximumLength, 6);

    // No room for the NUL: nothing is converted, as documented.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    ANSI_STRING tooSmall{2, sizeof small, small};
    EXPECT_NT(STATUS_BUFFER_OVERFLOW, RtlUnicodeStringToAnsiString(&tooSmall, &src, FALSE));
    EXPECT_EQ(tooSmall.Length, 2);
    EXPECT_EQ(std::string(small, 5), "xxxxx");
}

TEST(RtlStringTest, UnicodeToAnsiAllocatesAndFrees)
{
    UNICODE_STRING src = Str(u"\\Registry\\Machine\\Services\\VORNhspt");
    ANSI_STRING dest{};
    ASSERT_NT_SUCCESS(RtlUnicodeStringToAnsiString(&dest, &src, TRUE));
    EXPECT_EQ(std::string(dest.Buffer), "\\Registry\\Machine\\Services\\VORNhspt");
    EXPECT_EQ(dest.Length, 35);
    EXPECT_EQ(dest.MaximumLength, 36);
    RtlFreeAnsiString(&dest);
    EXPECT_EQ(dest.Buffer, nullptr);
    EXPECT_EQ(dest.Length + dest.MaximumLength, 0);

    verifier::ClearFaultPlans();
    verifier::AddFaultPlan({"ExAllocatePoolWithTag", verifier::FaultMode::NthCall, 1});
    ANSI_STRING failed{7, 7, reinterpret_cast<PCHAR>(0x10)};
    EXPECT_NT(STATUS_NO_MEMORY, RtlUnicodeStringToAnsiString(&failed, &src, TRUE));
    verifier::ClearFaultPlans();
    EXPECT_EQ(failed.Buffer, reinterpret_cast<PCHAR>(0x10));
    EXPECT_EQ(failed.Length, 7);
}

TEST(RtlStringTest, AnsiToUnicodeWidensBytes)
{
    char text[] = "COM\xE9";
    ANSI_STRING src{4, 5, text};
    Buffer dest(5);
    ASSERT_NT_SUCCESS(RtlAnsiStringToUnicodeString(&dest.s, &src, FALSE));
    EXPECT_EQ(dest.storage, std::u16string(u"COM\u00E9\0", 5));
    EXPECT_EQ(dest.s.Length, 8);

    Buffer small(4, u"ab");
    EXPECT_NT(STATUS_BUFFER_OVERFLOW, RtlAnsiStringToUnicodeString(&small.s, &src, FALSE));
    EXPECT_EQ(small.storage, u"ab##");
    EXPECT_EQ(small.s.Length, 4);

    UNICODE_STRING allocated{};
    ASSERT_NT_SUCCESS(RtlAnsiStringToUnicodeString(&allocated, &src, TRUE));
    EXPECT_EQ(View(allocated), u"COM\u00E9");
    EXPECT_EQ(allocated.MaximumLength, 10);
    RtlFreeUnicodeString(&allocated);
    EXPECT_EQ(allocated.Buffer, nullptr);
}

// {4D36E978-E325-11CE-BFC1-08002BE10318}
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

TEST(RtlStringTest, GuidRoundTripsThroughItsUpperCaseText)
{
    UNICODE_STRING text{};
    ASSERT_NT_SUCCESS(RtlStringFromGUID(kPortsClass, &text));
    EXPECT_EQ(View(text), u"{4D36E978-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(text.Length, 76);
    EXPECT_EQ(text.MaximumLength, 78);
    EXPECT_EQ(text.Buffer[38], u'\0');
    GUID back{};
    EXPECT_NT_SUCCESS(RtlGUIDFromString(&text, &back));
    EXPECT_TRUE(back == kPortsClass);
    RtlFreeUnicodeString(&text);

    UNICODE_STRING lower = Str(u"{4d36e978-e325-11ce-bfc1-08002be10318}");
    GUID fromLower{};
    EXPECT_NT_SUCCESS(RtlGUIDFromString(&lower, &fromLower));
    EXPECT_TRUE(fromLower == kPortsClass);
}

TEST(RtlStringTest, MalformedGuidTextIsRefused)
{
    const char16_t *bad[] = {
        u"4D36E978-E325-11CE-BFC1-08002BE10318",    // no braces
        u"{4D36E978-E325-11CE-BFC1-08002BE1031}",   // one digit short
        u"{4D36E978-E325-11CE-BFC1-08002BE103189}", // one digit long
        u"{4D36E978-E325-11CE-BFC108-002BE10318}",  // dash moved
        u"{4D36E978-E325-11CE-BFC1-08002BE1031G}",  // not hexadecimal
        u"",
    };
    for (const char16_t *text : bad) {
        SCOPED_TRACE(ToUtf8(text));
        UNICODE_STRING s = Str(text);
        GUID g = kPortsClass;
        EXPECT_NT(STATUS_INVALID_PARAMETER, RtlGUIDFromString(&s, &g));
        EXPECT_TRUE(g == kPortsClass);
    }
}

TEST(RtlStringTest, IntegerToUnicodeString)
{
    struct Case {
        ULONG value, base;
        size_t capacity;
        NTSTATUS status;
        const char16_t *text;
    } cases[] = {
        {0, 0, 8, STATUS_SUCCESS, u"0"},
        {4294967295u, 10, 10, STATUS_SUCCESS, u"4294967295"},
        {255, 16, 8, STATUS_SUCCESS, u"FF"},
        {5, 2, 8, STATUS_SUCCESS, u"101"},
        {8, 8, 8, STATUS_SUCCESS, u"10"},
        {12345, 10, 4, STATUS_BUFFER_OVERFLOW, u""},
        {1, 3, 8, STATUS_INVALID_PARAMETER, u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " base " << c.base);
        Buffer dest(c.capacity);
        EXPECT_NT(c.status, RtlIntegerToUnicodeString(c.value, c.base, &dest.s));
        EXPECT_EQ(dest.Text(), c.text);
    }
}

TEST(RtlStringTest, UnicodeStringToInteger)
{
    struct Case {
        const char16_t *text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {u"123", 10, STATUS_SUCCESS, 123},
        {u"-345", 10, STATUS_SUCCESS, static_cast<ULONG>(-345)},
        {u"xyz", 10, STATUS_SUCCESS, 0},
        {u"+678abc", 10, STATUS_SUCCESS, 678},
        {u"+678abc", 16, STATUS_SUCCESS, 0x678ABC},
        {u"  42", 0, STATUS_SUCCESS, 42},
        {u"0x1F", 0, STATUS_SUCCESS, 0x1F},
        {u"0o17", 0, STATUS_SUCCESS, 017},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"0x1F", 10, STATUS_SUCCESS, 0}, // prefixes only with Base 0
        {u"4294967296", 10, STATUS_SUCCESS, 0},
        {u"", 10, STATUS_INVALID_PARAMETER, 99},
        {u"12", 3, STATUS_INVALID_PARAMETER, 99},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << ToUtf8(c.text) << " base " << c.base);
        UNICODE_STRING s = Str(c.text);
        ULONG value = 99;
        EXPECT_NT(c.status, RtlUnicodeStringToInteger(&s, c.base, &value));
        EXPECT_EQ(value, c.value);
    }
}

} // namespace
} // namespace vorn
