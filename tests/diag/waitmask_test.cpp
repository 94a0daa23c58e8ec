// The serial event mask: setting it, the held wait, events remembered while
// no wait is held, and the held wait across cancel, power-down and removal.
#include "support/focused_fixture.hpp"
#include "support/port_fixture.hpp"

namespace vorn::test {
namespace {

// One IOCTL_SERIAL_WAIT_ON_MASK in flight.
class PendingWait {
public:
    explicit PendingWait(io::Handle &h)
    {
        (void)h.DeviceIoControl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events_, sizeof events_, nullptr, &ov_);
    }
    bool Done() const { return ov_.Done(); }
    Reply Wait()
    {
        Reply r;
        r.status = ov_.Wait(kRequestWait);
        if (r.status == STATUS_TIMEOUT) {
            ADD_FAILURE() << "the wait did not end";
            std::abort();
        }
        r.information = ov_.Information();
        return r;
    }
    ULONG events() const { return events_; }
    io::Overlapped &overlapped() { return ov_; }

private:
    ULONG events_ = 0xFFFFFFFF;
    io::Overlapped ov_;
};

class WaitMaskTest : public PortTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PortTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }
    Reply SetWaitMask(ULONG mask) { return Set(IOCTL_SERIAL_SET_WAIT_MASK, mask); }
};

TEST_P(WaitMaskTest, AMaskWithABitAbove0x400IsRefusedAndChangesNothing)
{
    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR).status);
    PendingWait wait(port_);
    EXPECT_THAT(SetWaitMask(0x800), Replied(STATUS_INVALID_PARAMETER, 0));
    EXPECT_FALSE(wait.Done());
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), ULONG(SERIAL_EV_RXCHAR));
    EXPECT_THAT(SetWaitMask(0x7FF), Replied(STATUS_SUCCESS, 0));
    // The new mask ends the held wait with no event.
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(wait.events(), 0u);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), 0x7FFu);
}

TEST_P(WaitMaskTest, AWaitWithAnEmptyMaskOrBesideAHeldWaitFailsAtOnce)
{
    PendingWait empty(port_);
    EXPECT_THAT(empty.Wait(), Replied(STATUS_INVALID_PARAMETER, 4));

    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY).status);
    PendingWait first(port_);
    PendingWait second(port_);
    EXPECT_THAT(second.Wait(), Replied(STATUS_INVALID_PARAMETER, 4));
    EXPECT_FALSE(first.Done());
    EXPECT_NT_SUCCESS(port_.CancelIoEx(&first.overlapped()));
    EXPECT_THAT(first.Wait(), Replied(STATUS_CANCELLED, 4));
    // The slot is empty again: the next wait is held, not refused.
    PendingWait third(port_);
    EXPECT_FALSE(third.Done());
    ASSERT_NT_SUCCESS(SetWaitMask(0).status);
    EXPECT_THAT(third.Wait(), Replied(STATUS_SUCCESS, 4));
}

TEST_P(WaitMaskTest, AHeldWaitSleepsWithThePortAndStaysCancelable)
{
    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR).status);
    PendingWait wait(port_);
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
    PendingWait wait(port_);
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemHibernate));
    // Suspended: not cancelable, so the cancel waits for the resume.
    EXPECT_NT_SUCCESS(port_.CancelIoEx(&wait.overlapped()));
    EXPECT_FALSE(wait.Done());
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));
    EXPECT_THAT(wait.Wait(), Replied(STATUS_CANCELLED, 4));
    PendingWait next(port_);
    EXPECT_FALSE(next.Done());
    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR).status);
    EXPECT_THAT(next.Wait(), Replied(STATUS_SUCCESS, 4));
}

TEST_P(WaitMaskTest, SurpriseRemovalCancelsTheHeldWait)
{
    ASSERT_NT_SUCCESS(SetWaitMask(SERIAL_EV_RXCHAR).status);
    PendingWait wait(port_);
    ASSERT_NT_SUCCESS(host_->Detach(usbPort_));
    EXPECT_THAT(wait.Wait(), Replied(STATUS_CANCELLED, 4));
    EXPECT_NT_SUCCESS(port_.Close());
    pnp_->WaitIdle();
}

INSTANTIATE_TEST_SUITE_P(Builds, WaitMaskTest, ::testing::Values(kHspt, kDiag), BuildName);

// Events reported by the data path, on the statically linked build.
using WaitMaskEventTest = FocusedPortTest;

TEST_F(WaitMaskEventTest, AnEventBeforeTheWaitIsRememberedAndEndsTheNextWaitAtOnce)
{
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);
    PendingWait first(port_);
    EXPECT_THAT(first.Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(first.events(), ULONG(SERIAL_EV_RXCHAR)); // TXEMPTY was not asked for
    PendingWait second(port_);
    EXPECT_FALSE(second.Done());
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL);
    EXPECT_THAT(second.Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(second.events(), ULONG(SERIAL_EV_RXCHAR));
}

TEST_F(WaitMaskEventTest, AHeldWaitEndsWithTheBitsOfOneReport)
{
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL)).status);
    PendingWait wait(port_);
    CompleteWaitOnMask(Context(), SERIAL_EV_TXEMPTY); // not in the mask: dropped
    EXPECT_FALSE(wait.Done());
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL);
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(wait.events(), ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL));
}

TEST_F(WaitMaskEventTest, EventsOutsideTheMaskAreNeverRememberedForALaterMask)
{
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    CompleteWaitOnMask(Context(), SERIAL_EV_RXFLAG | SERIAL_EV_RXCHAR);
    // The new mask keeps only the remembered events it still asks for.
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXFLAG)).status);
    PendingWait wait(port_);
    EXPECT_FALSE(wait.Done());
    CompleteWaitOnMask(Context(), SERIAL_EV_RXFLAG);
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(wait.events(), ULONG(SERIAL_EV_RXFLAG));
    EXPECT_EQ(Context()->CurrentWaitOnMaskRequest, nullptr);
}

TEST_F(WaitMaskEventTest, OpeningThePortForgetsTheMaskAndTheHistory)
{
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR);
    ASSERT_NT_SUCCESS(port_.Close());
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), 0u);
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    PendingWait wait(port_);
    EXPECT_FALSE(wait.Done());
    CompleteWaitOnMask(Context(), SERIAL_EV_RXCHAR);
    EXPECT_THAT(wait.Wait(), Replied(STATUS_SUCCESS, 4));
}

} // namespace
} // namespace vorn::test
