// The behaviours a simulated phone binds to a function's bulk endpoints.
//
//   echo         every OUT packet comes back as an IN packet of the same
//                length, zero-length packets included, in order. Up to
//                64 KiB wait to be read; beyond that OUT packets are Nak'ed
//                (the device's buffer is full), as a real loopback does.
//   modem        an AT command responder. Lines end in CR (LF is ignored);
//                commands are case-insensitive: AT, ATZ (echo back on),
//                ATE0 / ATE1 (command echo off / on; on at start), ATI
//                (model), AT+GMI (manufacturer), AT+GMM (model), AT+GSN
//                (serial number); any other AT command answers ERROR and a
//                line not starting with AT is ignored. Responses are framed
//                as a modem in verbose mode frames them: "\r\nOK\r\n",
//                "\r\n<text>\r\n\r\nOK\r\n". Echoed characters go out as they
//                arrive; each response is one message.
//   source       the IN endpoint sends the stream below in full packets,
//                without end; OUT packets are taken and counted.
//   sink         OUT packets are checked against the stream; the IN
//                endpoint has nothing to send.
//   source-sink  both.
//   scripted     a test decides: it reads what the host wrote as messages
//                and queues what the device sends, stalls or refuses.
//
// The stream: 8-byte words, word k = its sequence number k (32 bits, low
// byte first) followed by the high 32 bits of a 64-bit mix of (seed, k). A
// reader that loses or repeats data finds the wrong sequence number at once.
//
// Messages a function sends (modem responses, scripted messages) go out in
// packets of the maximum size; one whose length is a whole number of packets
// is followed by a zero-length packet, so that a host transfer ends with it.
//
// Threads: Out/In/Reset are host side (device_model.hpp); everything else
// may be called from any thread. Each function's state is under its own
// lock, a leaf; Wake() is rung with it released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usbhost/device_model.hpp"

namespace vorn::usb {

// Byte `offset` of the stream of `seed`; fills `out` from `offset` on.
UCHAR StreamByte(uint64_t seed, uint64_t offset);
void FillStream(uint64_t seed, uint64_t offset, std::span<UCHAR> out);

// Messages waiting to go out on an IN endpoint, cut into packets.
class PacketQueue {
public:
    // `zeroLengthPacket`: follow a message that fills whole packets (or is
    // empty) with a zero-length packet.
    void Push(std::vector<UCHAR> message, bool zeroLengthPacket);
    // The next packet of at most `max` bytes; false when nothing waits.
    bool Next(std::span<UCHAR> packet, size_t *length);
    size_t bytes() const { return bytes_; }
    bool empty() const { return messages_.empty(); }
    void Clear();

private:
    struct Message {
        std::vector<UCHAR> data;
        size_t offset = 0;
        bool zlp = false;
    };
    std::deque<Message> messages_;
    size_t bytes_ = 0;
};

class EchoFunction final : public Function {
public:
    static constexpr size_t kBufferLimit = 64 * 1024;
    const char *Kind() const override { return "echo"; }
    Handshake Out(UCHAR ep, std::span<const UCHAR> packet) override;
    Handshake In(UCHAR ep, std::span<UCHAR> packet, size_t *length) override;
    void Reset() override;
    uint64_t bytesEchoed() const { return echoed_.load(); }

private:
    // Copies `n` bytes between the ring and `data`, from or to `at` (wrapping).
    void ToRing(size_t at, const UCHAR *data, size_t n);
    void FromRing(size_t at, UCHAR *data, size_t n) const;

    // The bytes waiting to go back, in a ring of kBufferLimit bytes (so no
    // packet costs an allocation), and the length of each packet still owed
    // (an echoed packet keeps its boundary, a zero-length one included).
    std::mutex lock_;
    std::vector<UCHAR> ring_ = std::vector<UCHAR>(kBufferLimit); // lock_
    size_t head_ = 0;                                           // lock_: first byte owed
    size_t buffered_ = 0;                                       // lock_
    std::deque<size_t> lengths_;                                // lock_
    std::atomic<uint64_t> echoed_{0};
};

class ModemFunction final : public Function {
public:
    struct Identity {
        std::string manufacturer = "Vorn";
        std::string model = "Vorn Simulated Modem";
        std::string serial = "000000000000000";
    };
    explicit ModemFunction(Identity identity) : identity_(std::move(identity)) {}
    const char *Kind() const override { return "modem"; }
    Handshake Out(UCHAR ep, std::span<const UCHAR> packet) override;
    Handshake In(UCHAR ep, std::span<UCHAR> packet, size_t *length) override;
    void Reset() override;
    // Commands answered so far (any thread).
    uint64_t commands() const { return commands_.load(); }
    bool echo() const;

private:
    void Respond(const std::string &text); // lock_
    void Execute(std::string line);        // lock_

    Identity identity_;
    mutable std::mutex lock_;
    PacketQueue out_;      // lock_: what goes to the host
    std::string line_;     // lock_: the command being typed
    bool echo_ = true;     // lock_
    std::atomic<uint64_t> commands_{0};
};

class StreamFunction final : public Function {
public:
    enum class Role { Source, Sink, Both };
    StreamFunction(Role role, uint64_t seed) : role_(role), seed_(seed) {}
    const char *Kind() const override;
    Handshake Out(UCHAR ep, std::span<const UCHAR> packet) override;
    Handshake In(UCHAR ep, std::span<UCHAR> packet, size_t *length) override;
    void Reset() override {}

    struct Counters {
        uint64_t sent = 0;       // source: bytes sent
        uint64_t received = 0;   // bytes taken on OUT
        uint64_t mismatches = 0; // sink: bytes that differ from the stream
        std::optional<uint64_t> firstMismatch; // sink: stream offset of the first
    };
    Counters counters() const;
    uint64_t seed() const { return seed_; }

private:
    Role role_;
    uint64_t seed_;
    mutable std::mutex lock_;
    Counters counters_; // lock_
};

class ScriptedFunction final : public Function {
public:
    const char *Kind() const override { return "scripted"; }
    Handshake Out(UCHAR ep, std::span<const UCHAR> packet) override;
    Handshake In(UCHAR ep, std::span<UCHAR> packet, size_t *length) override;
    void Reset() override;

    // ---- what the host wrote (any thread)
    // A message ends at a short packet, a zero-length packet, or when it
    // reaches the receive buffer size (default 4096).
    void SetReceiveBufferSize(size_t bytes);
    size_t MessageCount() const;
    std::optional<std::vector<UCHAR>> TakeMessage();
    // Waits (real time) for a message; none at the time-out.
    std::optional<std::vector<UCHAR>> WaitMessage(std::chrono::milliseconds timeout);
    // Bytes of the message still open (no end seen yet).
    std::vector<UCHAR> OpenMessage() const;
    // Nak every OUT packet while set (the device is busy).
    void RefuseOut(bool refuse);

    // ---- what the device sends (any thread)
    // Queues a message; with `zeroLengthPacket` one that fills whole
    // packets is followed by a zero-length packet.
    void Send(std::vector<UCHAR> data, bool zeroLengthPacket = true);
    void Send(const std::string &text, bool zeroLengthPacket = true);
    size_t QueuedBytes() const;
    // The next packet asked for on the IN (or OUT) endpoint is answered with
    // STALL, which halts the endpoint on the device.
    void StallNextIn();
    void StallNextOut();

private:
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    size_t bufferSize_ = 4096;                // lock_
    std::deque<std::vector<UCHAR>> messages_; // lock_
    std::vector<UCHAR> open_;                 // lock_
    bool refuseOut_ = false;                  // lock_
    bool stallIn_ = false, stallOut_ = false; // lock_
    PacketQueue out_;                         // lock_
};

} // namespace vorn::usb
