// The data-path tests' helpers: reads, writes and event waits left in
// flight, a byte stream whose every byte tells its position, and a fixture
// that opens the port and makes the phone send bytes, then waits until the
// receive pump has delivered them.
//
// How the phone sends: the high-speed test phone's function is scripted, so
// the test queues what it sends; the diagnostic test phone echoes, so the
// test writes the bytes through the port and the echo brings them back.
// Either way a short message is one bulk IN transfer, and the pump reports
// SERIAL_EV_RXCHAR only after it has delivered that transfer's bytes: a wait
// on that event is the point where they are in the held read or buffered.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/port_fixture.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/timer_service.hpp"

namespace vorn::test {

// The test phones' bulk endpoints take 512-byte packets (high speed), and
// the pump's receive buffers hold 6656 bytes.
inline constexpr ULONG kPacket = 512;
inline constexpr ULONG kReadSize = 6656;
inline constexpr ULONG kForever = 0xFFFFFFFF; // MAXULONG in the serial time-outs

// Byte `position` of the test stream: its position modulo 251, so a byte
// lost, repeated or reordered shows at once.
inline UCHAR StreamByte(uint64_t position) { return static_cast<UCHAR>(position % 251); }
inline std::vector<UCHAR> Stream(uint64_t from, size_t length)
{
    std::vector<UCHAR> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = StreamByte(from + i);
    return out;
}

// Waits for an overlapped request to end; a request that never ends aborts
// the test (it still owns its buffers). A request may itself end with
// STATUS_TIMEOUT, so Done() tells it from the real-time limit.
inline Reply Finish(const io::Overlapped &ov)
{
    Reply r;
    r.status = ov.Wait(kRequestWait);
    if (!ov.Done()) {
        ADD_FAILURE() << "a request did not end";
        std::abort();
    }
    r.information = ov.Information();
    return r;
}

// One read in flight, with its own buffer.
class PendingRead {
public:
    PendingRead(io::Handle &h, ULONG length) : buffer_(length, 0xEE)
    {
        (void)h.Read(buffer_.data(), length, nullptr, &ov_);
    }
    bool Done() const { return ov_.Done(); }
    Reply Wait() { return Finish(ov_); }
    // The bytes the read returned (after Wait).
    std::vector<UCHAR> bytes() const
    {
        return std::vector<UCHAR>(buffer_.begin(), buffer_.begin() + static_cast<long>(ov_.Information()));
    }
    io::Overlapped &overlapped() { return ov_; }

private:
    std::vector<UCHAR> buffer_;
    io::Overlapped ov_;
};

// One write in flight, with its own copy of the bytes.
class PendingWrite {
public:
    PendingWrite(io::Handle &h, std::vector<UCHAR> data) : data_(std::move(data))
    {
        (void)h.Write(data_.data(), ULONG(data_.size()), nullptr, &ov_);
    }
    bool Done() const { return ov_.Done(); }
    Reply Wait() { return Finish(ov_); }
    io::Overlapped &overlapped() { return ov_; }

private:
    std::vector<UCHAR> data_;
    io::Overlapped ov_;
};

// One IOCTL_SERIAL_WAIT_ON_MASK in flight.
class EventWait {
public:
    explicit EventWait(io::Handle &h)
    {
        (void)h.DeviceIoControl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events_, sizeof events_, nullptr, &ov_);
    }
    bool Done() const { return ov_.Done(); }
    Reply Wait() { return Finish(ov_); }
    ULONG events() const { return events_; }
    io::Overlapped &overlapped() { return ov_; }

private:
    ULONG events_ = 0xFFFFFFFF;
    io::Overlapped ov_;
};

// One IOCTL_SERIAL_IMMEDIATE_CHAR in flight.
class PendingImmediateChar {
public:
    PendingImmediateChar(io::Handle &h, UCHAR c) : c_(c)
    {
        (void)h.DeviceIoControl(IOCTL_SERIAL_IMMEDIATE_CHAR, &c_, sizeof c_, nullptr, 0, nullptr, &ov_);
    }
    bool Done() const { return ov_.Done(); }
    Reply Wait() { return Finish(ov_); }

private:
    UCHAR c_;
    io::Overlapped ov_;
};

inline SERIAL_TIMEOUTS ReadTimeouts(ULONG interval, ULONG multiplier, ULONG constant)
{
    SERIAL_TIMEOUTS t{};
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    return t;
}
inline SERIAL_TIMEOUTS WriteTimeouts(ULONG multiplier, ULONG constant)
{
    SERIAL_TIMEOUTS t{};
    t.WriteTotalTimeoutMultiplier = multiplier;
    t.WriteTotalTimeoutConstant = constant;
    return t;
}

// The port opened; the phone behind it sends through DeviceSends/Receive.
class DataPathFixture : public PortFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PortFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }

    void TearDown() override
    {
        ClosePortAndWaitForTheDriversClose();
        PortFixture::TearDown();
    }

    // Closes port_ and returns once the driver's close has run. A request
    // whose completion is still unwinding on another thread (the timer
    // thread, the USB completion thread) holds the file object a little
    // longer than the application sees it end; the close then runs on a
    // system worker, and removing the phone meanwhile would race it. The
    // port is exclusive, so a new open succeeds only once that close is
    // over; the probe's own close runs at once (nothing else holds it).
    void ClosePortAndWaitForTheDriversClose()
    {
        if (!port_.valid()) return;
        (void)port_.Close();
        for (int attempt = 0;; ++attempt) {
            Settle();
            platform().workers().Drain();
            io::Handle probe;
            NTSTATUS status = Open(&probe);
            if (NT_SUCCESS(status)) {
                (void)probe.Close();
                return;
            }
            if (status != STATUS_ACCESS_DENIED) return; // the port is gone (the test removed the phone)
            ASSERT_LT(attempt, 1'000'000) << "the driver's close never ran";
            std::this_thread::yield();
        }
    }

    bool Scripted() const { return Function<usb::ScriptedFunction>() != nullptr; }
    usb::ScriptedFunction &Script() const { return *Function<usb::ScriptedFunction>(); }
    ULONG Buffers() const { return Build().service == std::string("VORNhspt") ? 200u : 140u; }

    void SetTimeouts(const SERIAL_TIMEOUTS &t) { ASSERT_THAT(Set(IOCTL_SERIAL_SET_TIMEOUTS, t), Replied(STATUS_SUCCESS, 0)); }
    void SetWaitMask(ULONG mask) { ASSERT_THAT(Set(IOCTL_SERIAL_SET_WAIT_MASK, mask), Replied(STATUS_SUCCESS, 0)); }
    void Purge(ULONG mask) { ASSERT_THAT(Set(IOCTL_SERIAL_PURGE, mask), Replied(STATUS_SUCCESS, 0)); }
    ULONG InQueue() { return Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInInQueue; }

    // Runs every timer due by now on the manual clock.
    void Settle() { platform().timers().Settle(); }
    void AdvanceMs(int64_t ms)
    {
        clock().AdvanceMs(ms);
        Settle();
    }

    // The phone sends `data` (the next bytes of the stream when empty); the
    // echo build's write must end with its full length.
    void DeviceSends(const std::vector<UCHAR> &data)
    {
        if (Scripted()) {
            Script().Send(data, true);
            return;
        }
        PendingWrite w(port_, data);
        ASSERT_THAT(w.Wait(), Replied(STATUS_SUCCESS, data.size()));
    }
    // The phone sends the next `n` stream bytes without waiting for them to
    // be delivered (more than the receive buffers hold stays in the phone):
    // queued on the scripted phone, or written through the port on the echo
    // phone, whose write (`echoed`) ends once the echo has given them all
    // back.
    void DeviceSendsInTheBackground(size_t n, std::optional<PendingWrite> &echoed)
    {
        if (Scripted()) {
            Script().Send(NextBytes(n), true);
        } else {
            echoed.emplace(port_, NextBytes(n));
        }
    }
    // The phone sends the next `n` bytes of the stream (sent_ counts them).
    std::vector<UCHAR> NextBytes(size_t n)
    {
        std::vector<UCHAR> bytes = Stream(sent_, n);
        sent_ += n;
        return bytes;
    }

    // The phone sends the next `n` stream bytes as one short message, and the
    // call returns once the pump has delivered them (into the held read or
    // the receive buffers). The event mask is SERIAL_EV_RXCHAR afterwards.
    void Receive(size_t n)
    {
        ASSERT_LT(n, size_t(kPacket)) << "one short packet, so one transfer";
        // A new mask forgets events remembered from earlier traffic.
        ASSERT_NO_FATAL_FAILURE(SetWaitMask(0));
        ASSERT_NO_FATAL_FAILURE(SetWaitMask(SERIAL_EV_RXCHAR));
        EventWait delivered(port_);
        ASSERT_NO_FATAL_FAILURE(DeviceSends(NextBytes(n)));
        ASSERT_THAT(delivered.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
        ASSERT_EQ(delivered.events(), ULONG(SERIAL_EV_RXCHAR));
    }

    // The phone sends one fence byte (kFence, never a stream byte) and the
    // call returns once the pump has delivered it: the fence is the event
    // character and the only byte that raises SERIAL_EV_RXFLAG. Bulk IN
    // transfers complete in the order the phone sent them, so every transfer
    // the phone sent before the fence has been delivered too. The event mask
    // is SERIAL_EV_RXFLAG afterwards; the fence byte itself is received data.
    static constexpr UCHAR kFence = 0xFF;
    void Fence()
    {
        SERIAL_CHARS chars = Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
        chars.EventChar = kFence;
        ASSERT_THAT(Set(IOCTL_SERIAL_SET_CHARS, chars), Replied(STATUS_SUCCESS, 0));
        ASSERT_NO_FATAL_FAILURE(SetWaitMask(0));
        ASSERT_NO_FATAL_FAILURE(SetWaitMask(SERIAL_EV_RXFLAG));
        EventWait delivered(port_);
        ASSERT_NO_FATAL_FAILURE(DeviceSends({kFence}));
        ASSERT_THAT(delivered.Wait(), Replied(STATUS_SUCCESS, sizeof(ULONG)));
        ASSERT_EQ(delivered.events(), ULONG(SERIAL_EV_RXFLAG));
    }

    // Checks that `bytes` are the next ones of the stream for the reader.
    void ExpectNextBytes(const std::vector<UCHAR> &bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != StreamByte(read_ + i)) {
                ADD_FAILURE() << "byte " << i << " of " << bytes.size() << " is " << int(bytes[i])
                              << ", stream position " << read_ + i << " is " << int(StreamByte(read_ + i));
                break;
            }
        }
        read_ += bytes.size();
    }

    // The bytes a read returned with `status`: a read that ends with an
    // error status (cancelled) reports how many bytes it took, but the I/O
    // manager copies nothing back into a buffered read's buffer then.
    void ExpectReadBytes(NTSTATUS status, const std::vector<UCHAR> &bytes)
    {
        if (NT_ERROR(status)) {
            read_ += bytes.size();
            return;
        }
        ExpectNextBytes(bytes);
    }

    uint64_t sent_ = 0; // stream bytes the phone was given to send
    uint64_t read_ = 0; // stream bytes the reader has checked
};

// The fixture on the high-speed port build, whose test phone is scripted.
class ScriptedPortTest : public DataPathFixture {
protected:
    const PortBuild &Build() const override { return kHspt; }
};

// The fixture on both builds.
class DataPathTest : public DataPathFixture, public ::testing::WithParamInterface<PortBuild> {
protected:
    const PortBuild &Build() const override { return GetParam(); }
};

} // namespace vorn::test
