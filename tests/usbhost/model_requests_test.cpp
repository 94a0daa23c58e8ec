// The device side of the wire without a host controller: the standard and
// CDC class requests the model answers, endpoint halt, and the endpoint
// faults as the model hands them to the controller.
#include <usbcdc.h>
#include <usbspec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_helpers.hpp"
#include "support/status_matchers.hpp"
#include "usbhost/functions.hpp"
#include "usbhost/model_loader.hpp"

namespace vorn::usb {
namespace {

// bmRequestType pieces to be ORed together: the recipient in the low bits, 0x80 for
// device-to-host, and the request type in bits 5 and 6.
constexpr UCHAR kToDevice = 0x00, kToInterface = 0x01, kToEndpoint = 0x02;
constexpr UCHAR kIn = 0x80, kClass = 0x20, kVendor = 0x40;

// Fills a setup packet field by field; anything not set stays zero because the packet is
// value-initialised.
USB_DEFAULT_PIPE_SETUP_PACKET Setup(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length)
{
    USB_DEFAULT_PIPE_SETUP_PACKET s{};
    s.bmRequestType.B = type;
    s.bRequest = request;
    s.wValue.W = value;
    s.wIndex.W = index;
    s.wLength = length;
    return s;
}

// Stands for the host controller: each host-side call is made with the
// device lock held, as the controller makes it.
struct Host {
    // Takes the model by shared pointer and moves it in, so several Hosts may drive models loaded
    // separately.
    explicit Host(std::shared_ptr<DeviceModel> m) : model(std::move(m)) {}

    // A control request with an IN data stage: the bytes, or none on STALL.
    std::optional<Bytes> Get(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length)
    {
        // The buffer holds the full wLength; the model writes at most that much and reports how
        // much it used.
        Bytes data(length);
        std::lock_guard g(deviceLock);
        DeviceModel::ControlOutcome o = model->Control(Setup(type | kIn, request, value, index, length), data.data());
        if (o.stall) return std::nullopt;
        // A model must never report more data than wLength allowed.
        EXPECT_LE(o.length, length);
        data.resize(o.length);
        return data;
    }
    // A control request with an OUT or no data stage: false on STALL.
    bool Put(UCHAR type, UCHAR request, USHORT value, USHORT index, Bytes data = {})
    {
        std::lock_guard g(deviceLock);
        // For an OUT request, wLength is the size of the data given; with no data it is 0 and the
        // model receives the empty vector's pointer.
        return !model->Control(Setup(type, request, value, index, static_cast<USHORT>(data.size())), data.data()).stall;
    }
    std::optional<Bytes> Descriptor(UCHAR type, UCHAR index, USHORT length, USHORT language = 0)
    {
        // GET_DESCRIPTOR puts the type in the high byte of wValue and the index in the low byte;
        // wIndex carries the language ID for strings and 0 otherwise.
        return Get(kToDevice, USB_REQUEST_GET_DESCRIPTOR, static_cast<USHORT>(type << 8 | index), language, length);
    }
    bool Configure(UCHAR value) { return Put(kToDevice, USB_REQUEST_SET_CONFIGURATION, value, 0); }
    Handshake Out(UCHAR ep, const Bytes &packet)
    {
        std::lock_guard g(deviceLock);
        return model->Out(ep, packet);
    }
    Handshake In(UCHAR ep, Bytes *packet = nullptr, size_t max = 512)
    {
        Bytes buffer(max);
        // Preset to 99 so that a model which leaves length alone on NAK or STALL makes the check
        // below fail.
        size_t length = 99;
        std::lock_guard g(deviceLock);
        Handshake h = model->In(ep, buffer, &length);
        if (h != Handshake::Ack) {
            EXPECT_EQ(length, 0u) << "no data goes with a NAK or STALL";
        }
        buffer.resize(length);
        if (packet) *packet = buffer;
        return h;
    }
    bool Halted(UCHAR ep)
    {
        std::lock_guard g(deviceLock);
        return model->Halted(ep);
    }

    // Held for every call into the model; tests that call the model directly (BusReset below) take
    // it themselves.
    std::mutex deviceLock;
    std::shared_ptr<DeviceModel> model;
};

class ModelRequestTest : public ::testing::Test {
protected:
    // Each test gets a newly loaded default phone in its unconfigured state.
    Host host{LoadModel("default-phone")};
};

// Checks that descriptors come back whole or cut at wLength, the error cases, and a configuration
// whose wTotalLength claims more than it has.
TEST_F(ModelRequestTest, DescriptorsComeWholeOrCutAtWLength)
{
    const Bytes device = Hex("12 01 00 02 02 00 00 40 09 12 01 00 00 01 01 02 03 01");
    EXPECT_EQ(host.Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 64), device);
    // A wLength of 8 returns only the first 8 bytes of the 18-byte device descriptor.
    EXPECT_EQ(host.Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 8), Bytes(device.begin(), device.begin() + 8));

    const Bytes &config = host.model->FindConfiguration(1)->bytes;
    ASSERT_EQ(config.size(), 177u);
    EXPECT_EQ(host.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9), Hex("09 02 B1 00 04 01 00 C0 32"));
    EXPECT_EQ(host.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 177), config);
    // A wLength larger than the descriptor returns all 177 bytes, not 0xFFFF.
    EXPECT_EQ(host.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0xFFFF), config);
    EXPECT_EQ(host.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 9), std::nullopt); // one configuration
    EXPECT_EQ(host.Descriptor(USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9), std::nullopt);
    EXPECT_EQ(host.Descriptor(USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 10), Hex("0A 06 00 02 02 00 00 40 01 00"));
    // GET_DESCRIPTOR goes to the device, in.
    EXPECT_EQ(host.Get(kToInterface, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, 18), std::nullopt);
    EXPECT_FALSE(host.Put(kToDevice, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0));

    // A firmware whose wTotalLength overstates sends what it has.
    Host longer(LoadModel("malformed-total-long"));
    std::optional<Bytes> head = longer.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
    ASSERT_TRUE(head);
    EXPECT_EQ((*head)[2] | (*head)[3] << 8, 241);
    // The header claims 241 bytes, but only the 177 bytes that exist are returned.
    EXPECT_EQ(longer.Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 241)->size(), 177u);

    // A full-speed device has no other speed to describe.
    Host full(LoadModel("full-speed-phone"));
    EXPECT_EQ(full.Descriptor(USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE, 0, 10), std::nullopt);
}

// Checks the language table in string 0, the UTF-16LE encoding, and the fallback to the first
// language.
TEST_F(ModelRequestTest, StringsAreUtf16LittleEndianInTheAskedOrFirstLanguage)
{
    // String 0 holds the language table: bLength 4, type 3, and the single LANGID 0x0409
    // little-endian.
    EXPECT_EQ(host.Descriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 255), Hex("04 03 09 04"));
    Bytes vorn = Hex("0A 03 56 00 6F 00 72 00 6E 00");
    EXPECT_EQ(host.Descriptor(USB_STRING_DESCRIPTOR_TYPE, 1, 255, 0x0409), vorn);
    // 0x0407 is not among the default phone's languages, so the 0x0409 text comes back.
    EXPECT_EQ(host.Descriptor(USB_STRING_DESCRIPTOR_TYPE, 1, 255, 0x0407), vorn);
    // A wLength of 2 returns just bLength and the type; 0x2A = 42 = 2 + 2 × 20 characters.
    EXPECT_EQ(host.Descriptor(USB_STRING_DESCRIPTOR_TYPE, 2, 2, 0x0409), Hex("2A 03")); // 20 characters
    EXPECT_EQ(host.Descriptor(USB_STRING_DESCRIPTOR_TYPE, 7, 255, 0x0409), std::nullopt);

    Host other(ParseModel(R"({"languages": ["0x0407", "0x0409"],
        "device": {"vendorId": 1, "productId": 2, "manufacturer": {"0x0407": "Grüße €", "0x0409": "Hi"}},
        "configuration": {"interfaces": []}})"));
    // The table lists the languages in the order of the description's "languages".
    EXPECT_EQ(other.Descriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 255), Hex("06 03 07 04 09 04"));
    // 0x10 = 16 = 2 + 2 × 7 UTF-16 units. ü and ß become FC 00 and DF 00, and € becomes AC 20, so
    // the UTF-8 source text is converted.
    EXPECT_EQ(other.Descriptor(USB_STRING_DESCRIPTOR_TYPE, 1, 255, 0x0407),
              Hex("10 03 47 00 72 00 FC 00 DF 00 65 00 20 00 AC 20"));
    EXPECT_EQ(other.Descriptor(USB_STRING_DESCRIPTOR_TYPE, 1, 255, 0x0409), Hex("06 03 48 00 69 00"));
    // 0x0411 is unknown, so the first listed language, 0x0407, supplies the text.
    EXPECT_EQ(other.Descriptor(USB_STRING_DESCRIPTOR_TYPE, 1, 255, 0x0411),
              Hex("10 03 47 00 72 00 FC 00 DF 00 65 00 20 00 AC 20"));
}

// Walks the configuration through unconfigured, configured, reconfigured, deconfigured and bus
// reset, and checks that endpoints work only while it is set.
TEST_F(ModelRequestTest, ConfigurationGatesTheEndpoints)
{
    auto configuration = [&] { return host.Get(kToDevice, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1); };
    EXPECT_EQ(configuration(), Bytes{0});
    EXPECT_EQ(host.Out(0x02, Hex("01")), Handshake::Stall); // addressed, not configured
    // Configuration value 2 does not exist, so the request stalls and the device stays
    // unconfigured.
    EXPECT_FALSE(host.Configure(2));
    EXPECT_EQ(configuration(), Bytes{0});

    ASSERT_TRUE(host.Configure(1));
    EXPECT_EQ(configuration(), Bytes{1});
    EXPECT_EQ(host.Out(0x02, Hex("01")), Handshake::Ack);
    EXPECT_EQ(host.Out(0x05, Hex("01")), Handshake::Stall); // no such endpoint
    EXPECT_EQ(host.In(0x83), Handshake::Nak);               // the ACM notification endpoint has nothing to say

    // Selecting the configuration again starts its functions afresh.
    ASSERT_TRUE(host.Configure(1));
    // The 01 sent to the diagnostic port's OUT endpoint above would have been echoed here; the NAK
    // shows reconfiguring cleared it.
    EXPECT_EQ(host.In(0x82), Handshake::Nak);

    // Value 0 returns the device to the addressed state, where data endpoints stall again.
    ASSERT_TRUE(host.Configure(0));
    EXPECT_EQ(configuration(), Bytes{0});
    EXPECT_EQ(host.Out(0x02, Hex("01")), Handshake::Stall);

    ASSERT_TRUE(host.Configure(1));
    {
        std::lock_guard g(host.deviceLock);
        host.model->BusReset();
    }
    EXPECT_EQ(configuration(), Bytes{0});
}

// Checks that SET_INTERFACE swaps endpoint sets, refuses settings and interfaces that do not
// exist, and restarts the function.
TEST(ModelAlternateTest, AlternateSettingsSwitchEndpointsAndRestartTheFunction)
{
    Host host(ParseModel(R"({"device": {"vendorId": 1, "productId": 2}, "configuration": {"interfaces": [
        {"number": 0, "alternate": 0, "class": 10},
        {"number": 0, "alternate": 1, "class": 10, "behaviour": "echo",
         "endpoints": [{"address": "0x81", "type": "bulk", "maxPacketSize": 512},
                       {"address": "0x01", "type": "bulk", "maxPacketSize": 512}]}]}})"));
    auto alternate = [&] { return host.Get(kToInterface, USB_REQUEST_GET_INTERFACE, 0, 0, 1); };
    EXPECT_FALSE(host.Put(kToInterface, USB_REQUEST_SET_INTERFACE, 1, 0)); // not configured
    ASSERT_TRUE(host.Configure(1));
    EXPECT_EQ(alternate(), Bytes{0});
    EXPECT_EQ(host.Out(0x01, Hex("01")), Handshake::Stall); // alternate 0 has no endpoints

    ASSERT_TRUE(host.Put(kToInterface, USB_REQUEST_SET_INTERFACE, 1, 0));
    EXPECT_EQ(alternate(), Bytes{1});
    // Alternate 1 has the echo behaviour, so these two bytes are queued to come back on 0x81.
    EXPECT_EQ(host.Out(0x01, Hex("01 02")), Handshake::Ack);
    // Alternate 2 does not exist, and interface 4 on the next line does not exist either; both
    // stall and the current setting stays 1.
    EXPECT_FALSE(host.Put(kToInterface, USB_REQUEST_SET_INTERFACE, 2, 0));
    EXPECT_FALSE(host.Put(kToInterface, USB_REQUEST_SET_INTERFACE, 0, 4));
    EXPECT_EQ(alternate(), Bytes{1});

    // Selecting the setting again resets the function (the echo forgets)
    // and clears the halt of its endpoints.
    ASSERT_TRUE(host.Put(kToEndpoint, USB_REQUEST_SET_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x81));
    ASSERT_TRUE(host.Put(kToInterface, USB_REQUEST_SET_INTERFACE, 1, 0));
    EXPECT_FALSE(host.Halted(0x81));
    // NAK rather than the 01 02 sent earlier: reselecting the setting emptied the echo.
    EXPECT_EQ(host.In(0x81), Handshake::Nak);
    // GET_INTERFACE for an interface the configuration lacks stalls.
    EXPECT_EQ(host.Get(kToInterface, USB_REQUEST_GET_INTERFACE, 0, 3, 1), std::nullopt);
}

// Endpoints with no behaviour still exist: OUT accepts any packet, even a zero-length one, and IN
// always NAKs.
TEST(ModelEndpointTest, EndpointsWithoutAFunctionTakeEverythingAndHaveNothing)
{
    Host host(ParseModel(R"({"device": {"vendorId": 1, "productId": 2}, "configuration": {"interfaces": [
        {"number": 0, "class": 255, "endpoints": [
            {"address": "0x81", "type": "bulk", "maxPacketSize": 512},
            {"address": "0x01", "type": "bulk", "maxPacketSize": 512}]}]}})"));
    ASSERT_TRUE(host.Configure(1));
    EXPECT_EQ(host.Out(0x01, Hex("01 02 03")), Handshake::Ack);
    EXPECT_EQ(host.Out(0x01, {}), Handshake::Ack);
    EXPECT_EQ(host.In(0x81), Handshake::Nak);
    // The direction bit is part of the address, so 0x81 has no OUT side and 0x01 has no IN side.
    EXPECT_EQ(host.Out(0x81, Hex("01")), Handshake::Stall); // IN endpoint: no such OUT endpoint
    EXPECT_EQ(host.In(0x01), Handshake::Stall);
}

// Covers GET_STATUS for each recipient, remote wake-up, endpoint halt, and what a bus reset
// clears.
TEST_F(ModelRequestTest, StatusFeaturesAndEndpointHalt)
{
    auto status = [&](UCHAR recipient, USHORT index) { return host.Get(recipient, USB_REQUEST_GET_STATUS, 0, index, 2); };
    // Bit 0 of device status is self-powered, as the configuration's C0 attributes say; bit 1,
    // remote wake-up, adds 02 after SET_FEATURE.
    EXPECT_EQ(status(kToDevice, 0), Hex("01 00")); // self-powered
    // GET_STATUS needs a wLength of 2, so 1 stalls.
    EXPECT_EQ(host.Get(kToDevice, USB_REQUEST_GET_STATUS, 0, 0, 1), std::nullopt);
    ASSERT_TRUE(host.Put(kToDevice, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0));
    EXPECT_EQ(status(kToDevice, 0), Hex("03 00"));
    ASSERT_TRUE(host.Put(kToDevice, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0));
    EXPECT_EQ(status(kToDevice, 0), Hex("01 00"));
    // An unknown feature selector stalls.
    EXPECT_FALSE(host.Put(kToDevice, USB_REQUEST_SET_FEATURE, 0x55, 0));

    EXPECT_EQ(status(kToInterface, 0), std::nullopt); // nothing is active before configuration
    EXPECT_EQ(status(kToEndpoint, 0x81), std::nullopt);
    // Endpoint 0 answers even while unconfigured, unlike 0x81 on the line above.
    EXPECT_EQ(status(kToEndpoint, 0x00), Hex("00 00")); // the default pipe is always there
    ASSERT_TRUE(host.Configure(1));
    EXPECT_EQ(status(kToInterface, 0), Hex("00 00"));
    EXPECT_EQ(status(kToInterface, 9), std::nullopt);
    EXPECT_EQ(status(kToEndpoint, 0x85), std::nullopt);

    // Bytes written to the diagnostic port are echoed on 0x82, which is about to be halted.
    ASSERT_TRUE(host.Out(0x02, Hex("41 42")) == Handshake::Ack);
    ASSERT_TRUE(host.Put(kToEndpoint, USB_REQUEST_SET_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x82));
    EXPECT_EQ(status(kToEndpoint, 0x82), Hex("01 00"));
    // A halted IN endpoint stalls rather than give up its data.
    EXPECT_EQ(host.In(0x82), Handshake::Stall);
    EXPECT_EQ(host.Out(0x02, Hex("43")), Handshake::Ack); // only that endpoint halts

    ASSERT_TRUE(host.Put(kToEndpoint, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x82));
    EXPECT_EQ(status(kToEndpoint, 0x82), Hex("00 00"));
    Bytes packet;
    EXPECT_EQ(host.In(0x82, &packet), Handshake::Ack);
    // After the halt clears, the 41 42 queued before it comes out intact.
    EXPECT_EQ(packet, Hex("41 42")); // nothing was lost while halted
    // Clearing a halt on an endpoint that does not exist stalls.
    EXPECT_FALSE(host.Put(kToEndpoint, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x85));

    // A bus reset clears halts, configuration and remote wake-up.
    ASSERT_TRUE(host.Put(kToEndpoint, USB_REQUEST_SET_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x81));
    ASSERT_TRUE(host.Put(kToDevice, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0));
    {
        std::lock_guard g(host.deviceLock);
        host.model->BusReset();
    }
    EXPECT_FALSE(host.Halted(0x81));
    EXPECT_EQ(status(kToDevice, 0), Hex("01 00"));
    EXPECT_EQ(host.Get(kToDevice, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1), Bytes{0});
}

// Checks CDC line coding and control line state per interface, and which recipients, interfaces,
// lengths and directions are refused.
TEST_F(ModelRequestTest, CdcLineCodingAndControlLineStateOnCommunicationsInterfaces)
{
    // Seven bytes: dwDTERate little-endian (0x2580 = 9600, 0x01C200 = 115200), then bCharFormat,
    // bParityType and bDataBits.
    const Bytes nineSixty = Hex("80 25 00 00 00 00 08"); // 9600 8N1
    const Bytes fast = Hex("00 C2 01 00 02 02 07");      // 115200, 2 stop bits, even parity, 7 bits
    auto getCoding = [&](USHORT interface) {
        return host.Get(kClass | kToInterface, USB_CDC_GET_LINE_CODING, 0, interface, 7);
    };
    // Class requests are refused until a configuration is set.
    EXPECT_EQ(getCoding(2), std::nullopt); // not configured
    ASSERT_TRUE(host.Configure(1));
    // Before any SET_LINE_CODING, an interface reports 9600 8N1.
    EXPECT_EQ(getCoding(2), nineSixty);

    ASSERT_TRUE(host.Put(kClass | kToInterface, USB_CDC_SET_LINE_CODING, 0, 2, fast));
    EXPECT_EQ(getCoding(2), fast);
    USB_CDC_LINE_CODING coding = host.model->LineCoding(2);
    EXPECT_EQ(coding.dwDTERate, 115200u);
    EXPECT_EQ(coding.bCharFormat, USB_CDC_STOP_BITS_2);
    EXPECT_EQ(coding.bParityType, USB_CDC_PARITY_EVEN);
    EXPECT_EQ(coding.bDataBits, 7);
    EXPECT_EQ(getCoding(0), nineSixty); // each interface has its own
    // A wLength of 4 cuts the reply to just the rate.
    EXPECT_EQ(host.Get(kClass | kToInterface, USB_CDC_GET_LINE_CODING, 0, 2, 4), Hex("00 C2 01 00"));

    // wValue carries the line state bits; 3 sets both bits and 1 sets only bit 0, each kept per
    // interface.
    ASSERT_TRUE(host.Put(kClass | kToInterface, USB_CDC_SET_CONTROL_LINE_STATE, 3, 2));
    EXPECT_EQ(host.model->ControlLineState(2), 3);
    ASSERT_TRUE(host.Put(kClass | kToInterface, USB_CDC_SET_CONTROL_LINE_STATE, 1, 0));
    EXPECT_EQ(host.model->ControlLineState(0), 1);
    EXPECT_EQ(host.model->ControlLineState(2), 3);

    // Refused: a short line coding, the data interface (class 10), an
    // interface that does not exist, a request the model does not know,
    // the wrong direction, another recipient.
    EXPECT_FALSE(host.Put(kClass | kToInterface, USB_CDC_SET_LINE_CODING, 0, 2, Hex("00 C2 01 00 00 00")));
    // The short coding above changed nothing.
    EXPECT_EQ(getCoding(2), fast);
    EXPECT_FALSE(host.Put(kClass | kToInterface, USB_CDC_SET_CONTROL_LINE_STATE, 3, 3));
    EXPECT_EQ(getCoding(3), std::nullopt);
    EXPECT_EQ(getCoding(9), std::nullopt);
    EXPECT_FALSE(host.Put(kClass | kToInterface, 0x7F, 0, 2));
    EXPECT_FALSE(host.Put(kClass | kToInterface, USB_CDC_GET_LINE_CODING, 0, 2));
    EXPECT_FALSE(host.Put(kClass | kToEndpoint, USB_CDC_SET_CONTROL_LINE_STATE, 3, 0x83));
}

// Checks that an installed control handler sees class and vendor requests before the model does,
// and that returning nullopt lets the model answer.
TEST_F(ModelRequestTest, ControlHandlerAnswersClassAndVendorRequestsFirst)
{
    EXPECT_EQ(host.Get(kVendor | kToDevice, 0x42, 0, 0, 4), std::nullopt); // nobody answers vendor requests
    int asked = 0;
    host.model->SetControlHandler([&](const USB_DEFAULT_PIPE_SETUP_PACKET &s, UCHAR *data)
                                      -> std::optional<DeviceModel::ControlOutcome> {
        ++asked;
        // nullopt passes the request on; the model then answers it or stalls.
        if (s.bRequest != 0x42) return std::nullopt;
        std::memcpy(data, "\x01\x02\x03", 3);
        return DeviceModel::ControlOutcome{false, 3};
    });
    // The handler's three bytes are returned although wLength is 4.
    EXPECT_EQ(host.Get(kVendor | kToDevice, 0x42, 0, 0, 4), Hex("01 02 03"));
    ASSERT_TRUE(host.Configure(1));
    // Not the handler's: the model's own class requests still answer.
    EXPECT_EQ(host.Get(kClass | kToInterface, USB_CDC_GET_LINE_CODING, 0, 2, 7), Hex("80 25 00 00 00 00 08"));
    // Standard requests never reach it.
    EXPECT_EQ(host.Get(kToDevice, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1), Bytes{1});
    // Two calls: the vendor request and the class request. SET_CONFIGURATION and GET_CONFIGURATION
    // never reached the handler.
    EXPECT_EQ(asked, 2);
}

// ---------------------------------------------------------------------- faults

FaultDecision Begin(Host &host, UCHAR ep)
{
    // Takes the device lock as the controller would before asking the model how to treat the next
    // transfer on ep.
    std::lock_guard g(host.deviceLock);
    return host.model->BeginTransfer(ep);
}

bool Move(Host &host, UCHAR ep, uint64_t bytes)
{
    std::lock_guard g(host.deviceLock);
    // Reports whether moving this many bytes on ep sets off the disconnect-after-bytes fault.
    return host.model->MoveBytes(ep, bytes);
}

// With stallAfterTransfers = 2, transfers 0 and 1 pass and the third BeginTransfer halts the
// endpoint. The fault is then used up, so after CLEAR_FEATURE transfers go through.
TEST_F(ModelRequestTest, StallAfterTransfersHaltsOnceUntilCleared)
{
    ASSERT_TRUE(host.Configure(1));
    EndpointFaults faults;
    faults.stallAfterTransfers = 2;
    host.model->SetFaults(0x02, faults);
    for (int i = 0; i < 2; ++i) {
        FaultDecision d = Begin(host, 0x02);
        EXPECT_EQ(d.fail, std::nullopt);
        EXPECT_EQ(host.Out(0x02, Hex("01")), Handshake::Ack) << "transfer " << i;
    }
    Begin(host, 0x02); // the third transfer meets the halt
    EXPECT_TRUE(host.Halted(0x02));
    EXPECT_EQ(host.Out(0x02, Hex("01")), Handshake::Stall);
    EXPECT_EQ(host.Get(kToEndpoint, USB_REQUEST_GET_STATUS, 0, 0x02, 2), Hex("01 00"));
    ASSERT_TRUE(host.Put(kToEndpoint, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x02));
    Begin(host, 0x02);
    EXPECT_EQ(host.Out(0x02, Hex("01")), Handshake::Ack); // once only
    // Once it has fired, the fault is removed rather than counting again.
    EXPECT_EQ(host.model->Faults(0x02).stallAfterTransfers, std::nullopt);

    // On the default pipe the halt is a protocol stall: the next request
    // stalls and the one after it is answered.
    faults.stallAfterTransfers = 0;
    host.model->SetFaults(0x00, faults);
    Begin(host, 0x00);
    EXPECT_EQ(host.Get(kToDevice, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1), std::nullopt);
    Begin(host, 0x00);
    EXPECT_EQ(host.Get(kToDevice, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1), Bytes{1});
    // A protocol stall leaves no halt behind on endpoint 0.
    EXPECT_EQ(host.Get(kToEndpoint, USB_REQUEST_GET_STATUS, 0, 0x00, 2), Hex("00 00"));
}

// failNext counts down once per BeginTransfer and returns failStatus while it lasts; delayMs
// applies to every transfer and does not count down.
TEST_F(ModelRequestTest, FailNextDelayAndNeverCompleteAreHandedToTheController)
{
    EndpointFaults faults;
    faults.failNext = 2;
    faults.failStatus = USBD_STATUS_CRC;
    faults.delayMs = 25;
    host.model->SetFaults(0x81, faults);
    for (int i = 0; i < 2; ++i) {
        FaultDecision d = Begin(host, 0x81);
        EXPECT_THAT(d.fail, testing::Optional(::vorn::test::UsbdStatusIs(USBD_STATUS_CRC))) << "transfer " << i;
        EXPECT_EQ(d.delayMs, 25u);
    }
    FaultDecision d = Begin(host, 0x81);
    EXPECT_EQ(d.fail, std::nullopt);
    EXPECT_EQ(d.delayMs, 25u);
    EXPECT_FALSE(d.neverComplete);
    // failNext is left at 0 after its two failures.
    EXPECT_EQ(host.model->Faults(0x81).failNext, 0u);

    EndpointFaults stuck;
    stuck.neverComplete = true;
    // SetFaults replaces the whole set, so the earlier 25 ms delay is gone.
    host.model->SetFaults(0x81, stuck);
    d = Begin(host, 0x81);
    EXPECT_TRUE(d.neverComplete);
    EXPECT_EQ(d.delayMs, 0u);

    d = Begin(host, 0x01); // an endpoint without faults
    EXPECT_EQ(d.fail, std::nullopt);
    EXPECT_FALSE(d.neverComplete);
    EXPECT_EQ(d.delayMs, 0u);
    // Without a disconnectAfterBytes fault, even 2^30 bytes never trigger a disconnect.
    EXPECT_FALSE(Move(host, 0x01, 1u << 30));
}

// disconnectAfterBytes fires on the byte that reaches the limit: 512 + 488 = 1000. It fires once,
// and the count is per endpoint and restarts with SetFaults.
TEST_F(ModelRequestTest, DisconnectAfterBytesCountsFromSetFaultsAndFiresOnce)
{
    EndpointFaults faults;
    faults.disconnectAfterBytes = 1000;
    host.model->SetFaults(0x82, faults);
    EXPECT_FALSE(Move(host, 0x82, 512));
    EXPECT_FALSE(Move(host, 0x02, 512)); // each endpoint counts its own bytes
    EXPECT_TRUE(Move(host, 0x82, 488));
    // It has fired once already, so more bytes do not fire it again.
    EXPECT_FALSE(Move(host, 0x82, 512));

    // Setting faults starts the counters again.
    faults.disconnectAfterBytes = 600;
    host.model->SetFaults(0x82, faults);
    EXPECT_FALSE(Move(host, 0x82, 599));
    // 599 + 1 = 600 counted from the new SetFaults, not from the 1000 bytes before it.
    EXPECT_TRUE(Move(host, 0x82, 1));

    faults = {};
    faults.stallAfterTransfers = 1;
    host.model->SetFaults(0x82, faults);
    Begin(host, 0x82);
    // Setting the faults again restarts the transfer count, so the Begin that follows counts as
    // the first and does not halt; only the next one does.
    host.model->SetFaults(0x82, faults);
    Begin(host, 0x82);
    EXPECT_FALSE(host.Halted(0x82));
    Begin(host, 0x82);
    EXPECT_TRUE(host.Halted(0x82));
}

} // namespace
} // namespace vorn::usb
