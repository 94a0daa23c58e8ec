// The framework-height fixture's base: a platform with an in-memory registry
// (or a registry file) and a manual clock, booted for each test and shut down after it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/status_matchers.hpp"
#include "wdm/clock.hpp"
#include "wdm/platform.hpp"

namespace vorn::test {

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    ManualClock &clock() { return *clock_; }
    Platform &platform() { return *platform_; }

    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<Platform> platform_;
    // A registry file the platform keeps its hives in (set before SetUp);
    // none: an in-memory registry.
    std::optional<std::string> registryFile_;
};

} // namespace vorn::test
