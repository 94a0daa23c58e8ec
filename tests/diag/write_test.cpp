// Writes: one bulk OUT transfer per write, closed by a zero-length packet or
// (high-speed port build, EnableDevidedPacketAsZLP 1) split before its last
// byte when its length is a whole number of packets; write time-outs on the
// manual clock; SERIAL_EV_TXEMPTY; the immediate character.
#include <tuple>

#include "data_path_fixture.hpp"

namespace vorn::test {
namespace {

// Each build's test phone under the product ID installed with the write
// split switched on (inf/diag_zlp_split_test.inf).
const PortBuild kHsptSplit{"HsptSplit", "diag-hspt-split-phone", "\\Device\\VORNhspt0", "VORNhspt"};
const PortBuild kDiagSplit{"DiagSplit", "diag-diag-split-phone", "\\Device\\VORNdiag0", "VORNdiag"};

constexpr int64_t kNever = -1;
constexpr int64_t kLongWhileMs = 1'000'000'000'000;

class WriteShapeTest : public DataPathFixture, public ::testing::WithParamInterface<std::tuple<PortBuild, ULONG>> {
protected:
    const PortBuild &Build() const override { return std::get<0>(GetParam()); }
};

TEST_P(WriteShapeTest, AWriteIsOneTransferClosedAsTheBuildAndSwitchSay)
{
    const ULONG length = std::get<1>(GetParam());
    const bool wholePackets = length % kPacket == 0;
    const bool split = wholePackets && Build().phone == std::string(kHsptSplit.phone);
    const bool zeroLengthPacket = wholePackets && !split;

    host_->ResetStats();
    PendingWrite write(port_, NextBytes(length));
    EXPECT_THAT(write.Wait(), Replied(STATUS_SUCCESS, length));
    EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).TransmittedCount, length);

    if (Scripted()) {
        // What the phone saw: the write is one message, ended only by the
        // zero-length packet, or the split's two.
        std::vector<std::vector<UCHAR>> messages;
        while (std::optional<std::vector<UCHAR>> m = Script().TakeMessage()) messages.push_back(*m);
        std::vector<std::vector<UCHAR>> expected;
        if (split) {
            expected = {Stream(0, length - 1), Stream(length - 1, 1)};
        } else {
            expected = {Stream(0, length)};
        }
        EXPECT_EQ(messages, expected);
        EXPECT_TRUE(Script().OpenMessage().empty());
        // Nothing comes in, so the only transfers that ended are the write's.
        usb::WireStats stats = host_->Stats();
        EXPECT_EQ(stats.transfers, wholePackets ? 2u : 1u);
        EXPECT_EQ(stats.zeroLengthPackets, zeroLengthPacket ? 1u : 0u);
    } else {
        // The echo gives every packet back, the zero-length one included.
        PendingRead back(port_, length);
        EXPECT_THAT(back.Wait(), Replied(STATUS_SUCCESS, length));
        ExpectNextBytes(back.bytes());
        EXPECT_EQ(host_->Stats().zeroLengthPackets, zeroLengthPacket ? 2u : 0u);
    }
}

std::string WriteShapeName(const ::testing::TestParamInfo<std::tuple<PortBuild, ULONG>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Lengths, WriteShapeTest,
                         ::testing::Combine(::testing::Values(kHspt, kDiag, kHsptSplit, kDiagSplit),
                                            ::testing::Values(1000u, 512u, 1024u, 1536u)),
                         WriteShapeName);

// ---------------------------------------------------------------- time-outs

struct WriteTimeoutCase {
    const char *name;
    ULONG multiplier, constant;
    ULONG length;
    int64_t endsAtMs; // kNever: still in flight after a long while
};

const WriteTimeoutCase kWriteTimeoutCases[] = {
    {"ConstantAlone", 0, 100, 10, 100},
    {"MultiplierTimesLength", 2, 0, 50, 100},
    {"MultiplierTimesLengthPlusConstant", 3, 7, 1000, 3007},
    {"WholePacketsCountTheWholeLength", 1, 5, 1024, 1029},
    {"NoTimeouts", 0, 0, 10, kNever},
    {"PastADueTimeSaturates", kForever, 0, 300000, kNever},
};

class WriteTimeoutTest : public ScriptedPortTest, public ::testing::WithParamInterface<WriteTimeoutCase> {};

TEST_P(WriteTimeoutTest, AWriteTheDeviceRefusesEndsAfterMultiplierTimesLengthPlusConstant)
{
    const WriteTimeoutCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(WriteTimeouts(c.multiplier, c.constant)));
    Script().RefuseOut(true);
    PendingWrite write(port_, NextBytes(c.length));
    if (c.endsAtMs == kNever) {
        AdvanceMs(kLongWhileMs);
        EXPECT_FALSE(write.Done());
        Script().RefuseOut(false);
        EXPECT_THAT(write.Wait(), Replied(STATUS_SUCCESS, c.length));
        while (Script().TakeMessage()) {
        }
    } else {
        AdvanceMs(c.endsAtMs - 1);
        EXPECT_FALSE(write.Done()) << "ended before " << c.endsAtMs << " ms";
        AdvanceMs(1);
        EXPECT_THAT(write.Wait(), Replied(STATUS_IO_TIMEOUT, 0));
        EXPECT_EQ(Script().MessageCount(), 0u);
        EXPECT_TRUE(Script().OpenMessage().empty());
        Script().RefuseOut(false);
    }
    // The next write goes out whole.
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(WriteTimeouts(0, 0)));
    const std::vector<UCHAR> later = NextBytes(20);
    PendingWrite next(port_, later);
    EXPECT_THAT(next.Wait(), Replied(STATUS_SUCCESS, 20));
    EXPECT_EQ(Script().TakeMessage(), later);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteTimeoutTest, ::testing::ValuesIn(kWriteTimeoutCases),
                         [](const ::testing::TestParamInfo<WriteTimeoutCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- SERIAL_EV_TXEMPTY

using TxEmptyTest = DataPathTest;

TEST_P(TxEmptyTest, TheLastWriteEndingRaisesTxEmpty)
{
    ASSERT_NO_FATAL_FAILURE(SetWaitMask(SERIAL_EV_TXEMPTY));
    EventWait wait(port_);
    EXPECT_FALSE(wait.Done());
    PendingWrite write(port_, NextBytes(10));
    EXPECT_THAT(write.Wait(), Replied(STATUS_SUCCESS, 10));
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
    EXPECT_EQ(wait.events(), ULONG(SERIAL_EV_TXEMPTY));
}

INSTANTIATE_TEST_SUITE_P(Builds, TxEmptyTest, ::testing::Values(kHspt, kDiag), BuildName);

// A write that ends while another request is still listed for the pipe
// raises no SERIAL_EV_TXEMPTY; the last one to end does.
enum class Behind { QueuedWrite, ImmediateChar };

class TxEmptyBehindTest : public ScriptedPortTest, public ::testing::WithParamInterface<Behind> {
protected:
    // Returns once every USB completion before now has run its routine:
    // completions run one at a time in order, so a read the phone fills
    // afterwards ends after them. Nothing may be buffered.
    void AfterTheCompletionsSoFar()
    {
        PendingRead read(port_, 1);
        Script().Send(std::vector<UCHAR>{kFence}, true);
        ASSERT_THAT(read.Wait(), Replied(STATUS_SUCCESS, 1));
    }
};

TEST_P(TxEmptyBehindTest, NoTxEmptyWhileAnotherRequestIsListed)
{
    ASSERT_NO_FATAL_FAILURE(SetWaitMask(SERIAL_EV_TXEMPTY));
    Script().RefuseOut(true);
    // The first write times out after 100 ms; what follows it has no time-out.
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(WriteTimeouts(0, 100)));
    PendingWrite first(port_, NextBytes(20));
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(WriteTimeouts(0, 0)));
    std::optional<PendingWrite> second;
    std::optional<PendingImmediateChar> immediate;
    std::vector<UCHAR> expected;
    if (GetParam() == Behind::QueuedWrite) {
        expected = NextBytes(30);
        second.emplace(port_, expected); // waits in the queue behind the first
    } else {
        expected = {'Z'};
        immediate.emplace(port_, 'Z'); // sent at once, behind the first on the pipe
    }
    EventWait wait(port_);

    AdvanceMs(100);
    EXPECT_THAT(first.Wait(), Replied(STATUS_IO_TIMEOUT, 0));
    ASSERT_NO_FATAL_FAILURE(AfterTheCompletionsSoFar());
    EXPECT_FALSE(wait.Done()) << "TXEMPTY with a request still listed";

    Script().RefuseOut(false);
    if (second) {
        EXPECT_THAT(second->Wait(), Replied(STATUS_SUCCESS, 30));
    } else {
        EXPECT_THAT(immediate->Wait(), Replied(STATUS_SUCCESS, 0));
    }
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
    EXPECT_EQ(wait.events(), ULONG(SERIAL_EV_TXEMPTY));
    EXPECT_EQ(Script().TakeMessage(), expected);
    EXPECT_EQ(Script().MessageCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, TxEmptyBehindTest, ::testing::Values(Behind::QueuedWrite, Behind::ImmediateChar),
                         [](const ::testing::TestParamInfo<Behind> &info) {
                             return info.param == Behind::QueuedWrite ? "QueuedWrite" : "ImmediateChar";
                         });

// ---------------------------------------------------------------- the immediate character

using ImmediateCharTest = ScriptedPortTest;

TEST_F(ImmediateCharTest, GoesOutBesideAWriteInFlightAndASecondIsRefusedMeanwhile)
{
    Script().RefuseOut(true);
    const std::vector<UCHAR> data = NextBytes(4000);
    PendingWrite write(port_, data);
    PendingImmediateChar first(port_, 'Z');
    // Both are on the pipe: the character did not wait for the write.
    SERIAL_STATUS status = Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS);
    EXPECT_EQ(status.AmountInOutQueue, 4001u);
    EXPECT_TRUE(status.WaitForImmediate);

    UCHAR c = 'Y';
    EXPECT_THAT(Control(IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1, nullptr, 0), Replied(STATUS_INVALID_PARAMETER, 0));
    EXPECT_FALSE(first.Done());

    Script().RefuseOut(false);
    EXPECT_THAT(write.Wait(), Replied(STATUS_SUCCESS, 4000));
    EXPECT_THAT(first.Wait(), Replied(STATUS_SUCCESS, 0));
    EXPECT_EQ(Script().TakeMessage(), data);
    EXPECT_EQ(Script().TakeMessage(), std::vector<UCHAR>{'Z'});

    // With none in flight, the next one goes.
    c = 'X';
    EXPECT_THAT(Control(IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 1, nullptr, 0), Replied(STATUS_SUCCESS, 0));
    EXPECT_EQ(Script().TakeMessage(), std::vector<UCHAR>{'X'});
    EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).TransmittedCount, 4002u);
}

} // namespace
} // namespace vorn::test
