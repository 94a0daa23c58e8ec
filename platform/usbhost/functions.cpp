/*
 * Implements the device-side Functions behind a simulated phone's bulk endpoints, plus two helpers
 * they share: a seeded byte stream whose byte at any offset can be recomputed, and a PacketQueue
 * that cuts queued messages into wire packets. Each function keeps its state under its own lock
 * and answers the host controller's Out and In packets with Ack, Nak or Stall. Where a refused
 * packet may now succeed, it calls Wake after that lock is released. EchoFunction returns OUT
 * packets unchanged, ModemFunction answers a small AT command set, StreamFunction sources or
 * checks the seeded stream, and ScriptedFunction lets a test thread queue replies, collect
 * messages and inject stalls.
 */
#include "usbhost/functions.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vorn::usb {

// -------------------------------------------------------------------- stream

namespace {

// Mixes the seed with a word index into 64 bits; stream bytes use only the upper 32.
uint64_t Mix(uint64_t seed, uint64_t k)
{
    uint64_t z = seed + (k + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Byte i of stream word `word`: bytes 0-3 are the word index itself, low byte first, so a stream
// byte shows which offset it came from; bytes 4-7 come from the mix.
UCHAR WordByte(uint64_t seed, uint64_t word, unsigned i)
{
    if (i < 4) return static_cast<UCHAR>(static_cast<uint32_t>(word) >> (8 * i));
    return static_cast<UCHAR>(static_cast<uint32_t>(Mix(seed, word) >> 32) >> (8 * (i - 4)));
}

} // namespace

// Eight bytes per word, so offset 13 is byte 5 of word 1.
UCHAR StreamByte(uint64_t seed, uint64_t offset) { return WordByte(seed, offset / 8, offset % 8); }

void FillStream(uint64_t seed, uint64_t offset, std::span<UCHAR> out)
{
    size_t i = 0;
    while (i < out.size()) {
        // Example with offset 10 and 16 bytes wanted: word 1 from byte 2 gives 6 bytes, word 2
        // gives all 8, and word 3 gives the last 2.
        uint64_t word = (offset + i) / 8;
        unsigned at = (offset + i) % 8;
        // Written byte by byte, low byte first, so the stream is the same
        // whatever the host's byte order (StreamByte agrees).
        UCHAR bytes[8];
        uint32_t seq = static_cast<uint32_t>(word);
        uint32_t mix = static_cast<uint32_t>(Mix(seed, word) >> 32);
        for (unsigned b = 0; b < 4; ++b) {
            bytes[b] = static_cast<UCHAR>(seq >> (8 * b));
            bytes[4 + b] = static_cast<UCHAR>(mix >> (8 * b));
        }
        size_t n = std::min<size_t>(8 - at, out.size() - i);
        std::memcpy(out.data() + i, bytes + at, n);
        i += n;
    }
}

// -------------------------------------------------------------- packet queue

void PacketQueue::Push(std::vector<UCHAR> message, bool zeroLengthPacket)
{
    // bytes_ counts data not yet handed out; callers read it as how full the queue is.
    bytes_ += message.size();
    messages_.push_back(Message{std::move(message), 0, zeroLengthPacket});
}

// True means one packet was produced, possibly zero-length; false means nothing is queued and the
// caller answers Nak.
bool PacketQueue::Next(std::span<UCHAR> packet, size_t *length)
{
    *length = 0;
    while (!messages_.empty()) {
        Message &m = messages_.front();
        if (m.offset < m.data.size()) {
            // With 64-byte packets, a 128-byte message with zlp gives 64, 64, then a 0-byte
            // packet; a 100-byte message gives 64 and 36 and is done.
            size_t n = std::min(packet.size(), m.data.size() - m.offset);
            if (n != 0) std::memcpy(packet.data(), m.data.data() + m.offset, n); // an empty span may have no data()
            m.offset += n;
            bytes_ -= n;
            *length = n;
            // A full last packet keeps the message for its zero-length packet.
            if (m.offset == m.data.size() && !(m.zlp && n == packet.size())) messages_.pop_front();
            return true;
        }
        // All data sent: an empty message, or the zero-length packet that
        // ends a message of whole packets.
        bool zlp = m.zlp || m.data.empty();
        messages_.pop_front();
        if (zlp) return true;
    }
    return false;
}

void PacketQueue::Clear()
{
    messages_.clear();
    bytes_ = 0;
}

// ---------------------------------------------------------------------- echo

void EchoFunction::ToRing(size_t at, const UCHAR *data, size_t n)
{
    // Writes across the ring's end: at kBufferLimit-10 with n=25, 10 bytes go to the tail and 15
    // to the start.
    size_t first = std::min(n, kBufferLimit - at);
    std::memcpy(ring_.data() + at, data, first);
    std::memcpy(ring_.data(), data + first, n - first);
}

void EchoFunction::FromRing(size_t at, UCHAR *data, size_t n) const
{
    size_t first = std::min(n, kBufferLimit - at);
    std::memcpy(data, ring_.data() + at, first);
    std::memcpy(data + first, ring_.data(), n - first);
}

Handshake EchoFunction::Out(UCHAR, std::span<const UCHAR> packet)
{
    {
        std::lock_guard g(lock_);
        // A packet is refused whole, never taken in part; the host offers it again after In wakes
        // the line.
        if (buffered_ + packet.size() > kBufferLimit) return Handshake::Nak;
        // A zero-length packet's span may have no data(), which memcpy must
        // never see, even for 0 bytes.
        if (!packet.empty()) ToRing((head_ + buffered_) % kBufferLimit, packet.data(), packet.size());
        // Keeping each packet's length makes In return the same packet boundaries, zero-length
        // packets included, so the host sees the same transfer ends.
        lengths_.push_back(packet.size());
        buffered_ += packet.size();
    }
    // Wakes an IN endpoint that answered Nak while the buffer was empty.
    Wake();
    return Handshake::Ack;
}

Handshake EchoFunction::In(UCHAR, std::span<UCHAR> packet, size_t *length)
{
    bool wasFull;
    {
        std::lock_guard g(lock_);
        if (lengths_.empty()) return Handshake::Nak;
        // Measured before taking data: if a full-size OUT packet could not have fit, one may have
        // been refused, so Wake runs once the lock is released.
        wasFull = buffered_ + outPacketSize() > kBufferLimit;
        size_t &front = lengths_.front();
        // An IN packet smaller than the stored one takes part of it; the rest stays at the front
        // for the next IN.
        size_t n = std::min(front, packet.size());
        if (n != 0) FromRing(head_, packet.data(), n);
        *length = n;
        head_ = (head_ + n) % kBufferLimit;
        buffered_ -= n;
        if (n == front) lengths_.pop_front();
        else front -= n;
        echoed_ += n;
    }
    if (wasFull) Wake(); // OUT packets may have been refused
    return Handshake::Ack;
}

// Drops buffered data but keeps the echoed_ total.
void EchoFunction::Reset()
{
    std::lock_guard g(lock_);
    lengths_.clear();
    head_ = 0;
    buffered_ = 0;
}

// --------------------------------------------------------------------- modem

Handshake ModemFunction::Out(UCHAR, std::span<const UCHAR> packet)
{
    {
        std::lock_guard g(lock_);
        // Checked before this packet is parsed, so the replies it triggers can still take the
        // queue past the limit.
        if (out_.bytes() > EchoFunction::kBufferLimit) return Handshake::Nak;
        std::vector<UCHAR> echoed;
        for (UCHAR c : packet) {
            if (echo_) echoed.push_back(c);
            if (c == '\r') {
                if (!echoed.empty()) {
                    // The echo is queued before Execute runs, so the host reads its command back
                    // before the reply.
                    out_.Push(std::move(echoed), true);
                    echoed.clear();
                }
                Execute(std::move(line_));
                line_.clear();
            } else if (c == '\n') {
                // line feeds between commands are ignored
            } else if (c == 0x08) {
                if (!line_.empty()) line_.pop_back();
            } else if (line_.size() < 256) {
                line_.push_back(static_cast<char>(c));
            }
        }
        // Echo of a line with no carriage return yet.
        if (!echoed.empty()) out_.Push(std::move(echoed), true);
    }
    Wake();
    return Handshake::Ack;
}

void ModemFunction::Respond(const std::string &text)
{
    // Sent with a zero-length packet, so a reply whose length is a packet multiple still ends on
    // the wire.
    out_.Push(std::vector<UCHAR>(text.begin(), text.end()), true);
}

void ModemFunction::Execute(std::string line)
{
    // Spaces removed and letters upper-cased, so "at e0" becomes "ATE0"; a line without the AT
    // prefix gets no reply and is not counted.
    std::string command;
    for (char c : line)
        if (c != ' ') command.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (command.size() < 2 || command.compare(0, 2, "AT") != 0) return;
    ++commands_;
    command.erase(0, 2);
    auto info = [&](const std::string &text) { Respond("\r\n" + text + "\r\n\r\nOK\r\n"); };
    if (command.empty()) Respond("\r\nOK\r\n");
    else if (command == "Z") {
        echo_ = true;
        Respond("\r\nOK\r\n");
    } else if (command == "E0" || command == "E") {
        echo_ = false;
        Respond("\r\nOK\r\n");
    } else if (command == "E1") {
        echo_ = true;
        Respond("\r\nOK\r\n");
    } else if (command == "I" || command == "I0") info(identity_.model);
    else if (command == "+GMI") info(identity_.manufacturer);
    else if (command == "+GMM") info(identity_.model);
    else if (command == "+GSN") info(identity_.serial);
    else Respond("\r\nERROR\r\n");
}

Handshake ModemFunction::In(UCHAR, std::span<UCHAR> packet, size_t *length)
{
    bool wasFull;
    {
        std::lock_guard g(lock_);
        // Same idea as EchoFunction::In: draining an over-full queue may let a refused OUT packet
        // through.
        wasFull = out_.bytes() > EchoFunction::kBufferLimit;
        if (!out_.Next(packet, length)) return Handshake::Nak;
    }
    if (wasFull) Wake();
    return Handshake::Ack;
}

void ModemFunction::Reset()
{
    std::lock_guard g(lock_);
    out_.Clear();
    line_.clear();
    // Echo is back on after a reset, as after ATZ.
    echo_ = true;
}

bool ModemFunction::echo() const
{
    std::lock_guard g(lock_);
    return echo_;
}

// -------------------------------------------------------------------- stream

const char *StreamFunction::Kind() const
{
    switch (role_) {
    case Role::Source: return "source";
    case Role::Sink: return "sink";
    default: return "source-sink";
    }
}

Handshake StreamFunction::Out(UCHAR, std::span<const UCHAR> packet)
{
    std::lock_guard g(lock_);
    // A source counts OUT bytes without checking them; otherwise each byte is compared with the
    // stream at its absolute offset, 1024 bytes at a time, scanning byte by byte only when a chunk
    // differs.
    if (role_ != Role::Source) {
        UCHAR expected[1024];
        for (size_t done = 0; done < packet.size();) {
            size_t n = std::min(sizeof expected, packet.size() - done);
            FillStream(seed_, counters_.received + done, std::span<UCHAR>(expected, n));
            if (std::memcmp(expected, packet.data() + done, n) != 0) {
                for (size_t i = 0; i < n; ++i) {
                    if (expected[i] == packet[done + i]) continue;
                    if (!counters_.firstMismatch) counters_.firstMismatch = counters_.received + done + i;
                    ++counters_.mismatches;
                }
            }
            done += n;
        }
    }
    counters_.received += packet.size();
    return Handshake::Ack;
}

Handshake StreamFunction::In(UCHAR, std::span<UCHAR> packet, size_t *length)
{
    // A sink never produces data: it answers Nak and nothing wakes it.
    if (role_ == Role::Sink) return Handshake::Nak;
    std::lock_guard g(lock_);
    // Always a full packet continuing at `sent`, so a source never sends a short packet.
    FillStream(seed_, counters_.sent, packet);
    counters_.sent += packet.size();
    *length = packet.size();
    return Handshake::Ack;
}

StreamFunction::Counters StreamFunction::counters() const
{
    std::lock_guard g(lock_);
    return counters_;
}

// ------------------------------------------------------------------ scripted

Handshake ScriptedFunction::Out(UCHAR, std::span<const UCHAR> packet)
{
    {
        std::lock_guard g(lock_);
        // One-shot: the flag clears as the stall is answered, so after the host clears the halt
        // packets flow again.
        if (stallOut_) {
            stallOut_ = false;
            return Handshake::Stall;
        }
        // Refused packets wait for RefuseOut(false), which rings the wake line.
        if (refuseOut_) return Handshake::Nak;
        open_.insert(open_.end(), packet.begin(), packet.end());
        // A message closes at a short or zero-length packet, or once bufferSize_ is reached: with
        // 64-byte packets and a 100-byte buffer, two full packets close a 128-byte message.
        if (packet.size() < outPacketSize() || open_.size() >= bufferSize_) {
            messages_.push_back(std::move(open_));
            open_.clear();
        } else {
            // A full packet that closes nothing is taken without waking waiters.
            return Handshake::Ack;
        }
    }
    arrived_.notify_all();
    return Handshake::Ack;
}

Handshake ScriptedFunction::In(UCHAR, std::span<UCHAR> packet, size_t *length)
{
    std::lock_guard g(lock_);
    if (stallIn_) {
        stallIn_ = false;
        return Handshake::Stall;
    }
    return out_.Next(packet, length) ? Handshake::Ack : Handshake::Nak;
}

// Only the partial message is dropped; finished messages, queued replies and pending stalls stay.
void ScriptedFunction::Reset()
{
    std::lock_guard g(lock_);
    open_.clear();
}

void ScriptedFunction::SetReceiveBufferSize(size_t bytes)
{
    std::lock_guard g(lock_);
    // At least 1, so a size of 0 closes a message at every packet.
    bufferSize_ = std::max<size_t>(bytes, 1);
}

size_t ScriptedFunction::MessageCount() const
{
    std::lock_guard g(lock_);
    return messages_.size();
}

std::optional<std::vector<UCHAR>> ScriptedFunction::TakeMessage()
{
    std::lock_guard g(lock_);
    if (messages_.empty()) return std::nullopt;
    std::vector<UCHAR> m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

std::optional<std::vector<UCHAR>> ScriptedFunction::WaitMessage(std::chrono::milliseconds timeout)
{
    std::unique_lock g(lock_);
    // Waits up to `timeout` for a finished message; the predicate covers spurious wakeups, and a
    // timeout gives none.
    if (!arrived_.wait_for(g, timeout, [this] { return !messages_.empty(); })) return std::nullopt;
    std::vector<UCHAR> m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

std::vector<UCHAR> ScriptedFunction::OpenMessage() const
{
    std::lock_guard g(lock_);
    return open_;
}

void ScriptedFunction::RefuseOut(bool refuse)
{
    {
        std::lock_guard g(lock_);
        refuseOut_ = refuse;
    }
    // Only lifting the refusal can let a refused OUT packet move, so only then is the line rung.
    if (!refuse) Wake();
}

void ScriptedFunction::Send(std::vector<UCHAR> data, bool zeroLengthPacket)
{
    {
        std::lock_guard g(lock_);
        out_.Push(std::move(data), zeroLengthPacket);
    }
    // Wakes an IN endpoint that answered Nak so it asks again and finds the new data.
    Wake();
}

void ScriptedFunction::Send(const std::string &text, bool zeroLengthPacket)
{
    Send(std::vector<UCHAR>(text.begin(), text.end()), zeroLengthPacket);
}

size_t ScriptedFunction::QueuedBytes() const
{
    std::lock_guard g(lock_);
    return out_.bytes();
}

void ScriptedFunction::StallNextIn()
{
    {
        std::lock_guard g(lock_);
        // Woken so an IN that answered Nak is asked again and meets the stall.
        stallIn_ = true;
    }
    Wake();
}

void ScriptedFunction::StallNextOut()
{
    {
        std::lock_guard g(lock_);
        stallOut_ = true;
    }
    // Same for OUT: a refused packet offered again meets the stall.
    Wake();
}

} // namespace vorn::usb
