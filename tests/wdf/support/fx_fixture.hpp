// The framework-height fixture: a platform with a manual clock, a WDM
// device standing for the physical device (its handlers decide what the
// device's default I/O target does with requests), and the probe driver
// loaded on top of it. Devices are added, started, powered and removed
// through the framework's PnP entry points.
#pragma once

#include <wdf.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/platform_fixture.hpp"
#include "support/probe_driver.hpp"
#include "support/wdm_test_driver.hpp"
#include "wdm/io_manager.hpp"

namespace vorn::test {

class FxTest : public PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new physical device (a WDM device of the "bus" below) with an
    // instance path and hardware and software keys in the registry.
    PDEVICE_OBJECT NewPdo();
    PDEVICE_OBJECT pdo() const { return pdo_; }
    TestDeviceExtension *pdoExt() const { return TestExt(pdo_); }
    std::string HardwareKey() const { return hardwareKey_; }
    std::string SoftwareKey() const { return softwareKey_; }

    // Adds a probe device with these options on `pdo` (the fixture's by
    // default): the framework's AddDevice, then the device's start unless
    // `start` is false. Returns the add (or start) status.
    NTSTATUS AddProbe(ProbeDeviceOptions options, WDFDEVICE *device, bool start = true,
                      PDEVICE_OBJECT onPdo = nullptr);
    NTSTATUS Start(WDFDEVICE device);
    NTSTATUS PowerDown(WDFDEVICE device, POWER_ACTION action = PowerActionSleep,
                       WDF_POWER_DEVICE_STATE target = WdfPowerDeviceD3);
    NTSTATUS PowerUp(WDFDEVICE device, POWER_ACTION action = PowerActionSleep);
    void Remove(WDFDEVICE device, bool surprise = false);

    io::Handle Open(const std::string &name, bool overlapped = true);

    PDRIVER_OBJECT probeDriver_ = nullptr;
    std::unique_ptr<TestDriver> bus_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::string hardwareKey_, softwareKey_;
    std::vector<WDFDEVICE> devices_;
    int pdoCount_ = 0;
};

// Waits (real time, bounded) until `predicate` holds; false on time-out.
bool WaitFor(const std::function<bool()> &predicate, int milliseconds = 5000);

// Send options with these flags and, unless 0, this time-out.
inline WDF_REQUEST_SEND_OPTIONS Options(ULONG flags, LONGLONG timeout = 0)
{
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, flags);
    if (timeout != 0) WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, timeout);
    return options;
}

// Makes a completed request ready to be sent again.
inline void Reuse(WDFREQUEST request)
{
    WDF_REQUEST_REUSE_PARAMS params;
    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    EXPECT_NT_SUCCESS(WdfRequestReuse(request, &params));
}

} // namespace vorn::test
