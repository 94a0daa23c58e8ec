// Reads and the serial read time-outs on the manual clock: every row of the
// time-out rules, with bytes buffered before the read and bytes delivered
// into it while it is held; a cancelled read keeps what it holds.
#include <tuple>

#include "data_path_fixture.hpp"

namespace vorn::test {
namespace {

constexpr int64_t kNever = -1;
// How long a read that has no time-out is watched: far beyond the longest
// finite total the rows use (2^32 + 10 ms, some 50 days).
constexpr int64_t kLongWhileMs = 1'000'000'000'000;

struct Delivery {
    int64_t atMs;  // after the read was issued
    ULONG bytes;
};

struct ReadTimeoutCase {
    const char *name;
    ULONG interval, multiplier, constant;
    ULONG length;
    ULONG buffered;                   // bytes waiting before the read is issued
    std::vector<Delivery> deliveries; // into the held read
    int64_t endsAtMs;                 // kNever: still held after a long while, then cancelled
    NTSTATUS status;                  // how it ends (a kNever row: by the cancel)
    ULONG information;
    ULONG left;                       // bytes still buffered afterwards
};

// clang-format off
const ReadTimeoutCase kReadTimeoutCases[] = {
    // No time-outs: the read waits for its length.
    {"NoTimeoutsWaitForTheLength",          0, 0, 0,                   10, 4, {},                 kNever, STATUS_CANCELLED, 4, 0},
    // Total timer only: M x Length + C from the read.
    {"TotalIsMultiplierTimesLengthPlusConstant", 0, 2, 50,            10, 4, {},                 70, STATUS_TIMEOUT, 4, 0},
    {"TotalOfTheConstantAlone",             0, 0, 50,                  10, 0, {{10, 3}},          50, STATUS_TIMEOUT, 3, 0},
    {"TotalPast32BitsDoesNotWrap",          0, 0x80000000, 10,         2, 0, {},                  4294967306LL, STATUS_TIMEOUT, 0, 0},
    {"TotalPastADueTimeSaturates",          0, kForever, 0,            300000, 0, {},             kNever, STATUS_CANCELLED, 0, 0},
    // Interval timer: from the hold, restarted by every delivery.
    {"IntervalRunsFromTheHold",             20, 0, 0,                  10, 4, {},                 20, STATUS_TIMEOUT, 4, 0},
    {"IntervalRestartsAtEachDelivery",      20, 0, 0,                  10, 0, {{15, 3}, {30, 2}}, 50, STATUS_TIMEOUT, 5, 0},
    {"IntervalEndsBeforeTheTotal",          20, 10, 100,               10, 0, {{5, 2}},           25, STATUS_TIMEOUT, 2, 0},
    {"TotalIsNotRestartedByDeliveries",     20, 1, 30,                 10, 0, {{15, 3}, {30, 2}}, 40, STATUS_TIMEOUT, 5, 0},
    {"IntervalAndTotalEndAtTheLength",      20, 1, 30,                 10, 0, {{15, 3}, {30, 7}}, 30, STATUS_SUCCESS, 10, 0},
    // MAXULONG, 0, 0: at once with what is buffered.
    {"AtOnceWithWhatIsBuffered",            kForever, 0, 0,            10, 4, {},                 0, STATUS_SUCCESS, 4, 0},
    {"AtOnceWithNothing",                   kForever, 0, 0,            10, 0, {},                 0, STATUS_SUCCESS, 0, 0},
    {"AtOnceLeavesWhatDoesNotFit",          kForever, 0, 0,            3, 5, {},                  0, STATUS_SUCCESS, 3, 2},
    // MAXULONG, any, MAXULONG: no timer.
    {"ConstantForeverWaitsForTheLength",    kForever, 0, kForever,     10, 4, {},                 kNever, STATUS_CANCELLED, 4, 0},
    {"ConstantForeverWithAMultiplier",      kForever, 5, kForever,     10, 0, {{10, 3}},          kNever, STATUS_CANCELLED, 3, 0},
    // MAXULONG, finite, finite: at once when anything is buffered, else the total.
    {"AnythingBufferedReturnsAtOnce",       kForever, 2, 50,           10, 4, {},                 0, STATUS_SUCCESS, 4, 0},
    {"NothingBufferedHoldsForTheTotal",     kForever, 2, 50,           10, 0, {{10, 3}},          70, STATUS_TIMEOUT, 3, 0},
    // MAXULONG, MAXULONG, C: a held read is cut to one byte; the total is C.
    {"CrunchedReadTimesOutAfterTheConstant", kForever, kForever, 50,   10, 0, {},                 50, STATUS_TIMEOUT, 0, 0},
    {"CrunchedReadEndsWithTheFirstByte",    kForever, kForever, 50,    10, 0, {{10, 5}},          10, STATUS_SUCCESS, 1, 4},
    {"CrunchWithDataBufferedReturnsItAll",  kForever, kForever, 50,    10, 4, {},                 0, STATUS_SUCCESS, 4, 0},
    {"CrunchWithoutAConstantTimesOutAtOnce", kForever, kForever, 0,    10, 0, {},                 0, STATUS_TIMEOUT, 0, 0},
};
// clang-format on

class ReadTimeoutTest : public DataPathFixture,
                        public ::testing::WithParamInterface<std::tuple<PortBuild, ReadTimeoutCase>> {
protected:
    const PortBuild &Build() const override { return std::get<0>(GetParam()); }
};

TEST_P(ReadTimeoutTest, EndsAsTheTimeoutsSay)
{
    const ReadTimeoutCase &c = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(c.interval, c.multiplier, c.constant)));
    if (c.buffered != 0) {
        ASSERT_NO_FATAL_FAILURE(Receive(c.buffered));
    }

    PendingRead read(port_, c.length);
    int64_t now = 0;
    auto advanceTo = [&](int64_t t) {
        if (t > now) AdvanceMs(t - now);
        now = t;
    };
    for (const Delivery &d : c.deliveries) {
        advanceTo(d.atMs);
        ASSERT_FALSE(read.Done()) << "ended before the delivery at " << d.atMs << " ms";
        ASSERT_NO_FATAL_FAILURE(Receive(d.bytes));
    }
    if (c.endsAtMs == kNever) {
        advanceTo(now + kLongWhileMs);
        EXPECT_FALSE(read.Done());
        EXPECT_NT_SUCCESS(port_.CancelIoEx(&read.overlapped()));
    } else if (c.endsAtMs > now) {
        advanceTo(c.endsAtMs - 1);
        EXPECT_FALSE(read.Done()) << "ended before " << c.endsAtMs << " ms";
        advanceTo(c.endsAtMs);
    }
    Settle();
    EXPECT_THAT(read.Wait(), Replied(c.status, c.information));
    ExpectReadBytes(c.status, read.bytes());

    EXPECT_EQ(InQueue(), c.left);
    if (c.left != 0) {
        // What was left is the continuation, for the next read.
        ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(kForever, 0, 0)));
        PendingRead rest(port_, 100);
        EXPECT_THAT(rest.Wait(), Replied(STATUS_SUCCESS, c.left));
        ExpectNextBytes(rest.bytes());
    }
}

std::string ReadTimeoutName(const ::testing::TestParamInfo<std::tuple<PortBuild, ReadTimeoutCase>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadTimeoutTest,
                         ::testing::Combine(::testing::Values(kHspt, kDiag), ::testing::ValuesIn(kReadTimeoutCases)),
                         ReadTimeoutName);

// ---------------------------------------------------------------- received data

using ReceiveTest = DataPathTest;

TEST_P(ReceiveTest, AHeldReadTakesDeliveriesInOrderAndWhatDoesNotFitWaitsForTheNextRead)
{
    PendingRead read(port_, 100);
    ASSERT_NO_FATAL_FAILURE(Receive(30));
    EXPECT_FALSE(read.Done());
    EXPECT_EQ(InQueue(), 0u);
    ASSERT_NO_FATAL_FAILURE(Receive(80));
    EXPECT_THAT(read.Wait(), Replied(STATUS_SUCCESS, 100));
    ExpectNextBytes(read.bytes());
    EXPECT_EQ(InQueue(), 10u);

    PendingRead next(port_, 10);
    EXPECT_THAT(next.Wait(), Replied(STATUS_SUCCESS, 10));
    ExpectNextBytes(next.bytes());
    EXPECT_EQ(InQueue(), 0u);
    EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).ReceivedCount, 110u);
}

TEST_P(ReceiveTest, ACancelledReadEndsWithTheBytesItHolds)
{
    PendingRead read(port_, 100);
    ASSERT_NO_FATAL_FAILURE(Receive(30));
    EXPECT_NT_SUCCESS(port_.CancelIoEx(&read.overlapped()));
    EXPECT_THAT(read.Wait(), Replied(STATUS_CANCELLED, 30));
    ExpectReadBytes(STATUS_CANCELLED, read.bytes());
    // The slot is free: the next read is held and filled.
    PendingRead next(port_, 5);
    EXPECT_FALSE(next.Done());
    ASSERT_NO_FATAL_FAILURE(Receive(5));
    EXPECT_THAT(next.Wait(), Replied(STATUS_SUCCESS, 5));
    ExpectNextBytes(next.bytes());
}

TEST_P(ReceiveTest, TheReceiveBuffersFillThenRaiseRx80FullAndAReadDrainsThemWithNothingLost)
{
    // More than every receive buffer holds: the rest waits in the phone.
    const ULONG held = Buffers() * kReadSize;
    const ULONG total = held + 1000;
    ASSERT_NO_FATAL_FAILURE(SetWaitMask(SERIAL_EV_RX80FULL));
    EventWait full(port_);
    std::optional<PendingWrite> echoed;
    DeviceSendsInTheBackground(total, echoed);
    EXPECT_THAT(full.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
    EXPECT_EQ(full.events(), ULONG(SERIAL_EV_RX80FULL));
    EXPECT_EQ(InQueue(), held);
    if (Scripted()) {
        EXPECT_EQ(Script().QueuedBytes(), 1000u);
    }

    // Reading takes the buffers and lets reception resume.
    PendingRead all(port_, total);
    EXPECT_THAT(all.Wait(), Replied(STATUS_SUCCESS, total));
    ExpectNextBytes(all.bytes());
    if (echoed) {
        EXPECT_THAT(echoed->Wait(), Replied(STATUS_SUCCESS, total));
    }
    EXPECT_EQ(InQueue(), 0u);
    EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).ReceivedCount, total);
}

INSTANTIATE_TEST_SUITE_P(Builds, ReceiveTest, ::testing::Values(kHspt, kDiag), BuildName);

// Events the pump raises, through IOCTL_SERIAL_WAIT_ON_MASK.
struct ReceiveEventCase {
    const char *name;
    ULONG mask;
    UCHAR eventChar;
    const char *data;
    ULONG events; // 0: the wait stays held
};

const ReceiveEventCase kReceiveEventCases[] = {
    {"RxCharForAnyData", SERIAL_EV_RXCHAR, 'x', "abc", SERIAL_EV_RXCHAR},
    {"RxFlagWhenTheEventCharArrives", SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG, 'b', "abc", SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG},
    {"NoRxFlagWithoutTheEventChar", SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG, 'x', "abc", SERIAL_EV_RXCHAR},
    {"RxFlagAlone", SERIAL_EV_RXFLAG, 'c', "abc", SERIAL_EV_RXFLAG},
    {"RxFlagAloneWithoutTheEventChar", SERIAL_EV_RXFLAG, 'x', "abc", 0},
};

class ReceiveEventTest : public DataPathFixture,
                         public ::testing::WithParamInterface<std::tuple<PortBuild, ReceiveEventCase>> {
protected:
    const PortBuild &Build() const override { return std::get<0>(GetParam()); }
};

TEST_P(ReceiveEventTest, TheWaitEndsWithTheEventsOfTheData)
{
    const ReceiveEventCase &c = std::get<1>(GetParam());
    SERIAL_CHARS chars = Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
    chars.EventChar = c.eventChar;
    ASSERT_THAT(Set(IOCTL_SERIAL_SET_CHARS, chars), Replied(STATUS_SUCCESS, 0));
    ASSERT_NO_FATAL_FAILURE(SetWaitMask(c.mask));
    EventWait wait(port_);
    const std::string text = c.data;
    ASSERT_NO_FATAL_FAILURE(DeviceSends(std::vector<UCHAR>(text.begin(), text.end())));
    // The data is in once a read gets it.
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(0, 0, 0)));
    PendingRead read(port_, ULONG(text.size()));
    EXPECT_THAT(read.Wait(), Replied(STATUS_SUCCESS, text.size()));
    if (c.events == 0) {
        EXPECT_FALSE(wait.Done());
        ASSERT_NO_FATAL_FAILURE(SetWaitMask(0));
        EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
        EXPECT_EQ(wait.events(), 0u);
    } else {
        EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
        EXPECT_EQ(wait.events(), c.events);
    }
}

std::string ReceiveEventName(const ::testing::TestParamInfo<std::tuple<PortBuild, ReceiveEventCase>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveEventTest,
                         ::testing::Combine(::testing::Values(kHspt, kDiag), ::testing::ValuesIn(kReceiveEventCases)),
                         ReceiveEventName);

using ScriptedReceiveTest = ScriptedPortTest;

TEST_F(ScriptedReceiveTest, AZeroLengthTransferRaisesRxCharWithNoData)
{
    ASSERT_NO_FATAL_FAILURE(SetWaitMask(SERIAL_EV_RXCHAR));
    EventWait wait(port_);
    Script().Send(std::vector<UCHAR>{}, true);
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
    EXPECT_EQ(wait.events(), ULONG(SERIAL_EV_RXCHAR));
    EXPECT_EQ(InQueue(), 0u);
    EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).ReceivedCount, 0u);
}

// A pump transfer holding a full packet still waits for the rest (no short
// packet has ended it); sleep cancels it, and the packet it holds comes back
// with the cancellation. The phone has sent those bytes and will not send
// them again: after the wake they are read like any others, in order.
TEST_F(ScriptedReceiveTest, BytesACancelledTransferHeldAreKeptAcrossSleep)
{
    ASSERT_NO_FATAL_FAILURE(Receive(10));
    Script().Send(NextBytes(kPacket), false);
    for (int spin = 0; Script().QueuedBytes() != 0; ++spin) {
        ASSERT_LT(spin, 1'000'000) << "the wire never took the packet";
        std::this_thread::yield();
    }
    EXPECT_EQ(InQueue(), 10u); // the packet is in a transfer still under way

    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemSleeping3));
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));

    EXPECT_EQ(InQueue(), 10u + kPacket);
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(0, 0, 0)));
    PendingRead read(port_, 10 + kPacket);
    ASSERT_THAT(read.Wait(), Replied(STATUS_SUCCESS, 10 + kPacket));
    ExpectNextBytes(read.bytes());
    EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).ReceivedCount, 10u + kPacket);
}

// The read-pipe reset after transfer errors: the pump resets the pipe from
// its work item and goes on; data sent around the errors arrives, in order
// and counted. The work item's restart of the pump races the read issued
// meanwhile, so the round is repeated.
struct PipeErrorCase {
    const char *name;
    uint32_t failNext;
    USBD_STATUS failStatus;
};

const PipeErrorCase kPipeErrorCases[] = {
    {"OneBusError", 1, USBD_STATUS_XACT_ERROR},
    {"ThreeDevicesNotResponding", 3, USBD_STATUS_DEV_NOT_RESPONDING},
};

class ReadPipeResetTest : public DataPathFixture,
                          public ::testing::WithParamInterface<std::tuple<PortBuild, PipeErrorCase>> {
protected:
    const PortBuild &Build() const override { return std::get<0>(GetParam()); }
};

TEST_P(ReadPipeResetTest, DataAroundTheErrorsArrivesInOrderAndIsCounted)
{
    constexpr int kRounds = 300;
    const PipeErrorCase &c = std::get<1>(GetParam());
    int round = 0;
    for (; round < kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        usb::EndpointFaults faults;
        faults.failNext = c.failNext;
        faults.failStatus = c.failStatus;
        model_->SetFaults(kBulkIn, faults);
        // Two messages, so two transfers: the failing ones come before or
        // between them, and the second arrives only after every failure.
        ASSERT_NO_FATAL_FAILURE(DeviceSends(NextBytes(100)));
        ASSERT_NO_FATAL_FAILURE(DeviceSends(NextBytes(150)));
        ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(0, 0, 0)));
        PendingRead read(port_, 250);
        ASSERT_NO_FATAL_FAILURE(Fence());
        if (!read.Done()) {
            ADD_FAILURE() << "the 250 bytes sent before the fence were not delivered to the held read";
            EXPECT_NT_SUCCESS(port_.CancelIoEx(&read.overlapped()));
            (void)read.Wait();
            break;
        }
        ASSERT_THAT(read.Wait(), Replied(STATUS_SUCCESS, 250));
        ExpectNextBytes(read.bytes());
        EXPECT_EQ(model_->Faults(kBulkIn).failNext, 0u);

        // The fence byte waits behind them.
        ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(kForever, 0, 0)));
        PendingRead fence(port_, 10);
        ASSERT_THAT(fence.Wait(), Replied(STATUS_SUCCESS, 1));
        ASSERT_EQ(fence.bytes(), std::vector<UCHAR>{kFence});
    }
    EXPECT_THAT(Traces(), ::testing::Contains(::testing::StartsWith("Read failed")));
    if (round == kRounds) {
        EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).ReceivedCount, ULONG(kRounds * 251));
    }
}

std::string PipeErrorName(const ::testing::TestParamInfo<std::tuple<PortBuild, PipeErrorCase>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadPipeResetTest,
                         ::testing::Combine(::testing::Values(kHspt, kDiag), ::testing::ValuesIn(kPipeErrorCases)),
                         PipeErrorName);

} // namespace
} // namespace vorn::test
