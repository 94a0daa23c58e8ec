// Held requests under real concurrency: an application that keeps one event
// wait held and cancels some of them, two data-path threads reporting
// events (as two bulk IN completions do), a thread changing the mask, and
// power cycles suspending and resuming the held wait, all at once. Every
// wait must end exactly once (the verifier stops the system on a second
// completion) with one of the statuses the protocol gives, and none may be
// left behind. Run under ThreadSanitizer in the tsan build.
#include <atomic>
#include <random>
#include <thread>

#include "support/focused_fixture.hpp"

namespace vorn::test {
namespace {

using HeldRequestStressTest = FocusedPortTest;

TEST_F(HeldRequestStressTest, EveryWaitEndsExactlyOnceWhileEventsCancelsMasksAndPowerCyclesRace)
{
    constexpr int kWaits = 1500;
    constexpr int kPowerCycles = 15;
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    PDIAG_DEVICE_CONTEXT context = Context();

    std::atomic<bool> done{false};
    std::atomic<int> succeeded{0}, cancelled{0}, other{0};

    std::thread application([&] {
        std::mt19937 random(7);
        for (int i = 0; i < kWaits; ++i) {
            ULONG events = 0;
            io::Overlapped ov;
            (void)port_.DeviceIoControl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, nullptr, &ov);
            if (random() % 3 == 0) (void)port_.CancelIoEx(&ov);
            NTSTATUS s = ov.Wait(kRequestWait);
            if (s == STATUS_TIMEOUT) {
                ADD_FAILURE() << "wait " << i << " never ended";
                std::abort();
            }
            if (s == STATUS_SUCCESS) {
                ++succeeded;
            } else if (s == STATUS_CANCELLED) {
                ++cancelled;
            } else {
                ++other;
                ADD_FAILURE() << "wait " << i << " ended with " << StatusText(s);
            }
        }
        done = true;
    });
    auto reporter = [&](ULONG events) {
        while (!done) {
            CompleteWaitOnMask(context, events);
            std::this_thread::yield();
        }
    };
    std::thread rx1(reporter, ULONG(SERIAL_EV_RXCHAR));
    std::thread rx2(reporter, ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_RX80FULL));
    std::thread masks([&] {
        io::Handle &h = port_;
        for (ULONG i = 0; !done; ++i) {
            ULONG mask = (i % 2) != 0 ? ULONG(SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG) : ULONG(SERIAL_EV_RXCHAR);
            EXPECT_NT_SUCCESS(Control(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0).status);
        }
    });
    std::thread power([&] {
        for (int i = 0; i < kPowerCycles && !done; ++i) {
            EXPECT_NT_SUCCESS(pnp_->SetSystemPowerState(i % 2 == 0 ? PowerSystemSleeping3 : PowerSystemHibernate));
            EXPECT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));
        }
    });

    application.join();
    rx1.join();
    rx2.join();
    masks.join();
    power.join();

    EXPECT_EQ(succeeded + cancelled + other, kWaits);
    EXPECT_EQ(other, 0);
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(succeeded, 0);
    // The slot is usable afterwards: a last wait ends at once on a
    // remembered event or is held until a new mask ends it.
    ULONG events = 0;
    io::Overlapped last;
    (void)port_.DeviceIoControl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, nullptr, &last);
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    EXPECT_NT_SUCCESS(last.Wait(kRequestWait));
    EXPECT_EQ(context->CurrentWaitOnMaskRequest, nullptr);
}

} // namespace
} // namespace vorn::test
