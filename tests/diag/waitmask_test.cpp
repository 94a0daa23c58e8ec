// The serial event mask: setting it, the held wait, events remembered while
// no wait is held, and the held wait across cancel, power-down and removal.
#include "support/focused_fixture.hpp"
#include "support/port_fixture.hpp"

namespace vorn::test {
namespace {

class WaitMaskTest : public PortTest {
protected:
    // The base setup must succeed before the port is opened; ASSERT_NO_FATAL_FAILURE stops SetUp
    // on a failure, so no test body runs against a port that never opened.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PortTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }
    // Passes the mask through the fixture's Set helper and returns the whole Reply, so a test can
    // check both status and Information.
    Reply SetWaitMask(ULONG mask) { return Set(IOCTL_SERIAL_SET_WAIT_MASK, mask); }
};

TEST_P(WaitMaskTest, AMaskWithABitAbove0x400IsRefusedAndChangesNothing)
{
    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR).status);
    PendingRequest wait(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    // The refusal reports Information 0, and neither the held wait nor the stored mask is touched.
    EXPECT_THAT(SetWaitMask(0x800), Replied(STATUS_INVALID_PARAMETER, 0));
    EXPECT_FALSE(wait.Done());
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), ULONG(SERIAL_EV_RXCHAR));
    // 0x7FF sets every bit from 0x001 through 0x400, the widest mask the port accepts.
    EXPECT_THAT(SetWaitMask(0x7FF), Replied(STATUS_SUCCESS, 0));
    // The new mask ends the held wait with no event.
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, 4));
    // Value 0 means no event bit, though Information 4 shows the ULONG was still returned.
    EXPECT_EQ(wait.Value(), 0u);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), 0x7FFu);
}

TEST_P(WaitMaskTest, AWaitWithAnEmptyMaskOrBesideAHeldWaitFailsAtOnce)
{
    PendingRequest empty(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    // A freshly opened port has mask 0, so this wait is refused; unlike the refused mask above,
    // Information is still 4.
    EXPECT_THAT(empty.Wait(), Replied(STATUS_INVALID_PARAMETER, 4));

    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY).status);
    PendingRequest first(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    PendingRequest second(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    // Only one wait is held at a time: the second is refused while the first stays pending.
    EXPECT_THAT(second.Wait(), Replied(STATUS_INVALID_PARAMETER, 4));
    EXPECT_FALSE(first.Done());
    EXPECT_NT_SUCCESS(port_.CancelIoEx(&first.overlapped()));
    EXPECT_THAT(first.Wait(), Replied(STATUS_CANCELLED, 4));
    // The slot is empty again: the next wait is held, not refused.
    PendingRequest third(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    EXPECT_FALSE(third.Done());
    // Setting any mask, even 0, ends the held wait with success.
    ASSERT_NT_SUCCESS(SetWaitMask(0).status);
    EXPECT_THAT(third.Wait(), Replied(STATUS_SUCCESS, 4));
}

TEST_P(WaitMaskTest, AHeldWaitSleepsWithThePortAndStaysCancelable)
{
    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR).status);
    PendingRequest wait(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    // Unlike the hibernation test below, nothing is cancelled while asleep; the wait only has to
    // outlast the state change and stay pending after it.
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemSleeping3));
    EXPECT_FALSE(wait.Done());
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));
    EXPECT_FALSE(wait.Done());
    EXPECT_NT_SUCCESS(port_.CancelIoEx(&wait.overlapped()));
    EXPECT_THAT(wait.Wait(), Replied(STATUS_CANCELLED, 4));
}

TEST_P(WaitMaskTest, AWaitCancelledWhileSuspendedEndsOnceAtResume)
{
    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR).status);
    PendingRequest wait(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemHibernate));
    // Suspended: not cancelable, so the cancel waits for the resume.
    EXPECT_NT_SUCCESS(port_.CancelIoEx(&wait.overlapped()));
    EXPECT_FALSE(wait.Done());
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));
    EXPECT_THAT(wait.Wait(), Replied(STATUS_CANCELLED, 4));
    // The single cancelled completion freed the slot, so this wait is held, not refused as a
    // second one.
    PendingRequest next(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    EXPECT_FALSE(next.Done());
    // Setting the same mask again still ends the held wait with success.
    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR).status);
    EXPECT_THAT(next.Wait(), Replied(STATUS_SUCCESS, 4));
}

TEST_P(WaitMaskTest, SurpriseRemovalCancelsTheHeldWait)
{
    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR).status);
    PendingRequest wait(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    // Detaching the device from the host is a surprise removal; the wait ends cancelled without
    // any cancel from the test.
    ASSERT_NT_SUCCESS(host_->Detach(usbPort_));
    EXPECT_THAT(wait.Wait(), Replied(STATUS_CANCELLED, 4));
    // The handle is closed and PnP is let go idle before the fixture tears down.
    EXPECT_NT_SUCCESS(port_.Close());
    pnp_->WaitIdle();
}

// Each test runs once per build, and BuildName names each instance.
INSTANTIATE_TEST_SUITE_P(Builds, WaitMaskTest, ::testing::Values(kHspt, kDiag), BuildName);

// Events reported by the data path, on the statically linked build.
using WaitMaskEventTest = FocusedPortTest;

TEST_F(WaitMaskEventTest, AnEventBeforeTheWaitIsRememberedAndEndsTheNextWaitAtOnce)
{
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    // No wait is held, so the reported bits are remembered, only those the mask asks for.
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);
    PendingRequest first(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    EXPECT_THAT(first.Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(first.Value(), ULONG(SERIAL_EV_RXCHAR)); // TXEMPTY was not asked for
    PendingRequest second(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    EXPECT_FALSE(second.Done());
    // RX80FULL is outside the mask, so the held wait ends with RXCHAR alone.
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL);
    EXPECT_THAT(second.Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(second.Value(), ULONG(SERIAL_EV_RXCHAR));
}

TEST_F(WaitMaskEventTest, AHeldWaitEndsWithTheBitsOfOneReport)
{
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL)).status);
    PendingRequest wait(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    CompleteWaitOnMask(Context(), SERIAL_EV_TXEMPTY); // not in the mask: dropped
    EXPECT_FALSE(wait.Done());
    // Both bits are in the mask and arrive in one report, so the wait returns them together.
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL);
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(wait.Value(), ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL));
}

TEST_F(WaitMaskEventTest, EventsOutsideTheMaskAreNeverRememberedForALaterMask)
{
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    // RXFLAG is outside the mask at this point, so only RXCHAR is remembered.
    CompleteWaitOnMask(Context(), SERIAL_EV_RXFLAG | SERIAL_EV_RXCHAR);
    // The new mask keeps only the remembered events it still asks for.
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXFLAG)).status);
    PendingRequest wait(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    // The remembered RXCHAR is outside the new mask and RXFLAG was never kept, so nothing ends the
    // wait.
    EXPECT_FALSE(wait.Done());
    CompleteWaitOnMask(Context(), SERIAL_EV_RXFLAG);
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(wait.Value(), ULONG(SERIAL_EV_RXFLAG));
    // The completed wait no longer sits in the context's held-wait field.
    EXPECT_EQ(Context()->CurrentWaitOnMaskRequest, nullptr);
}

TEST_F(WaitMaskEventTest, OpeningThePortForgetsTheMaskAndTheHistory)
{
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR);
    // Closing and reopening clears both the stored mask and the remembered RXCHAR.
    ASSERT_NT_SUCCESS(port_.Close());
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), 0u);
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    PendingRequest wait(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    // The RXCHAR reported before the close was not carried over, so this wait is held until a new
    // report.
    EXPECT_FALSE(wait.Done());
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR);
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, 4));
}

} // namespace
} // namespace vorn::test
