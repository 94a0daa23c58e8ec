// IOCTL_SERIAL_PURGE: each bit and every combination of them against a write in
// flight with another waiting behind it (on the high-speed test phone,
// which can refuse OUT packets), and either a held read holding bytes with
// another read queued behind it, or bytes buffered with no read.
#include <string>
#include <tuple>
#include <vector>

#include "data_path_fixture.hpp"

namespace vorn::test {
namespace {

struct PurgeCase {
    std::string name;
    ULONG mask;
};

// Every non-empty combination of the four bits, named by its bits.
std::vector<PurgeCase> AllPurgeCases()
{
    std::vector<PurgeCase> cases;
    for (ULONG mask = 1; mask <= 0xF; ++mask) {
        std::string name;
        if (mask & SERIAL_PURGE_TXABORT) name += "TxAbort";
        if (mask & SERIAL_PURGE_RXABORT) name += "RxAbort";
        if (mask & SERIAL_PURGE_TXCLEAR) name += "TxClear";
        if (mask & SERIAL_PURGE_RXCLEAR) name += "RxClear";
        cases.push_back({name, mask});
    }
    return cases;
}

enum class Reading { HeldRead, Buffered };

class PurgeTest : public DataPathFixture,
                  public ::testing::WithParamInterface<std::tuple<PortBuild, PurgeCase, Reading>> {
protected:
    const PortBuild &Build() const override { return std::get<0>(GetParam()); }
    // What the application writes (a stream of its own, 'a'...).
    std::vector<UCHAR> Written(size_t n)
    {
        std::vector<UCHAR> bytes(n);
        for (UCHAR &b : bytes) b = UCHAR('a' + written_++ % 26);
        return bytes;
    }
    size_t written_ = 0;
};

TEST_P(PurgeTest, EachBitActsOnItsOwnSideOnly)
{
    const ULONG mask = std::get<1>(GetParam()).mask;
    const bool held = std::get<2>(GetParam()) == Reading::HeldRead;
    const bool txAbort = (mask & SERIAL_PURGE_TXABORT) != 0;
    const bool rxAbort = (mask & SERIAL_PURGE_RXABORT) != 0;
    const bool rxClear = (mask & SERIAL_PURGE_RXCLEAR) != 0;
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(0, 0, 0)));

    // The receive side first: the echo phone brings its bytes back through
    // writes of its own.
    std::optional<PendingRead> heldRead, queuedRead;
    if (held) {
        heldRead.emplace(port_, 100);
        ASSERT_NO_FATAL_FAILURE(Receive(30));
        queuedRead.emplace(port_, 10);
        EXPECT_FALSE(heldRead->Done());
    } else {
        ASSERT_NO_FATAL_FAILURE(Receive(40));
        ASSERT_EQ(InQueue(), 40u);
    }
    // The transmit side: a write in flight that the phone refuses, another
    // waiting behind it.
    std::vector<UCHAR> first, second;
    std::optional<PendingWrite> inFlight, waiting;
    if (Scripted()) {
        Script().RefuseOut(true);
        first = Written(700);
        second = Written(300);
        inFlight.emplace(port_, first);
        waiting.emplace(port_, second);
        EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInOutQueue, 700u);
    }

    ASSERT_NO_FATAL_FAILURE(Purge(mask));

    if (inFlight) {
        if (txAbort) {
            EXPECT_THAT(inFlight->Wait(), Replied(STATUS_CANCELLED, 0));
            EXPECT_THAT(waiting->Wait(), Replied(STATUS_CANCELLED, 0));
        } else {
            EXPECT_FALSE(inFlight->Done());
            EXPECT_FALSE(waiting->Done());
        }
    }
    if (held) {
        if (rxAbort) {
            EXPECT_THAT(heldRead->Wait(), Replied(STATUS_CANCELLED, 30));
            ExpectReadBytes(STATUS_CANCELLED, heldRead->bytes());
            EXPECT_THAT(queuedRead->Wait(), Replied(STATUS_CANCELLED, 0));
        } else {
            EXPECT_FALSE(heldRead->Done());
            EXPECT_FALSE(queuedRead->Done());
        }
    } else {
        EXPECT_EQ(InQueue(), rxClear ? 0u : 40u);
        if (rxClear) read_ += 40; // discarded
    }

    // Both sides work on.
    if (Scripted()) {
        Script().RefuseOut(false);
        if (!txAbort) {
            EXPECT_THAT(inFlight->Wait(), Replied(STATUS_SUCCESS, 700));
            EXPECT_THAT(waiting->Wait(), Replied(STATUS_SUCCESS, 300));
            EXPECT_EQ(Script().TakeMessage(), first);
            EXPECT_EQ(Script().TakeMessage(), second);
        }
        const std::vector<UCHAR> later = Written(50);
        PendingWrite next(port_, later);
        EXPECT_THAT(next.Wait(), Replied(STATUS_SUCCESS, 50));
        EXPECT_EQ(Script().TakeMessage(), later);
        EXPECT_EQ(Script().MessageCount(), 0u);
    }
    if (held && !rxAbort) {
        ASSERT_NO_FATAL_FAILURE(Receive(70));
        EXPECT_THAT(heldRead->Wait(), Replied(STATUS_SUCCESS, 100));
        ExpectNextBytes(heldRead->bytes());
        ASSERT_NO_FATAL_FAILURE(Receive(10));
        EXPECT_THAT(queuedRead->Wait(), Replied(STATUS_SUCCESS, 10));
        ExpectNextBytes(queuedRead->bytes());
    }
    // The next read sees what was kept and what came later, nothing else.
    ASSERT_NO_FATAL_FAILURE(Receive(5));
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(kForever, 0, 0)));
    PendingRead rest(port_, 100);
    EXPECT_THAT(rest.Wait(), Replied(STATUS_SUCCESS, (held || rxClear) ? 5u : 45u));
    ExpectNextBytes(rest.bytes());
    EXPECT_EQ(read_, sent_);
}

std::string PurgeName(const ::testing::TestParamInfo<std::tuple<PortBuild, PurgeCase, Reading>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
           (std::get<2>(info.param) == Reading::HeldRead ? "_HeldRead" : "_Buffered");
}

INSTANTIATE_TEST_SUITE_P(Masks, PurgeTest,
                         ::testing::Combine(::testing::Values(kHspt, kDiag), ::testing::ValuesIn(AllPurgeCases()),
                                            ::testing::Values(Reading::HeldRead, Reading::Buffered)),
                         PurgeName);

} // namespace
} // namespace vorn::test
