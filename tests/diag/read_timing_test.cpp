// The read time-out decoder alone: how a read of a given length ends under
// each kind of serial time-outs, without a device. (ReadTimeoutTest runs the
// same rules through the port on the manual clock.)
#include <gtest/gtest.h>

#include "diag.h"

namespace vorn::test {
namespace {

constexpr ULONG kMax = 0xFFFFFFFF;
constexpr LONGLONG kMs = -10000; // one millisecond as a relative due time

struct TimingCase {
    const char *name;
    ULONG interval, multiplier, constant, length;
    bool whatIsPresent, firstBytes, crunch, total;
    LONGLONG totalTime, intervalTime;
};

// clang-format off
const TimingCase kTimingCases[] = {
    {"NoTimeouts",                 0, 0, 0, 10,           false, false, false, false, 0, 0},
    {"TotalIsMTimesLengthPlusC",   0, 2, 50, 10,          false, false, false, true, 70 * kMs, 0},
    {"IntervalAlone",              20, 0, 0, 10,          false, false, false, false, 0, 20 * kMs},
    {"IntervalAndTotal",           20, 1, 30, 10,         false, false, false, true, 40 * kMs, 20 * kMs},
    {"TotalPast32BitsDoesNotWrap", 0, 0x80000000, 10, 2,  false, false, false, true, 4294967306LL * kMs, 0},
    {"TotalPastADueTimeSaturates", 0, kMax, kMax, kMax,   false, false, false, true, -MAXLONGLONG, 0},
    {"AtOnce",                     kMax, 0, 0, 10,        true, false, false, false, 0, 0},
    {"ConstantForeverNoTimer",     kMax, 5, kMax, 10,     false, false, false, false, 0, 0},
    {"FirstBytesOrTheTotal",       kMax, 2, 50, 10,       false, true, false, true, 70 * kMs, 0},
    {"CrunchedToOneByte",          kMax, kMax, 50, 10,    false, true, true, true, 50 * kMs, 0},
    {"CrunchedWithoutAConstant",   kMax, kMax, 0, 10,     false, true, true, true, 0, 0},
};
// clang-format on

class ReadTimingTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(ReadTimingTest, DecodesTheTimeouts)
{
    const TimingCase &c = GetParam();
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = c.interval;
    timeouts.ReadTotalTimeoutMultiplier = c.multiplier;
    timeouts.ReadTotalTimeoutConstant = c.constant;
    const DIAG_READ_TIMING t = DiagReadTiming(&timeouts, c.length);
    EXPECT_EQ(bool(t.ReturnWhatIsPresent), c.whatIsPresent);
    EXPECT_EQ(bool(t.ReturnOnFirstBytes), c.firstBytes);
    EXPECT_EQ(bool(t.CrunchDownToOne), c.crunch);
    EXPECT_EQ(bool(t.UseTotalTimer), c.total);
    EXPECT_EQ(t.TotalTime, c.totalTime);
    EXPECT_EQ(t.IntervalTime, c.intervalTime);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadTimingTest, ::testing::ValuesIn(kTimingCases),
                         [](const ::testing::TestParamInfo<TimingCase> &info) { return info.param.name; });

} // namespace
} // namespace vorn::test
