// The focused port fixture: the high-speed port build linked into the test
// program and loaded as a built-in driver, so a test can reach the port's
// device context and call the routines the data path calls (event reports,
// for one) on the real, opened port.
#pragma once

#include "diag.h"
#include "support/port_fixture.hpp"

namespace vorn::test {

class FocusedPortTest : public PortFixture {
protected:
    const PortBuild &Build() const override { return kHspt; }
    void BeforeAttach() override { loader_->RegisterBuiltin(kHspt.service, DriverEntry); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PortFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }

    PDIAG_DEVICE_CONTEXT Context() const
    {
        return DiagGetDeviceContext(WdfWdmDeviceGetWdfDeviceHandle(port_.fileObject()->DeviceObject));
    }
};

} // namespace vorn::test
