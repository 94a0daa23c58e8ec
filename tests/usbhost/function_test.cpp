// The phone's functions at the packet level, driven through the model's
// host-side members the way the host controller drives them: echo, the AT
// command responder, the sequence-numbered stream and the scripted function.
#include <usbspec.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/model_helpers.hpp"
#include "support/status_matchers.hpp"
#include "usbhost/functions.hpp"
#include "usbhost/model_loader.hpp"

namespace vorn::usb {
namespace {

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }

Bytes Stream(uint64_t seed, uint64_t offset, size_t length)
{
    Bytes b(length);
    FillStream(seed, offset, b);
    return b;
}

// One interface with a bulk pair 0x81/0x01 of `packet` bytes running `behaviour`.
std::string OneFunction(const std::string &behaviour, unsigned packet = 512)
{
    std::string p = std::to_string(packet);
    return R"({"speed": ")" + std::string(packet == 64 ? "full" : "high") +
           R"(", "device": {"vendorId": 1, "productId": 2}, "configuration": {"interfaces": [
        {"number": 0, "class": 255, "behaviour": )" + behaviour + R"(, "endpoints": [
            {"address": "0x81", "type": "bulk", "maxPacketSize": )" + p + R"(},
            {"address": "0x01", "type": "bulk", "maxPacketSize": )" + p + "}]}]}}";
}

// Stands for the host controller: every host-side call is made with the
// device lock held; Wake() rings are counted.
class Host {
public:
    explicit Host(std::shared_ptr<DeviceModel> model) : model_(std::move(model))
    {
        std::lock_guard g(deviceLock_);
        model_->SetWake([this] { ++wakes; });
        USB_DEFAULT_PIPE_SETUP_PACKET s{};
        s.bRequest = USB_REQUEST_SET_CONFIGURATION;
        s.wValue.W = 1;
        EXPECT_FALSE(model_->Control(s, nullptr).stall);
    }
    ~Host()
    {
        std::lock_guard g(deviceLock_);
        model_->SetWake({});
    }
    DeviceModel &model() { return *model_; }
    template <class T> T &function(UCHAR interface)
    {
        T *f = model_->FunctionAs<T>(interface);
        EXPECT_NE(f, nullptr);
        return *f;
    }

    Handshake Out(UCHAR ep, const Bytes &packet)
    {
        std::lock_guard g(deviceLock_);
        return model_->Out(ep, packet);
    }
    Handshake In(UCHAR ep, Bytes *packet, size_t max = 512)
    {
        packet->assign(max, 0);
        size_t length = 0;
        std::lock_guard g(deviceLock_);
        Handshake h = model_->In(ep, *packet, &length);
        packet->resize(length);
        return h;
    }
    // `data` as a host transfer: packets of `max` bytes, each Ack'ed.
    void Write(UCHAR ep, const Bytes &data, size_t max = 512)
    {
        for (size_t at = 0; at < data.size(); at += max) {
            Bytes packet(data.begin() + at, data.begin() + std::min(data.size(), at + max));
            ASSERT_EQ(Out(ep, packet), Handshake::Ack) << "packet at " << at;
        }
    }
    // Every packet the endpoint has until it answers Nak.
    std::vector<Bytes> Drain(UCHAR ep, size_t max = 512)
    {
        std::vector<Bytes> packets;
        Bytes p;
        for (Handshake h; (h = In(ep, &p, max)) == Handshake::Ack;) packets.push_back(p);
        return packets;
    }
    std::string DrainText(UCHAR ep)
    {
        std::string all;
        for (const Bytes &p : Drain(ep)) all += Text(p);
        return all;
    }
    void SetConfiguration(UCHAR value)
    {
        USB_DEFAULT_PIPE_SETUP_PACKET s{};
        s.bRequest = USB_REQUEST_SET_CONFIGURATION;
        s.wValue.W = value;
        std::lock_guard g(deviceLock_);
        EXPECT_FALSE(model_->Control(s, nullptr).stall);
    }
    void ClearHalt(UCHAR ep)
    {
        USB_DEFAULT_PIPE_SETUP_PACKET s{};
        s.bmRequestType.B = BMREQUEST_TO_ENDPOINT;
        s.bRequest = USB_REQUEST_CLEAR_FEATURE;
        s.wValue.W = USB_FEATURE_ENDPOINT_STALL;
        s.wIndex.W = ep;
        std::lock_guard g(deviceLock_);
        EXPECT_FALSE(model_->Control(s, nullptr).stall);
    }
    bool Halted(UCHAR ep)
    {
        std::lock_guard g(deviceLock_);
        return model_->Halted(ep);
    }

    std::atomic<int> wakes{0};

private:
    std::mutex deviceLock_;
    std::shared_ptr<DeviceModel> model_;
};

std::vector<size_t> Sizes(const std::vector<Bytes> &packets)
{
    std::vector<size_t> sizes;
    for (const Bytes &p : packets) sizes.push_back(p.size());
    return sizes;
}

// ---------------------------------------------------------------------- echo

TEST(EchoFunctionTest, EveryPacketComesBackWithItsLengthSoBoundariesSurvive)
{
    Host host(LoadModel("default-phone")); // diagnostic port: OUT 0x02, IN 0x82
    const Bytes data = Stream(3, 0, 1124);
    host.Write(0x02, Bytes(data.begin(), data.begin() + 1024));
    // Two full packets: a host reading a larger transfer is still waiting.
    std::vector<Bytes> back = host.Drain(0x82);
    EXPECT_EQ(Sizes(back), (std::vector<size_t>{512, 512}));
    // The zero-length packet that ends the host's write ends its read too.
    ASSERT_EQ(host.Out(0x02, {}), Handshake::Ack);
    EXPECT_EQ(Sizes(host.Drain(0x82)), std::vector<size_t>{0});
    host.Write(0x02, Bytes(data.begin() + 1024, data.end()));
    std::vector<Bytes> tail = host.Drain(0x82);
    EXPECT_EQ(Sizes(tail), std::vector<size_t>{100});
    back.insert(back.end(), tail.begin(), tail.end());
    Bytes joined;
    for (const Bytes &p : back) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, data);
    EXPECT_EQ(host.function<EchoFunction>(1).bytesEchoed(), 1124u);
    EXPECT_GE(host.wakes.load(), 4);

    // The ACM data interface echoes on its own endpoints.
    host.Write(0x03, Text("ping"));
    EXPECT_EQ(host.DrainText(0x84), "ping");
    EXPECT_EQ(host.DrainText(0x82), "");

    // Packets in the wrong direction reach no function and halt nothing.
    EXPECT_EQ(host.Out(0x82, Text("wrong way")), Handshake::Stall);
    Bytes packet;
    EXPECT_EQ(host.In(0x02, &packet), Handshake::Stall);
    EXPECT_FALSE(host.Halted(0x82));
    EXPECT_FALSE(host.Halted(0x02));
    EXPECT_EQ(host.DrainText(0x82), "");
}

TEST(EchoFunctionTest, FullBufferRefusesUntilTheHostReads)
{
    Host host(LoadModel("default-phone"));
    const Bytes packet = Stream(5, 0, 512);
    for (size_t i = 0; i < EchoFunction::kBufferLimit / 512; ++i) ASSERT_EQ(host.Out(0x02, packet), Handshake::Ack) << i;
    EXPECT_EQ(host.Out(0x02, packet), Handshake::Nak);
    int wakes = host.wakes.load();
    Bytes got;
    ASSERT_EQ(host.In(0x82, &got), Handshake::Ack);
    EXPECT_EQ(got, packet);
    EXPECT_GT(host.wakes.load(), wakes); // the refused OUT may go again
    EXPECT_EQ(host.Out(0x02, packet), Handshake::Ack);
    EXPECT_EQ(host.Out(0x02, packet), Handshake::Nak);

    // Configuring again empties it.
    host.SetConfiguration(1);
    EXPECT_EQ(host.In(0x82, &got), Handshake::Nak);
    EXPECT_EQ(host.Out(0x02, packet), Handshake::Ack);
}

TEST(EchoFunctionTest, PacketsOfOddSizesComeBackWholeAcrossTheBuffersWrap)
{
    Host host(LoadModel("default-phone"));
    // 499-byte packets, the buffer nearly full each round, so that packets
    // straddle the buffer's end again and again.
    const size_t perRound = EchoFunction::kBufferLimit / 499;
    for (int round = 0; round < 5; ++round) {
        Bytes sent;
        for (size_t i = 0; i < perRound; ++i) {
            Bytes packet = Stream(round, i * 499, 499);
            ASSERT_EQ(host.Out(0x02, packet), Handshake::Ack) << round << "/" << i;
            sent.insert(sent.end(), packet.begin(), packet.end());
        }
        std::vector<Bytes> back = host.Drain(0x82);
        ASSERT_EQ(Sizes(back), std::vector<size_t>(perRound, 499)) << round;
        Bytes joined;
        for (const Bytes &p : back) joined.insert(joined.end(), p.begin(), p.end());
        EXPECT_EQ(joined, sent) << round;
    }
}

TEST(EchoFunctionTest, FullSpeedPacketsAre64Bytes)
{
    Host host(LoadModel("full-speed-phone"));
    host.Write(0x02, Stream(9, 0, 130), 64);
    EXPECT_EQ(Sizes(host.Drain(0x82, 64)), (std::vector<size_t>{64, 64, 2}));
}

// --------------------------------------------------------------------- modem

TEST(ModemFunctionTest, AnswersCommandsInVerboseFraming)
{
    struct Case {
        const char *typed, *answer;
        int commands;
    } cases[] = {
        {"AT\r", "AT\r\r\nOK\r\n", 1},
        {"ati\r", "ati\r\r\nVorn Simulated Phone\r\n\r\nOK\r\n", 1},
        {"ATI0\r", "ATI0\r\r\nVorn Simulated Phone\r\n\r\nOK\r\n", 1},
        {"AT+GMI\r", "AT+GMI\r\r\nVorn\r\n\r\nOK\r\n", 1},
        {"AT+GMM\r", "AT+GMM\r\r\nVorn Simulated Phone\r\n\r\nOK\r\n", 1},
        {"at+gsn\r", "at+gsn\r\r\n352099001761481\r\n\r\nOK\r\n", 1},
        {"AT+CSQ\r", "AT+CSQ\r\r\nERROR\r\n", 1},
        {"ATE2\r", "ATE2\r\r\nERROR\r\n", 1},
        {"hello\r", "hello\r", 0},          // not a command: ignored
        {"\r", "\r", 0},                    // empty line
        {"AT\r\nAT\r\n", "AT\r\r\nOK\r\n\nAT\r\r\nOK\r\n\n", 2}, // line feeds between commands
        {"ATX\bI\r", "ATX\bI\r\r\nVorn Simulated Phone\r\n\r\nOK\r\n", 1}, // backspace
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        Host host(LoadModel("default-phone")); // modem port: OUT 0x01, IN 0x81
        host.Write(0x01, Text(c.typed));
        EXPECT_EQ(host.DrainText(0x81), c.answer);
        EXPECT_EQ(host.function<ModemFunction>(0).commands(), static_cast<uint64_t>(c.commands));
    }
}

TEST(ModemFunctionTest, EchoTurnsOffAndOn)
{
    Host host(LoadModel("default-phone"));
    ModemFunction &modem = host.function<ModemFunction>(0);
    EXPECT_TRUE(modem.echo());
    host.Write(0x01, Text("ATE0\r"));
    EXPECT_EQ(host.DrainText(0x81), "ATE0\r\r\nOK\r\n"); // typed while echo was on
    EXPECT_FALSE(modem.echo());
    host.Write(0x01, Text("AT+GMI\r"));
    EXPECT_EQ(host.DrainText(0x81), "\r\nVorn\r\n\r\nOK\r\n");
    host.Write(0x01, Text("ATE1\r"));
    EXPECT_EQ(host.DrainText(0x81), "\r\nOK\r\n");
    host.Write(0x01, Text("AT\r"));
    EXPECT_EQ(host.DrainText(0x81), "AT\r\r\nOK\r\n");

    host.Write(0x01, Text("ATE\r"));
    EXPECT_EQ(host.DrainText(0x81), "ATE\r\r\nOK\r\n");
    host.Write(0x01, Text("ATZ\r"));
    EXPECT_EQ(host.DrainText(0x81), "\r\nOK\r\n");
    EXPECT_TRUE(modem.echo());

    // Configuring again resets the modem: echo on, nothing pending.
    host.Write(0x01, Text("ATE0\rAT"));
    host.SetConfiguration(1);
    EXPECT_TRUE(modem.echo());
    EXPECT_EQ(host.DrainText(0x81), "");
    host.Write(0x01, Text("I\r")); // the half-typed "AT" was dropped
    EXPECT_EQ(host.DrainText(0x81), "I\r");
}

TEST(ModemFunctionTest, CommandsSplitAcrossPacketsEchoAsTheyArrive)
{
    Host host(LoadModel("default-phone"));
    host.Write(0x01, Text("A"));
    EXPECT_EQ(host.DrainText(0x81), "A");
    host.Write(0x01, Text("T+G"));
    EXPECT_EQ(host.DrainText(0x81), "T+G");
    EXPECT_EQ(host.function<ModemFunction>(0).commands(), 0u);
    host.Write(0x01, Text("SN\rAT"));
    EXPECT_EQ(host.DrainText(0x81), "SN\r\r\n352099001761481\r\n\r\nOK\r\nAT");
    host.Write(0x01, Text("\r"));
    EXPECT_EQ(host.DrainText(0x81), "\r\r\nOK\r\n");
    EXPECT_EQ(host.function<ModemFunction>(0).commands(), 2u);
}

TEST(ModemFunctionTest, EachResponseIsOneMessageEndedByAShortPacket)
{
    // At full speed a 54-character model name makes ATI's response exactly
    // one 64-byte packet; a 100-character serial number makes 110 bytes.
    const std::string model(54, 'M'), serial(100, '7');
    Host host(ParseModel(OneFunction(R"({"kind": "modem", "model": ")" + model + R"(", "serial": ")" + serial + R"("})", 64)));
    host.Write(0x01, Text("ATE0\r"), 64);
    EXPECT_EQ(Sizes(host.Drain(0x81, 64)), (std::vector<size_t>{5, 6})); // the echo, then OK
    host.Write(0x01, Text("ATI\r"), 64);
    std::vector<Bytes> packets = host.Drain(0x81, 64);
    ASSERT_EQ(Sizes(packets), (std::vector<size_t>{64, 0}));
    EXPECT_EQ(Text(packets[0]), "\r\n" + model + "\r\n\r\nOK\r\n");
    host.Write(0x01, Text("AT+GSN\r"), 64);
    EXPECT_EQ(Sizes(host.Drain(0x81, 64)), (std::vector<size_t>{64, 46}));
}

// -------------------------------------------------------------------- stream

TEST(StreamFunctionTest, SourceSendsSequenceNumberedWordsInFullPackets)
{
    Host host(ParseModel(OneFunction(R"({"kind": "source-sink", "seed": 7})")));
    Bytes got;
    for (int i = 0; i < 3; ++i) {
        Bytes packet;
        ASSERT_EQ(host.In(0x81, &packet), Handshake::Ack);
        ASSERT_EQ(packet.size(), 512u);
        got.insert(got.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(got, Stream(7, 0, 1536));
    // Word k starts with k, low byte first; the rest depends on the seed.
    for (uint32_t k : {0u, 1u, 70u, 191u}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(Bytes(got.begin() + 8 * k, got.begin() + 8 * k + 4), (Bytes{static_cast<UCHAR>(k), 0, 0, 0}));
        EXPECT_NE(Bytes(got.begin() + 8 * k + 4, got.begin() + 8 * k + 8), Stream(8, 8 * k + 4, 4));
    }
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(StreamByte(7, i), got[i]) << i;
    // Filling from the middle of a word matches too.
    EXPECT_EQ(Stream(7, 13, 40), Bytes(got.begin() + 13, got.begin() + 53));
    Bytes word;
    ASSERT_EQ(host.In(0x81, &word, 8), Handshake::Ack);
    EXPECT_EQ(word, Stream(7, 1536, 8));
    EXPECT_EQ(host.function<StreamFunction>(0).counters().sent, 1544u);
}

TEST(StreamFunctionTest, SinkFindsTheFirstByteThatIsWrong)
{
    struct Case {
        const char *name;
        std::vector<Bytes> packets;
        uint64_t mismatches; // 0: none; UINT64_MAX: some
        std::optional<uint64_t> firstMismatch;
    };
    const Bytes a = Stream(11, 0, 512), b = Stream(11, 512, 512), c = Stream(11, 1024, 100);
    Bytes flipped = b;
    flipped[188] ^= 0x20;
    const Case cases[] = {
        {"intact", {a, b, c}, 0, std::nullopt},
        {"one byte flipped", {a, flipped, c}, 1, 700},
        {"packets swapped", {b, a, c}, UINT64_MAX, 0},
        {"packet lost", {a, c}, UINT64_MAX, 512},
        {"packet repeated", {a, a, b}, UINT64_MAX, 512},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Host host(ParseModel(OneFunction(R"({"kind": "sink", "seed": 11})")));
        size_t total = 0;
        for (const Bytes &p : k.packets) {
            ASSERT_EQ(host.Out(0x01, p), Handshake::Ack);
            total += p.size();
        }
        StreamFunction::Counters counters = host.function<StreamFunction>(0).counters();
        EXPECT_EQ(counters.received, total);
        EXPECT_EQ(counters.sent, 0u);
        if (k.mismatches == UINT64_MAX) EXPECT_GT(counters.mismatches, 0u);
        else EXPECT_EQ(counters.mismatches, k.mismatches);
        EXPECT_EQ(counters.firstMismatch, k.firstMismatch);
        Bytes packet;
        EXPECT_EQ(host.In(0x81, &packet), Handshake::Nak); // a sink has nothing to send
    }
}

TEST(StreamFunctionTest, SourceTakesOutPacketsWithoutCheckingThem)
{
    Host host(ParseModel(OneFunction(R"("source")")));
    ASSERT_EQ(host.Out(0x01, Text("not the stream")), Handshake::Ack);
    StreamFunction::Counters counters = host.function<StreamFunction>(0).counters();
    EXPECT_EQ(counters.received, 14u);
    EXPECT_EQ(counters.mismatches, 0u);
    EXPECT_EQ(host.function<StreamFunction>(0).seed(), 1u);
    EXPECT_STREQ(host.function<StreamFunction>(0).Kind(), "source");
}

// ------------------------------------------------------------------ scripted

class ScriptedFunctionTest : public ::testing::Test {
protected:
    Host host{ParseModel(OneFunction(R"("scripted")"))};
    ScriptedFunction &script = host.function<ScriptedFunction>(0);
};

TEST_F(ScriptedFunctionTest, HostMessagesEndAtAShortOrZeroLengthPacketOrAFullBuffer)
{
    const Bytes data = Stream(21, 0, 1100);
    auto part = [&](size_t from, size_t to) { return Bytes(data.begin() + from, data.begin() + to); };
    host.Write(0x01, part(0, 1024));
    EXPECT_EQ(script.MessageCount(), 0u); // whole packets: the message is still open
    EXPECT_EQ(script.OpenMessage(), part(0, 1024));
    ASSERT_EQ(host.Out(0x01, {}), Handshake::Ack);
    host.Write(0x01, part(0, 522));
    ASSERT_EQ(host.Out(0x01, {}), Handshake::Ack); // a message of its own: empty
    ASSERT_EQ(script.MessageCount(), 3u);
    EXPECT_EQ(script.TakeMessage(), part(0, 1024));
    EXPECT_EQ(script.TakeMessage(), part(0, 522));
    EXPECT_EQ(script.TakeMessage(), Bytes{});
    EXPECT_EQ(script.TakeMessage(), std::nullopt);

    // A full receive buffer ends a message by itself; a zero-length packet
    // after it is the next (empty) message, as a device reading in
    // buffer-sized pieces sees it.
    script.SetReceiveBufferSize(1024);
    host.Write(0x01, part(0, 1024));
    ASSERT_EQ(host.Out(0x01, {}), Handshake::Ack);
    EXPECT_EQ(script.TakeMessage(), part(0, 1024));
    EXPECT_EQ(script.TakeMessage(), Bytes{});

    // Configuring again drops the open message.
    host.Write(0x01, part(0, 512));
    host.SetConfiguration(1);
    EXPECT_EQ(script.OpenMessage(), Bytes{});
    host.Write(0x01, part(512, 600));
    EXPECT_EQ(script.TakeMessage(), part(512, 600));
}

TEST_F(ScriptedFunctionTest, DeviceMessagesGoOutInPacketsWithZeroLengthPacketsOnRequest)
{
    const Bytes data = Stream(22, 0, 1024);
    int wakes = host.wakes.load();
    script.Send(std::string("hello"));
    EXPECT_GT(host.wakes.load(), wakes);
    EXPECT_EQ(script.QueuedBytes(), 5u);
    EXPECT_EQ(host.Drain(0x81), std::vector<Bytes>{Text("hello")});
    EXPECT_EQ(script.QueuedBytes(), 0u);

    script.Send(data);
    EXPECT_EQ(Sizes(host.Drain(0x81)), (std::vector<size_t>{512, 512, 0}));
    script.Send(data, false);
    script.Send(std::string("x"));
    // Without its zero-length packet the message runs into the next one.
    std::vector<Bytes> packets = host.Drain(0x81);
    EXPECT_EQ(Sizes(packets), (std::vector<size_t>{512, 512, 1}));
    EXPECT_EQ(packets[1], Bytes(data.begin() + 512, data.end()));
    script.Send(Bytes{});
    EXPECT_EQ(Sizes(host.Drain(0x81)), std::vector<size_t>{0});
    script.Send(Bytes(600, 0x55));
    EXPECT_EQ(Sizes(host.Drain(0x81)), (std::vector<size_t>{512, 88}));
    // Queued data waits through a reconfiguration: the test decides.
    script.Send(std::string("later"));
    host.SetConfiguration(1);
    EXPECT_EQ(host.DrainText(0x81), "later");
}

TEST_F(ScriptedFunctionTest, StallHaltsTheEndpointUntilTheHostClearsIt)
{
    script.Send(std::string("kept"));
    script.StallNextIn();
    Bytes packet;
    EXPECT_EQ(host.In(0x81, &packet), Handshake::Stall);
    EXPECT_TRUE(host.Halted(0x81));
    EXPECT_EQ(host.In(0x81, &packet), Handshake::Stall); // halted on the device now
    host.ClearHalt(0x81);
    EXPECT_EQ(host.DrainText(0x81), "kept");

    script.StallNextOut();
    EXPECT_EQ(host.Out(0x01, Text("lost")), Handshake::Stall);
    EXPECT_TRUE(host.Halted(0x01));
    EXPECT_EQ(host.Out(0x01, Text("again")), Handshake::Stall);
    host.ClearHalt(0x01);
    ASSERT_EQ(host.Out(0x01, Text("taken")), Handshake::Ack);
    EXPECT_EQ(script.TakeMessage(), Text("taken"));
    EXPECT_EQ(script.MessageCount(), 0u);
}

TEST_F(ScriptedFunctionTest, RefusedOutPacketsWaitForTheWake)
{
    script.RefuseOut(true);
    EXPECT_EQ(host.Out(0x01, Text("busy")), Handshake::Nak);
    EXPECT_EQ(script.OpenMessage(), Bytes{});
    int wakes = host.wakes.load();
    script.RefuseOut(false);
    EXPECT_GT(host.wakes.load(), wakes);
    ASSERT_EQ(host.Out(0x01, Text("busy")), Handshake::Ack);
    EXPECT_EQ(script.TakeMessage(), Text("busy"));
}

} // namespace
} // namespace vorn::usb
