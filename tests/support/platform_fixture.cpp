#include "support/platform_fixture.hpp"

namespace vorn::test {

void PlatformTest::SetUp()
{
    clock_ = std::make_shared<ManualClock>();
    PlatformOptions options;
    options.clock = clock_;
    options.registryFile = registryFile_;
    platform_ = std::make_unique<Platform>(options);
}

void PlatformTest::TearDown() { platform_.reset(); }

} // namespace vorn::test
