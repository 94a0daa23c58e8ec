// Several threads submit and cancel transfers on a device while it is
// unplugged under them. Every transfer ends exactly once with a status that
// says why: done, cancelled or the device gone; none is lost.
#include <gmock/gmock.h>

#include <atomic>

#include "support/wire_fixture.hpp"
#include "wdm/security.hpp"
#include "wdm/driver_objects.hpp"
#include "wdm/io_manager.hpp"

namespace vorn::test {
namespace {

using ::testing::AnyOf;

class WireStressTest : public WireTest, public ::testing::WithParamInterface<usb::WireMode> {};

TEST_P(WireStressTest, SubmitAndCancelWhileTheDeviceIsUnplugged)
{
    Start(GetParam());
    // An open handle keeps the PDO until the threads are done: its removal
    // waits for the last close, as a function driver's would.
    io::Handle handle;
    io::OpenParams params;
    params.caller = security::Identity::System;
    ASSERT_NT_SUCCESS(io::Open(DeviceName(pdo_), params, &handle));

    constexpr int kThreads = 3;
    constexpr int kBeforeUnplug = 30, kAfterUnplug = 10;
    std::atomic<int> ready{0};
    std::atomic<bool> unplugged{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([&, n] {
            // Counts the thread ready once it has run a while, or when it
            // leaves early on a failure, so that the unplug never waits forever.
            struct Ready {
                std::atomic<int> &count;
                bool counted = false;
                void Mark()
                {
                    if (!counted) count.fetch_add(1);
                    counted = true;
                }
                ~Ready() { Mark(); }
            } readiness{ready};
            // Stays pending on a pipe with nothing to send until the device goes.
            UrbRequest held(pdo_);
            held.Bulk(Pipe(0x81), 512);
            EXPECT_NT(STATUS_PENDING, held.Send());
            UrbRequest nak(pdo_), flow(pdo_);
            for (int i = 0, after = 0; after < kAfterUnplug; ++i) {
                bool gone = unplugged.load();
                // A transfer the device never answers, cancelled at once or
                // after a transfer that moves data.
                nak.Bulk(Pipe(0x81), 64);
                NTSTATUS sent = nak.Send();
                if ((i + n) % 2) {
                    flow.BulkOut(Pipe(0x02), std::vector<UCHAR>(1024 + 512 * n));
                    EXPECT_THAT(flow.Call(), AnyOf(NtStatusIs(STATUS_SUCCESS), NtStatusIs(STATUS_NO_SUCH_DEVICE)));
                }
                nak.Cancel();
                ASSERT_TRUE(nak.Wait());
                if (nak.status() == STATUS_CANCELLED) {
                    EXPECT_USBD(USBD_STATUS_CANCELED, nak.usbd());
                } else {
                    EXPECT_NT(STATUS_NO_SUCH_DEVICE, nak.status());
                    EXPECT_USBD(USBD_STATUS_DEVICE_GONE, nak.usbd());
                }
                if (gone) {
                    // Refused on the caller's thread, before anything is queued.
                    EXPECT_NT(STATUS_NO_SUCH_DEVICE, sent);
                    ++after;
                }
                if (i == kBeforeUnplug) readiness.Mark();
            }
            ASSERT_TRUE(held.Wait());
            EXPECT_NT(STATUS_NO_SUCH_DEVICE, held.status());
            EXPECT_USBD(USBD_STATUS_DEVICE_GONE, held.usbd());
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    EXPECT_NT_SUCCESS(host_->Detach(port_));
    unplugged = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(host_->DevicePdo(port_), nullptr);
    handle.Close();
    pnp_->WaitIdle();
}

INSTANTIATE_TEST_SUITE_P(Modes, WireStressTest, ::testing::Values(usb::WireMode::Unpaced, usb::WireMode::Paced),
                         [](const auto &info) { return info.param == usb::WireMode::Paced ? "Paced" : "Unpaced"; });

} // namespace
} // namespace vorn::test
