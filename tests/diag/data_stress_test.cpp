// The data path under real concurrency, on each build's echo phone and a
// controller with two completion threads (the pump's two transfers may
// complete at once, in either order): one thread writes a numbered byte
// stream, one reads it back with reads of random sizes and time-outs
// (cancelling some of its own), one purges with random bits, and one moves
// the manual clock so that the read timers fire amid deliveries. Afterwards the bytes read must be the stream
// in order: nothing repeated or reordered, and nothing missing except what a
// purge took (RXCLEAR the buffered bytes, TXABORT the rest of the write in
// flight and the writes refused while it had the queue purged), each such
// purge leaving at most one gap. Run under
// ThreadSanitizer in the tsan build.
#include <atomic>
#include <random>
#include <thread>
#include <variant>

#include "data_path_fixture.hpp"

namespace vorn::test {
namespace {

// Byte `position` of the stress stream: a mix of the position, never the
// fence byte, so a window of a few bytes tells where in the stream it is.
UCHAR StressByte(uint64_t position)
{
    uint64_t z = position + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<UCHAR>(z % 251);
}

std::vector<UCHAR> StressBytes(uint64_t from, size_t n)
{
    std::vector<UCHAR> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = StressByte(from + i);
    return out;
}

// What one read gave the reader: bytes, or a count of bytes it took without
// showing them (a cancelled read of a buffered-I/O device).
using Segment = std::variant<std::vector<UCHAR>, ULONG>;

struct CheckResult {
    uint64_t end = 0;       // the stream position after the last byte read
    uint64_t gaps = 0;      // places where bytes were missing
    uint64_t missing = 0;   // bytes missing in them
    std::string error;      // a byte that is not a later position of the stream
};

// Follows the segments along the stream of `total` positions. A byte that is
// not the next one starts a gap: the window of bytes from it must appear
// later in the stream (never earlier), and the first such place is taken.
CheckResult Check(const std::vector<Segment> &segments, uint64_t total)
{
    constexpr size_t kWindow = 8;
    CheckResult r;
    for (const Segment &segment : segments) {
        if (const ULONG *taken = std::get_if<ULONG>(&segment)) {
            r.end += *taken;
            continue;
        }
        const std::vector<UCHAR> &bytes = std::get<std::vector<UCHAR>>(segment);
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (r.end < total && bytes[i] == StressByte(r.end)) {
                ++r.end;
                continue;
            }
            const size_t window = std::min(kWindow, bytes.size() - i);
            uint64_t found = 0;
            for (uint64_t p = r.end + 1; p + window <= total && found == 0; ++p) {
                bool match = true;
                for (size_t k = 0; k < window && match; ++k) match = bytes[i + k] == StressByte(p + k);
                if (match) found = p;
            }
            if (found == 0) {
                r.error = "byte " + std::to_string(int(bytes[i])) + " read after stream position " +
                          std::to_string(r.end) + " is no later position of the stream";
                return r;
            }
            ++r.gaps;
            r.missing += found - r.end;
            r.end = found + 1;
        }
    }
    return r;
}

// Both builds, on a controller with two completion threads: the pump's two
// bulk IN transfers may complete at once and in either order.
class DataStressTest : public DataPathFixture, public ::testing::WithParamInterface<PortBuild> {
protected:
    const PortBuild &Build() const override { return GetParam(); }
    usb::HostOptions HostOptions() const override
    {
        usb::HostOptions options;
        options.completionThreads = 2;
        return options;
    }
};

TEST_P(DataStressTest, TheStreamReadBackIsInOrderWithGapsOnlyWherePurgesTookBytes)
{
    constexpr int kWrites = 1000;
    constexpr int kPurges = 80;
    constexpr ULONG kMaxWrite = 1500;
    constexpr ULONG kMaxRead = 2000;
    constexpr int kMaxReads = 1'000'000;      // a bound, far above what the stream needs
    constexpr int64_t kMaxTicks = 50'000'000; // likewise for the clock thread
    constexpr ULONG kTail = 600;

    std::atomic<int> writesDone{0};
    std::atomic<bool> draining{false}, drainingSeen{false}, stop{false};
    std::atomic<uint64_t> gapBudget{0};
    int refusedWrites = 0;

    // Writes: each the next stretch of the stream; one that TXABORT cancels
    // still uses up its positions.
    uint64_t written = 0;
    std::thread writer([&] {
        std::mt19937 random(11);
        for (int i = 0; i < kWrites; ++i) {
            const ULONG length = 1 + random() % kMaxWrite;
            PendingWrite write(port_, StressBytes(written, length));
            Reply r = write.Wait();
            if (r.status == STATUS_SUCCESS) {
                EXPECT_EQ(r.information, length) << "write " << i;
            } else if (r.status == STATUS_CANCELLED) {
                EXPECT_LE(r.information, length) << "write " << i;
            } else if (r.status == STATUS_INVALID_DEVICE_STATE) {
                // Arrived while a TXABORT had the write queue purged: the
                // queue refuses requests until the purge starts it again.
                EXPECT_EQ(r.information, 0u) << "write " << i;
                ++refusedWrites;
            } else {
                ADD_FAILURE() << "write " << i << " ended with " << StatusText(r.status);
            }
            written += length;
            ++writesDone;
            writesDone.notify_all();
        }
    });

    // Purges, spread over the writes.
    std::thread purger([&] {
        std::mt19937 random(23);
        const ULONG masks[] = {SERIAL_PURGE_RXCLEAR,
                               SERIAL_PURGE_RXABORT,
                               SERIAL_PURGE_TXABORT,
                               SERIAL_PURGE_TXCLEAR,
                               SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR,
                               SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR,
                               0xF};
        for (int i = 0; i < kPurges; ++i) {
            const int after = (i + 1) * kWrites / (kPurges + 1);
            for (int done = writesDone.load(); done < after; done = writesDone.load()) writesDone.wait(done);
            ULONG mask = masks[random() % std::size(masks)];
            // Counted before the purge: a gap may show before this thread
            // sees the reply.
            gapBudget += ((mask & SERIAL_PURGE_RXCLEAR) != 0 ? 1 : 0) + ((mask & SERIAL_PURGE_TXABORT) != 0 ? 1 : 0);
            EXPECT_THAT(Control(port_, IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0), Replied(STATUS_SUCCESS, 0));
        }
    });

    // Reads: random sizes and time-outs, some cancelled by the reader
    // itself; once draining, without cancels, until the fence byte.
    std::vector<Segment> segments;
    int reads = 0;
    std::thread reader([&] {
        std::mt19937 random(37);
        const SERIAL_TIMEOUTS modes[] = {
            ReadTimeouts(kForever, 0, 0),         // what is there, at once
            ReadTimeouts(kForever, kForever, 10), // the first byte, within 10 ms
            ReadTimeouts(5, 0, 0),                // until 5 ms pass without a byte
            ReadTimeouts(0, 1, 20),               // until 1 ms a byte plus 20 ms
            ReadTimeouts(kForever, 1, 10),        // what is there, else the total
        };
        for (; reads < kMaxReads; ++reads) {
            const bool drain = draining.load();
            if (drain && !drainingSeen.exchange(true)) drainingSeen.notify_all();
            SERIAL_TIMEOUTS t = drain ? modes[1] : modes[random() % std::size(modes)];
            EXPECT_THAT(Control(port_, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0), Replied(STATUS_SUCCESS, 0));
            PendingRead read(port_, 1 + random() % kMaxRead);
            if (!drain && random() % 8 == 0) (void)port_.CancelIoEx(&read.overlapped());
            Reply r = read.Wait();
            if (r.status == STATUS_CANCELLED) {
                if (r.information != 0) segments.emplace_back(ULONG(r.information));
                continue;
            }
            if (r.status == STATUS_INVALID_DEVICE_STATE && !drain) {
                // Arrived while an RXABORT had the read queue purged.
                EXPECT_EQ(r.information, 0u) << "read " << reads;
                continue;
            }
            if (r.status != STATUS_SUCCESS && r.status != STATUS_TIMEOUT) {
                ADD_FAILURE() << "read " << reads << " ended with " << StatusText(r.status);
                continue;
            }
            std::vector<UCHAR> bytes = read.bytes();
            auto fence = std::find(bytes.begin(), bytes.end(), kFence);
            const bool last = fence != bytes.end();
            bytes.erase(fence, bytes.end());
            if (!bytes.empty()) segments.emplace_back(std::move(bytes));
            if (last) break;
        }
        drainingSeen = true; // also when the bound ended the loop
        drainingSeen.notify_all();
    });

    // The clock, so that read timers fire.
    std::thread ticker([&] {
        for (int64_t i = 0; i < kMaxTicks && !stop.load(); ++i) {
            clock().AdvanceMs(1);
            Settle();
            std::this_thread::yield();
        }
    });

    writer.join();
    purger.join();
    // No purge from here on: the tail arrives whole, then the fence.
    draining = true;
    drainingSeen.wait(false);
    PendingWrite tail(port_, StressBytes(written, kTail));
    EXPECT_THAT(tail.Wait(), Replied(STATUS_SUCCESS, kTail));
    written += kTail;
    PendingWrite fence(port_, std::vector<UCHAR>{kFence});
    EXPECT_THAT(fence.Wait(), Replied(STATUS_SUCCESS, 1));
    reader.join();
    stop = true;
    ticker.join();

    ASSERT_LT(reads, kMaxReads) << "the fence byte never came";
    CheckResult r = Check(segments, written);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.end, written) << "the tail, read after the last purge, must end the stream";
    EXPECT_LE(r.gaps, gapBudget.load());
    RecordProperty("reads", reads);
    RecordProperty("gaps", int(r.gaps));
    RecordProperty("missing", int(r.missing));
    RecordProperty("refusedWrites", refusedWrites);
}

INSTANTIATE_TEST_SUITE_P(Builds, DataStressTest, ::testing::Values(kDiag, kHsptEcho), BuildName);

} // namespace
} // namespace vorn::test
