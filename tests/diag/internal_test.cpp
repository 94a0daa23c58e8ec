// Internal serial requests of kernel-mode clients: basic settings and their
// restoration; wait-wake is not supported.
#include "data_path_fixture.hpp"

namespace vorn::test {
namespace {

// Fixture that opens the port before each test and compares settings structures byte for byte.
class InternalTest : public PortTest {
protected:
    void SetUp() override
    {
        // Base setup must succeed before the port is opened; a fatal failure in it stops SetUp
        // here.
        ASSERT_NO_FATAL_FAILURE(PortTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }
    // memcmp compares every byte of the structure, so any field that differs makes the two
    // unequal.
    static bool Same(const SERIAL_TIMEOUTS &a, const SERIAL_TIMEOUTS &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
    static bool Same(const SERIAL_HANDFLOW &a, const SERIAL_HANDFLOW &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
};

TEST_P(InternalTest, BasicSettingsHandBackTheCurrentOnesAndRestoreTakesThemBack)
{
    // Five distinct values, so a swapped or dropped field shows up in the comparisons below.
    const SERIAL_TIMEOUTS timeouts{10, 20, 30, 40, 50};
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).status);
    const SERIAL_HANDFLOW handflow = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);

    SERIAL_BASIC_SETTINGS first;
    // The 0xCC fill means the zero FIFO sizes and the other fields can only match if the driver
    // wrote them.
    std::memset(&first, 0xCC, sizeof first);
    // The request hands back the settings in force and switches the port to basic settings, whose
    // timeouts and handflow read back as all zero.
    ASSERT_THAT(Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, nullptr, 0, &first, sizeof first),
                Replied(STATUS_SUCCESS, sizeof first));
    EXPECT_TRUE(Same(first.Timeouts, timeouts));
    EXPECT_TRUE(Same(first.HandFlow, handflow));
    EXPECT_EQ(first.RxFifo, 0u);
    EXPECT_EQ(first.TxFifo, 0u);
    EXPECT_TRUE(Same(Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS), SERIAL_TIMEOUTS{}));
    EXPECT_TRUE(Same(Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW), SERIAL_HANDFLOW{}));

    // A second switch hands back the basic settings themselves.
    SERIAL_BASIC_SETTINGS second{};
    ASSERT_THAT(Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, nullptr, 0, &second, sizeof second),
                Replied(STATUS_SUCCESS, sizeof second));
    EXPECT_TRUE(Same(second.Timeouts, SERIAL_TIMEOUTS{}));
    EXPECT_TRUE(Same(second.HandFlow, SERIAL_HANDFLOW{}));

    // Restoring from the first reply, not the second, brings back the application's own settings.
    ASSERT_THAT(Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, &first, sizeof first, nullptr, 0),
                Replied(STATUS_SUCCESS, 0));
    EXPECT_TRUE(Same(Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS), timeouts));
    EXPECT_TRUE(Same(Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW), handflow));
}

TEST_P(InternalTest, RefusedRequestsChangeNothing)
{
    const SERIAL_TIMEOUTS timeouts{1, 2, 3, 4, 5};
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).status);
    SERIAL_BASIC_SETTINGS settings{};
    // An internal serial control code that the driver is expected to refuse as unknown.
    const ULONG unknown = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 9, METHOD_BUFFERED, FILE_ANY_ACCESS);
    EXPECT_THAT(Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, nullptr, 0, nullptr, 0), Replied(STATUS_INVALID_PARAMETER, 0));
    EXPECT_THAT(Internal(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, nullptr, 0, nullptr, 0),
                Replied(STATUS_INVALID_PARAMETER, 0));
    EXPECT_THAT(Internal(unknown, nullptr, 0, nullptr, 0), Replied(STATUS_INVALID_PARAMETER, 0));
    // One byte short of the structure is refused with no data; the check after it shows the port
    // did not switch to basic settings.
    EXPECT_THAT(Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, nullptr, 0, &settings, sizeof settings - 1),
                Replied(STATUS_BUFFER_TOO_SMALL, 0));
    EXPECT_THAT(Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, &settings, sizeof settings - 1, nullptr, 0),
                Replied(STATUS_BUFFER_TOO_SMALL, 0));
    // None of the refused requests changed the timeouts set at the start.
    EXPECT_TRUE(Same(Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS), timeouts));
}

// Runs every test once for each build, named by BuildName.
INSTANTIATE_TEST_SUITE_P(Builds, InternalTest, ::testing::Values(kHspt, kDiag), BuildName);

using InternalHoldTest = DataPathTest;

// With automatic receive flow control the full pool reports its receive
// hold; the basic settings take the handshake away, and the hold with it.
TEST_P(InternalHoldTest, BasicSettingsReleaseTheReceiveHoldOfTheHandshakeTheyClear)
{
    // Keeps the current handflow and only adds automatic receive flow control.
    SERIAL_HANDFLOW handflow = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
    handflow.FlowReplace |= SERIAL_AUTO_RECEIVE;
    ASSERT_THAT(Set(IOCTL_SERIAL_SET_HANDFLOW, handflow), Replied(STATUS_SUCCESS, 0));

    // held is what the receive buffers can take; total exceeds it by 1000 bytes, so the pool must
    // fill and the device be held off.
    const ULONG held = Buffers() * kReadSize;
    const ULONG total = held + 1000;
    ASSERT_NO_FATAL_FAILURE(SetWaitMask(SERIAL_EV_RX80FULL));
    EventWait full(port_);
    std::optional<PendingWrite> echoed;
    DeviceSendsInTheBackground(total, echoed);
    // The RX80FULL wait ending shows the pool reached its threshold, and the hold reason then
    // reports XOFF sent.
    ASSERT_THAT(full.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons, ULONG(SERIAL_TX_WAITING_XOFF_SENT));

    SERIAL_BASIC_SETTINGS saved{};
    ASSERT_THAT(Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, nullptr, 0, &saved, sizeof saved),
                Replied(STATUS_SUCCESS, sizeof saved));
    // Basic settings clear the handshake, so the receive hold goes away at once.
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons, 0u);
    ASSERT_THAT(Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, &saved, sizeof saved, nullptr, 0),
                Replied(STATUS_SUCCESS, 0));

    // Reading everything drains the pool, so the bytes held off arrive and the read completes with
    // the full total in order.
    PendingRead all(port_, total);
    EXPECT_THAT(all.Wait(), Replied(STATUS_SUCCESS, total));
    ExpectNextBytes(all.bytes());
    // If the data went out as a background write, that write must also finish with every byte.
    if (echoed) {
        EXPECT_THAT(echoed->Wait(), Replied(STATUS_SUCCESS, total));
    }
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons, 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, InternalHoldTest, ::testing::Values(kHspt, kDiag), BuildName);

} // namespace
} // namespace vorn::test
