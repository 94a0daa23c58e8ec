// A failed open takes back everything it did: no receive buffer is left, the
// port is not left open, Plug and Play may stop and remove the device again,
// and the next open works.
#include "support/port_fixture.hpp"
#include "wdm/verifier.hpp"

namespace vorn::test {
namespace {

class FailedOpenTest : public PortTest {
protected:
    void TearDown() override
    {
        verifier::ClearFaultPlans();
        PortTest::TearDown();
    }
};

TEST_P(FailedOpenTest, EachFailingStepLeavesTheDeviceAsBeforeAndTheNextOpenWorks)
{
    struct Case {
        const char *point;
        uint64_t nth;
        NTSTATUS status;
    };
    const Case cases[] = {
        // First, while the pump's requests have never been formatted (the
        // framework formats a request for USB once, so only then can the
        // format fail): the pump's first transfer, with the pump started.
        {"WdfUsbTargetPipeFormatRequestForRead", 1, STATUS_INSUFFICIENT_RESOURCES},
        {"WdfMemoryCreate", 1, STATUS_INSUFFICIENT_RESOURCES},  // the first receive buffer
        {"WdfMemoryCreate", 57, STATUS_INSUFFICIENT_RESOURCES}, // one in the middle of the pool
        {"WdfCollectionAdd", 3, STATUS_UNSUCCESSFUL},           // a buffer that cannot join the pool
        {"WdfUsbTargetPipeResetSynchronously", 1, STATUS_INSUFFICIENT_RESOURCES}, // after the port is marked open
        {"WdfUsbTargetPipeResetSynchronously", 2, STATUS_INSUFFICIENT_RESOURCES}, // the read pipe's reset
        {"WdfIoTargetStart", 1, STATUS_INSUFFICIENT_RESOURCES}, // the write pipe's target
        {"WdfIoTargetStart", 2, STATUS_INSUFFICIENT_RESOURCES}, // the read pipe's target, as the pump starts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.point << " #" << c.nth);
        verifier::FaultPlan plan;
        plan.point = c.point;
        plan.mode = verifier::FaultMode::NthCall;
        plan.n = c.nth;
        verifier::AddFaultPlan(plan);
        io::Handle h;
        EXPECT_NT(c.status, Open(&h));
        verifier::ClearFaultPlans();

        // Not left open: the device may be stopped (and started again).
        pnp::Veto veto;
        EXPECT_NT_SUCCESS(pnp_->StopAndRestart(InstancePath(), &veto));

        ASSERT_NO_FATAL_FAILURE(OpenPort());
        SERIAL_COMMPROP p = Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES);
        EXPECT_EQ(p.CurrentRxQueue, (Build().service == std::string("VORNhspt") ? 200u : 140u) * 6656u);
        ASSERT_NT_SUCCESS(port_.Close());
        platform().workers().Drain();
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, FailedOpenTest, ::testing::Values(kHspt, kDiag), BuildName);

} // namespace
} // namespace vorn::test
