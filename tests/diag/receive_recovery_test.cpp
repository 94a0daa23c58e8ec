// The receive path after a failed allocation: a buffer or request that
// cannot be listed is kept and listed at the next try, so no byte is lost,
// the pool keeps every buffer, and reads that took bytes succeed; a read-pipe
// reset that cannot be queued leaves the pump receiving.
#include "data_path_fixture.hpp"
#include "wdm/verifier.hpp"

namespace vorn::test {
namespace {

class ReceiveRecoveryTest : public ScriptedPortTest {
protected:
    void TearDown() override
    {
        verifier::ClearFaultPlans();
        ScriptedPortTest::TearDown();
    }

    static void FailNth(const char *point, uint64_t n)
    {
        verifier::FaultPlan plan;
        plan.point = point;
        plan.mode = verifier::FaultMode::NthCall;
        plan.n = n;
        verifier::AddFaultPlan(plan);
    }

    // Fills every receive buffer (one short transfer each) and checks that
    // the pool still has all of them, then reads everything back in order.
    void ExpectTheWholePoolAndNothingLost()
    {
        constexpr ULONG kMessage = 100;
        // The pump raises RX80FULL at the delivery that fills the last free
        // buffer: every buffer the pool has then holds one message.
        ASSERT_NO_FATAL_FAILURE(SetWaitMask(SERIAL_EV_RX80FULL));
        EventWait full(port_);
        for (ULONG i = 0; i < Buffers(); ++i) Script().Send(NextBytes(kMessage), true);
        Script().Send(NextBytes(kMessage), true); // one more than the pool takes
        ASSERT_THAT(full.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
        EXPECT_EQ(InQueue(), Buffers() * kMessage);
        EXPECT_EQ(Script().QueuedBytes(), kMessage);
        ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(0, 0, 0)));
        const ULONG total = ULONG(sent_ - read_);
        PendingRead all(port_, total);
        ASSERT_THAT(all.Wait(), Replied(STATUS_SUCCESS, total));
        ExpectNextBytes(all.bytes());
        EXPECT_EQ(InQueue(), 0u);
    }
};

struct ListingFailure {
    const char *name;
    bool readHeld;     // a read waits when the bytes arrive (else they are buffered first)
    bool readThem;     // the failure comes when a read takes the buffered bytes
};

class ReceiveListingTest : public ReceiveRecoveryTest, public ::testing::WithParamInterface<ListingFailure> {};

// The next WdfCollectionAdd fails: listing a delivered buffer among the
// buffered ones, listing it back among the free ones after the held read
// took it all, or (when a read takes buffered bytes) listing the emptied
// buffer among the free ones. Then a sleep, and the whole pool is there.
TEST_P(ReceiveListingTest, AFailedListingLosesNoByteAndNoBuffer)
{
    const ListingFailure &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(0, 0, 0)));
    if (c.readThem) {
        ASSERT_NO_FATAL_FAILURE(Receive(30));
        FailNth("WdfCollectionAdd", 1);
        PendingRead read(port_, 30);
        EXPECT_THAT(read.Wait(), Replied(STATUS_SUCCESS, 30));
        ExpectNextBytes(read.bytes());
    } else if (c.readHeld) {
        PendingRead read(port_, 30);
        FailNth("WdfCollectionAdd", 1);
        ASSERT_NO_FATAL_FAILURE(Receive(30));
        EXPECT_THAT(read.Wait(), Replied(STATUS_SUCCESS, 30));
        ExpectNextBytes(read.bytes());
    } else {
        FailNth("WdfCollectionAdd", 1);
        ASSERT_NO_FATAL_FAILURE(Receive(30));
        PendingRead read(port_, 30);
        EXPECT_THAT(read.Wait(), Replied(STATUS_SUCCESS, 30));
        ExpectNextBytes(read.bytes());
    }
    EXPECT_EQ(verifier::InjectedFaults().size(), 1u);
    verifier::ClearFaultPlans();

    ASSERT_NT(STATUS_SUCCESS, pnp_->SetSystemPowerState(PowerSystemSleeping3));
    ASSERT_NT(STATUS_SUCCESS, pnp_->SetSystemPowerState(PowerSystemWorking));
    ASSERT_NO_FATAL_FAILURE(ExpectTheWholePoolAndNothingLost());
}

const ListingFailure kListingFailures[] = {
    {"DeliveredBufferBuffered", false, false},
    {"DeliveredBufferIntoTheHeldRead", true, false},
    {"BufferedBytesTakenByARead", false, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveListingTest, ::testing::ValuesIn(kListingFailures),
                         [](const ::testing::TestParamInfo<ListingFailure> &info) { return info.param.name; });

// A transfer error asks for a read-pipe reset; its work item cannot be
// created. The pump does not wait for a reset that will never run: the next
// bytes arrive, and a later error resets the pipe as usual.
TEST_F(ReceiveRecoveryTest, AReadPipeResetThatCannotBeQueuedLeavesThePumpReceiving)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        if (round == 0) FailNth("WdfWorkItemCreate", 1);
        usb::EndpointFaults faults;
        faults.failNext = 1;
        faults.failStatus = USBD_STATUS_XACT_ERROR;
        model_->SetFaults(kBulkIn, faults);
        ASSERT_NO_FATAL_FAILURE(DeviceSends(NextBytes(100)));
        ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(0, 0, 0)));
        PendingRead read(port_, 100);
        ASSERT_NO_FATAL_FAILURE(Fence());
        ASSERT_THAT(read.Wait(), Replied(STATUS_SUCCESS, 100));
        ExpectNextBytes(read.bytes());
        EXPECT_EQ(model_->Faults(kBulkIn).failNext, 0u);
        ASSERT_NO_FATAL_FAILURE(SetTimeouts(ReadTimeouts(kForever, 0, 0)));
        PendingRead fence(port_, 10);
        ASSERT_THAT(fence.Wait(), Replied(STATUS_SUCCESS, 1));
        if (round == 0) {
            EXPECT_EQ(verifier::InjectedFaults().size(), 1u);
            verifier::ClearFaultPlans();
        }
    }
}

} // namespace
} // namespace vorn::test
