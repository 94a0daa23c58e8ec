// The description loader: the built-in phones' descriptors byte for byte,
// the malformed phones' faults, and errors that name the file and field.
#include <usbcdc.h>
#include <usbspec.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/model_helpers.hpp"
#include "support/status_matchers.hpp"
#include "usbhost/functions.hpp"
#include "usbhost/model_loader.hpp"
#include "vorn_modes.h"

namespace vorn::usb {
namespace {

// Joins several hex texts into one byte vector in the order given, so a long descriptor set can be
// written one descriptor per piece, as kDefaultConfiguration below is.
Bytes Cat(std::initializer_list<const char *> pieces)
{
    Bytes out;
    for (const char *p : pieces) {
        Bytes b = Hex(p);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Tests run from another directory can point VORN_TEST_DATA at the data files; otherwise they are
// looked up in "data" beside this source file, using the path __FILE__ holds at build time.
std::string DataFile(const char *name)
{
    const char *dir = std::getenv("VORN_TEST_DATA");
    std::filesystem::path base = dir ? std::filesystem::path(dir) : std::filesystem::path(__FILE__).parent_path() / "data";
    return (base / name).string();
}

// The default phone's configuration as the description spells it out.
// Strings: 1 manufacturer, 2 product, 3 serial number, 4..6 the interfaces.
const Bytes kDefaultConfiguration = Cat({
    "09 02 B1 00 04 01 00 C0 32", // 177 bytes, 4 interfaces, self-powered, 100 mA
    // modem port: MDLM protocol 1
    "09 04 00 00 02 02 0A 01 04",
    "05 24 00 10 01",
    "15 24 12 00 01  0A 6F 3E 52 7C 1D 4B 8E 9F 21 3D 5C 7B 9A 1E 64",
    "06 24 13 00 00 00",
    "07 05 81 02 00 02 00",
    "07 05 01 02 00 02 00",
    // diagnostic port: MDLM protocol 0
    "09 04 01 00 02 02 0A 00 05",
    "05 24 00 10 01",
    "15 24 12 00 01  D3 B1 F0 A7 5E 62 4C 9B 8A 14 6F 2E 0C 7D 9B 35",
    "06 24 13 00 00 00",
    "07 05 82 02 00 02 00",
    "07 05 02 02 00 02 00",
    // ACM control interface, its union naming interface 3
    "09 04 02 00 01 02 02 01 06",
    "05 24 00 10 01",
    "05 24 01 03 03",
    "04 24 02 02",
    "05 24 06 02 03",
    "07 05 83 03 10 00 09",
    // ACM data interface
    "09 04 03 00 02 0A 00 00 00",
    "07 05 84 02 00 02 00",
    "07 05 03 02 00 02 00",
});

// Finds every .json file in the built-in directory and checks that each one loads under its file
// stem, has configuration 1, and has an 18-byte device descriptor.
TEST(ModelLoaderTest, EveryBuiltInDescriptionLoadsUnderItsName)
{
    std::vector<std::string> dirs = DefaultModelDirectories();
    // The built-in directory is the last one DefaultModelDirectories returns; the search-path test
    // below shows any VORN_MODEL_PATH entries coming first.
    ASSERT_FALSE(dirs.empty());
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dirs.back()))
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    // An empty directory would let the loop below pass without checking anything, so an empty
    // result fails here and names the directory.
    ASSERT_FALSE(names.empty()) << dirs.back();
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::shared_ptr<DeviceModel> model = LoadModel(name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->name(), name);
        ASSERT_NE(model->FindConfiguration(1), nullptr);
        EXPECT_EQ(model->deviceDescriptor().bLength, 18);
    }
}

// Compares the loaded default phone with the bytes its description spells out, then checks its
// string table and which function is bound to each interface.
TEST(ModelLoaderTest, DefaultPhoneDescriptorsAreWhatTheDescriptionSays)
{
    std::shared_ptr<DeviceModel> model = LoadModel("default-phone");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->speed(), Speed::High);
    EXPECT_EQ(model->layout().deviceDescriptor, Hex("12 01 00 02 02 00 00 40 09 12 01 00 00 01 01 02 03 01"));
    ASSERT_EQ(model->layout().configurations.size(), 1u);
    EXPECT_EQ(model->layout().configurations[0].bytes, kDefaultConfiguration);

    EXPECT_EQ(model->StringUtf8(1), "Vorn");
    EXPECT_EQ(model->StringUtf8(2), "Vorn Simulated Phone");
    EXPECT_EQ(model->StringUtf8(3), "VRN0000000001");
    EXPECT_EQ(model->StringUtf8(4), "Vorn Modem");
    EXPECT_EQ(model->StringUtf8(5), "Vorn Diagnostics");
    EXPECT_EQ(model->StringUtf8(6), "Vorn Serial");
    // Index 7 is one past the six strings, and index 0 is the language table rather than a string,
    // so neither gives text.
    EXPECT_EQ(model->StringUtf8(7), std::nullopt);
    EXPECT_EQ(model->StringUtf8(0), std::nullopt);

    // The modem port answers AT commands, the diagnostic port and the ACM
    // data interface echo; the ACM control interface has no behaviour.
    EXPECT_STREQ(model->FunctionFor(0)->Kind(), "modem");
    EXPECT_STREQ(model->FunctionFor(1)->Kind(), "echo");
    // Interface 2 has no behaviour in its description, so FunctionFor returns null; Kind() is
    // called only on interfaces that have one.
    EXPECT_EQ(model->FunctionFor(2), nullptr);
    EXPECT_STREQ(model->FunctionFor(3)->Kind(), "echo");
}

// The built-in phones certify their serial functions with the mode GUIDs
// the drivers are built with: each MDLM functional descriptor's GUID is one
// of the shared constants, protocol 1 carrying the high-speed port's and
// protocol 0 the diagnostic port's. Every built-in description is checked
// as written (the malformed ones too); the well-formed ones also on the
// wire, where the GUID's fields are sent most significant byte first.
TEST(ModelLoaderTest, BuiltInPhonesCarryTheDriversModeGuids)
{
    // Sends Data1, Data2 and Data3 most significant byte first, then the eight Data4 bytes as they
    // are, giving the 16 bytes that follow the five-byte MDLM header.
    auto wire = [](const GUID &g) {
        Bytes b = {UCHAR(g.Data1 >> 24), UCHAR(g.Data1 >> 16), UCHAR(g.Data1 >> 8), UCHAR(g.Data1),
                   UCHAR(g.Data2 >> 8),  UCHAR(g.Data2),       UCHAR(g.Data3 >> 8), UCHAR(g.Data3)};
        b.insert(b.end(), g.Data4, g.Data4 + 8);
        return b;
    };
    // Formats the GUID in braces with upper-case hex, the form the descriptions are compared
    // against: 38 characters plus the terminator, which fits in the 40-byte buffer.
    auto text = [](const GUID &g) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                      static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                      g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
        return std::string(buffer);
    };
    // Protocol 1 expects the high-speed port's GUID; every other protocol, including the 0 that an
    // absent "protocol" field becomes, expects the diagnostic GUID.
    auto expected = [](int protocol) -> const GUID & { return protocol == 1 ? VORN_MODE_GUID_HSPT : VORN_MODE_GUID_DIAG; };

    // One row per built-in phone, holding whether its bytes can be walked and how many MDLM
    // descriptors it should carry.
    struct Case {
        const char *name;
        bool wellFormed; // its configuration descriptor can be walked to the end
        // Two unless stated: the single-port phones carry one MDLM descriptor each.
        int mdlm = 2;    // MDLM functional descriptors: the modem and the diagnostic port
    };
    const Case cases[] = {
        {"default-phone", true},
        {"full-speed-phone", true},
        {"composite-iad-phone", true},
        {"modem-port-phone", true, 1},
        {"diag-port-phone", true, 1},
        {"malformed-mdlm-short", false},
        {"malformed-total-long", false},
        {"malformed-total-short", false},
        {"malformed-union-missing", false},
        {"malformed-zero-length", false},
    };
    // No built-in description escapes the table.
    const std::string dir = DefaultModelDirectories().back();
    // Every .json stem in the built-in directory must have a row, so a newly added phone cannot go
    // unchecked.
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        const std::string stem = entry.path().stem().string();
        EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case &c) { return stem == c.name; }))
            << stem << " is a built-in phone the table does not check";
    }

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // As written: every mdlm entry of every interface.
        std::ifstream in(FindModelFile(c.name));
        ASSERT_TRUE(in) << FindModelFile(c.name);
        const nlohmann::json description = nlohmann::json::parse(in);
        int written = 0;
        for (const auto &interface : description.at("configuration").at("interfaces")) {
            const int protocol = interface.value("protocol", 0);
            for (const auto &f : interface.value("functional", nlohmann::json::array())) {
                // Only functional entries of type "mdlm" carry a GUID; other entries, and
                // interfaces with no "functional" list, are skipped.
                if (f.value("type", "") != "mdlm") continue;
                EXPECT_EQ(f.value("guid", ""), text(expected(protocol)))
                    << "interface " << interface.value("number", -1) << ", protocol " << protocol;
                ++written;
            }
        }
        EXPECT_EQ(written, c.mdlm);
        // The malformed phones are checked only as written, because their configuration bytes
        // cannot be walked to the end.
        if (!c.wellFormed) continue;

        // On the wire.
        std::shared_ptr<DeviceModel> model = LoadModel(c.name);
        ASSERT_NE(model, nullptr);
        const Bytes &b = model->FindConfiguration(1)->bytes;
        int found = 0;
        UCHAR protocol = 0xFF;
        // Steps from descriptor to descriptor by bLength. It stops at a zero bLength, which would
        // otherwise loop forever, or when fewer than two bytes remain.
        for (size_t i = 0; i + 1 < b.size() && b[i] != 0; i += b[i]) {
            // Remembers bInterfaceProtocol (byte 7) of the latest interface descriptor, so every
            // MDLM descriptor is judged by the interface it follows.
            if (b[i + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && i + 7 < b.size()) protocol = b[i + 7];
            if (b[i + 1] != 0x24 || i + 21 > b.size() || b[i + 2] != 0x12) continue; // CS_INTERFACE, MDLM
            // The GUID is bytes 5 to 20 of the 21-byte MDLM descriptor; the check above skips any
            // MDLM descriptor too short to hold them.
            Bytes guid(b.begin() + i + 5, b.begin() + i + 21);
            EXPECT_EQ(guid, wire(expected(protocol)))
                << "MDLM descriptor at offset " << i << ", interface protocol " << int(protocol);
            ++found;
        }
        EXPECT_EQ(found, c.mdlm);
    }
}

// Loads the full-speed phone and checks both its parsed layout and its raw bytes: full speed, USB
// 1.10 and 64-byte bulk packets.
TEST(ModelLoaderTest, FullSpeedPhoneHas64BytePacketsAndFullSpeedVersion)
{
    std::shared_ptr<DeviceModel> model = LoadModel("full-speed-phone");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->speed(), Speed::Full);
    EXPECT_EQ(model->deviceDescriptor().bcdUSB, 0x0110);
    const ConfigurationLayout *c = model->FindConfiguration(1);
    ASSERT_NE(c, nullptr);
    size_t bulk = 0;
    for (const InterfaceLayout &i : c->interfaces)
        for (const EndpointLayout &e : i.endpoints)
            if (e.type() == USB_ENDPOINT_TYPE_BULK) {
                EXPECT_EQ(e.maxPacketSize, 64) << std::hex << int(e.address);
                ++bulk;
            }
    // Six bulk endpoints: an IN and an OUT for each of the modem port, the diagnostic port and the
    // ACM data interface.
    EXPECT_EQ(bulk, 6u);
    // The same on the wire: walk the endpoint descriptors of the bytes.
    const Bytes &b = c->bytes;
    for (size_t at = 0; at + 1 < b.size() && b[at] != 0; at += b[at]) {
        // The low two bits of bmAttributes (byte 3) are the transfer type, and wMaxPacketSize is
        // bytes 4 and 5, little-endian.
        if (b[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && (b[at + 3] & 3) == USB_ENDPOINT_TYPE_BULK) {
            EXPECT_EQ(b[at + 4] | b[at + 5] << 8, 64) << "endpoint descriptor at " << at;
        }
    }
}

// Checks the composite phone's device class triple and that each interface association descriptor
// sits right before the interface it starts.
TEST(ModelLoaderTest, CompositePhonePutsAnAssociationBeforeEachFunction)
{
    std::shared_ptr<DeviceModel> model = LoadModel("composite-iad-phone");
    ASSERT_NE(model, nullptr);
    const USB_DEVICE_DESCRIPTOR &d = model->deviceDescriptor();
    EXPECT_EQ(d.bDeviceClass, 0xEF);
    EXPECT_EQ(d.bDeviceSubClass, 2);
    EXPECT_EQ(d.bDeviceProtocol, 1);

    // Each association followed at once by the interface it starts.
    const Bytes &b = model->FindConfiguration(1)->bytes;
    std::vector<Bytes> associations;
    for (size_t at = 0; at + 1 < b.size() && b[at] != 0; at += b[at]) {
        if (b[at + 1] != USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) continue;
        associations.emplace_back(b.begin() + at, b.begin() + at + b[at]);
        size_t next = at + b[at];
        // Makes sure the descriptor after the association has at least three bytes before its type
        // and number are read.
        ASSERT_LT(next + 2, b.size());
        EXPECT_EQ(b[next + 1], USB_INTERFACE_DESCRIPTOR_TYPE);
        // Byte 2 is bFirstInterface in the association and bInterfaceNumber in the interface
        // descriptor, so the two must match.
        EXPECT_EQ(b[next + 2], b[at + 2]) << "bFirstInterface";
    }
    // Three associations of 8 bytes: interfaces 0 and 1 alone, then interfaces 2 and 3 together
    // (count 2 in the third), which pairs ACM control with ACM data.
    EXPECT_EQ(associations, (std::vector<Bytes>{Hex("08 0B 00 01 02 0A 01 04"), Hex("08 0B 01 01 02 0A 00 05"),
                                                Hex("08 0B 02 02 02 02 01 06")}));
    // wTotalLength (bytes 2 and 3, little-endian) must equal the number of bytes actually built
    // once the associations are added.
    EXPECT_EQ(b[2] | b[3] << 8, static_cast<int>(b.size()));
    EXPECT_STREQ(model->FunctionFor(0)->Kind(), "modem");
    EXPECT_STREQ(model->FunctionFor(1)->Kind(), "echo");
    EXPECT_STREQ(model->FunctionFor(3)->Kind(), "echo");
}

// Each malformed phone is the default phone's configuration with one
// deliberate fault; wTotalLength is set to what the firmware claims.
TEST(ModelLoaderTest, MalformedPhonesSendTheFaultTheyPromise)
{
    // Each case describes how kDefaultConfiguration is edited: erase `erase` bytes at offset `at`,
    // insert `insert` there, then write `totalLength` into wTotalLength.
    struct Case {
        const char *name;
        size_t at, erase;
        Bytes insert;
        unsigned totalLength;
    } cases[] = {
        {"malformed-zero-length", 23, 0, Hex("00 24 00 10 01"), 182},
        {"malformed-total-short", 0, 0, {}, 64},
        {"malformed-total-long", 0, 0, {}, 241},
        {"malformed-union-missing", 146, 1, Hex("07"), 177},
        {"malformed-mdlm-short", 23, 21, Hex("0A 24 12 00 01 0A 6F 3E 52 7C"), 166},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected = kDefaultConfiguration;
        // Erasing and then inserting at the same offset replaces bytes, and a zero erase makes it
        // a pure insertion.
        expected.erase(expected.begin() + c.at, expected.begin() + c.at + c.erase);
        expected.insert(expected.begin() + c.at, c.insert.begin(), c.insert.end());
        // wTotalLength is little-endian: 182 becomes B6 00 and 241 becomes F1 00.
        expected[2] = static_cast<UCHAR>(c.totalLength & 0xFF);
        expected[3] = static_cast<UCHAR>(c.totalLength >> 8);
        std::shared_ptr<DeviceModel> model = LoadModel(c.name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->FindConfiguration(1)->bytes, expected);
    }
}

// Checks that GUID text becomes 16 bytes in the order they are written, and that malformed text is
// refused.
TEST(ModelLoaderTest, GuidTextGoesOnTheWireInTextualOrder)
{
    UCHAR bytes[16];
    ASSERT_TRUE(GuidTextToBytes("{0A6F3E52-7C1D-4B8E-9F21-3D5C7B9A1E64}", bytes));
    EXPECT_EQ(Bytes(bytes, bytes + 16), Hex("0A 6F 3E 52 7C 1D 4B 8E 9F 21 3D 5C 7B 9A 1E 64"));
    // Braces are optional and lower-case hex is accepted.
    ASSERT_TRUE(GuidTextToBytes("d3b1f0a7-5e62-4c9b-8a14-6f2e0c7d9b35", bytes));
    EXPECT_EQ(Bytes(bytes, bytes + 16), Hex("D3 B1 F0 A7 5E 62 4C 9B 8A 14 6F 2E 0C 7D 9B 35"));
    // In turn: empty text, a last group of 11 digits, a non-hex G, a plus in place of a hyphen,
    // and a missing closing brace.
    for (const char *bad : {"", "{0A6F3E52-7C1D-4B8E-9F21-3D5C7B9A1E6}", "{0A6F3E52-7C1D-4B8E-9F21-3D5C7B9A1E6G}",
                            "{0A6F3E52+7C1D-4B8E-9F21-3D5C7B9A1E64}", "{0A6F3E52-7C1D-4B8E-9F21-3D5C7B9A1E64"})
        EXPECT_FALSE(GuidTextToBytes(bad, bytes)) << bad;
}

// ---------------------------------------------------------- small descriptions

// A minimal description around one interface.
std::string WithInterface(const std::string &interface)
{
    // vendorId is given as hex text and productId as a number, so every test built on this helper
    // parses both forms.
    return R"({"device": {"vendorId": "0x1209", "productId": 7}, "configuration": {"interfaces": [)" + interface +
           "]}}";
}

// A minimal description with the device fields given.
std::string WithDevice(const std::string &fields)
{
    // Leaves the interface list empty, so only device fields can produce an error.
    return R"({"device": {)" + fields + R"(}, "configuration": {"interfaces": []}})";
}

// The fixed path gives every parsed model the name "t" (the stem) and every error the prefix
// "phones/t.json: ".
std::shared_ptr<DeviceModel> Parse(const std::string &json) { return ParseModel(json, "phones/t.json"); }

// Checks the defaults the loader fills in (name from the file stem, high speed, language 0x0409)
// and that number fields may be decimal or 0x-prefixed text.
TEST(ModelLoaderTest, DefaultsNameAndNumbers)
{
    std::shared_ptr<DeviceModel> model =
        Parse(WithInterface(R"({"number": 0, "class": "10", "subClass": "0x0A", "protocol": 255,
                                 "endpoints": [{"address": 129, "type": "interrupt", "maxPacketSize": "8"}]})"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->name(), "t"); // the file's stem
    EXPECT_EQ(model->speed(), Speed::High);
    EXPECT_EQ(model->layout().strings.languages, std::vector<USHORT>{0x0409});
    // Text is decimal, or hexadecimal after 0x.
    EXPECT_EQ(model->FindConfiguration(1)->bytes,
              Cat({"09 02 19 00 01 01 00 80 32", "09 04 00 00 01 0A 0A FF 00", "07 05 81 03 08 00 01"}));
    // idVendor 0x1209 goes on the wire as 09 12 (little-endian), productId 7 as 07 00, and the
    // string indices are 0 because no strings were given.
    EXPECT_EQ(model->layout().deviceDescriptor, Hex("12 01 00 02 00 00 00 40 09 12 07 00 00 01 00 00 00 01"));
}

TEST(ModelLoaderTest, StringsAreIndexedInOrderOfFirstAppearanceAndShared)
{
    std::shared_ptr<DeviceModel> model = Parse(R"({
        "languages": ["0x0409", "0x0407"],
        "device": {"vendorId": 1, "productId": 2, "manufacturer": "Vorn",
                   "product": {"0x0409": "Phone", "0x0407": "Telefon"}, "serialNumber": "Vorn"},
        "configuration": {"string": "Main",
            "interfaces": [{"number": 0, "class": 255, "string": "Main",
                            "association": {"count": 1, "string": "Pair"}}]}})");
    ASSERT_NE(model, nullptr);
    const USB_DEVICE_DESCRIPTOR &d = model->deviceDescriptor();
    EXPECT_EQ(d.iManufacturer, 1);
    EXPECT_EQ(d.iProduct, 2);
    EXPECT_EQ(d.iSerialNumber, 1);
    const Bytes &c = model->FindConfiguration(1)->bytes;
    // The configuration string "Main" gets 3 (iConfiguration), the association's "Pair" gets 4,
    // and the interface's "Main" reuses 3. Total 0x1A = 26 = 9 + 8 + 9.
    EXPECT_EQ(c, Cat({"09 02 1A 00 01 01 03 80 32", "08 0B 00 01 FF 00 00 04", "09 04 00 00 00 FF 00 00 03"}));
    EXPECT_EQ(model->layout().strings.Find(2, 0x0407), u"Telefon");
    EXPECT_EQ(model->layout().strings.Find(2, 0x0409), u"Phone");
    // 0x0411 is not in the language table, so the text of the first listed language, 0x0409, is
    // returned.
    EXPECT_EQ(model->layout().strings.Find(2, 0x0411), u"Phone"); // first language
    // A plain string applies to every language in the table.
    EXPECT_EQ(model->layout().strings.Find(1, 0x0407), u"Vorn");
}

// Checks that explicit count and length fields override the computed ones, and that "raw" entries
// go out byte for byte.
TEST(ModelLoaderTest, ForcedFieldsAndRawBytesGoOutAsGiven)
{
    std::shared_ptr<DeviceModel> model = Parse(R"({
        "device": {"vendorId": 1, "productId": 2, "numConfigurations": 3},
        "configuration": {"numInterfaces": 9, "totalLength": 4096, "interfaces": [
            {"number": 0, "class": 2, "numEndpoints": 5, "functional": [
                {"type": "header", "length": 7},
                {"type": "union", "master": 0, "slaves": [1, 2], "length": 4},
                {"type": "raw", "bytes": "03:24:FF"}]}]}})");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->deviceDescriptor().bNumConfigurations, 3);
    // wTotalLength 4096 goes out as 00 10 and bNumInterfaces as 9 although one interface exists.
    // The header is padded with zeros to 7 bytes, the union is cut to 4 so slaves 1 and 2 drop,
    // and the raw bytes accept colons.
    EXPECT_EQ(model->FindConfiguration(1)->bytes,
              Cat({"09 02 00 10 09 01 00 80 32", "09 04 00 00 05 02 00 00 00", "07 24 00 10 01 00 00", "04 24 06 00",
                   "03 24 FF"}));

    // A "raw" configuration replaces the generated descriptor set entirely, even its header.
    model = Parse(R"({"device": {"vendorId": 1, "productId": 2},
                      "configuration": {"raw": "09 02 09 00 00 01 00 80 00", "interfaces": []}})");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->FindConfiguration(1)->bytes, Hex("09 02 09 00 00 01 00 80 00"));
}

TEST(ModelLoaderTest, BehavioursAndFaultsAreBound)
{
    // LoadModel also takes a file path, and the model is named after that file's stem.
    std::shared_ptr<DeviceModel> model = LoadModel(DataFile("model-faulty-phone.json"));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->name(), "model-faulty-phone");
    EXPECT_STREQ(model->FunctionFor(0)->Kind(), "scripted");
    EXPECT_STREQ(model->FunctionFor(1)->Kind(), "source-sink");
    // FunctionAs gives the typed function, so the seed from the description can be read back.
    EXPECT_EQ(model->FunctionAs<StreamFunction>(1)->seed(), 77u);
    EXPECT_STREQ(model->FunctionFor(2)->Kind(), "sink");

    // Faults are looked up by endpoint address; 0x81 has every kind set except neverComplete.
    EndpointFaults in = model->Faults(0x81);
    EXPECT_EQ(in.stallAfterTransfers, 3u);
    EXPECT_EQ(in.failNext, 2u);
    EXPECT_USBD(USBD_STATUS_DEV_NOT_RESPONDING, in.failStatus);
    EXPECT_EQ(in.delayMs, 5u);
    EXPECT_FALSE(in.neverComplete);
    EXPECT_EQ(in.disconnectAfterBytes, 4096u);
    EndpointFaults out = model->Faults(0x01);
    EXPECT_TRUE(out.neverComplete);
    EXPECT_USBD(USBD_STATUS_CRC, out.failStatus); // given as a number
    EXPECT_EQ(out.stallAfterTransfers, std::nullopt);
    // An endpoint with no faults in its description reports zero failNext.
    EXPECT_EQ(model->Faults(0x82).failNext, 0u); // none given
}

// Each case is a description and the error text expected after the path prefix; the dotted path
// names the field, with list indices in brackets.
TEST(ModelLoaderTest, ErrorsNameTheFileAndTheField)
{
    const std::string ep = R"({"number": 0, "class": 2, "endpoints": [%]})";
    // Puts one or more endpoint objects into the interface template at the '%' marker, so each
    // endpoint case differs only in its endpoint list.
    auto endpoint = [&](const std::string &e) {
        std::string i = ep;
        return WithInterface(i.replace(i.find('%'), 1, e));
    };
    struct Case {
        std::string json;
        std::string error; // after "phones/t.json: "
    } cases[] = {
        {"[1, 2]", "the description must be a JSON object"},
        {R"({"devise": {}})", "devise: unknown field"},
        {R"({"configuration": {"interfaces": []}})", "device: missing"},
        {R"({"device": {"productId": 2}, "configuration": {"interfaces": []}})", "device.vendorId: missing"},
        {R"({"speed": "super", "device": {}})", "speed: \"super\" is neither \"high\" nor \"full\""},
        {R"({"languages": [], "device": {}})", "languages: must be a list of LANGIDs"},
        {WithDevice(R"("vendorId": 1, "productId": 2, "maxPacketSize0": 20)"),
         "device.maxPacketSize0: 20 is not 8, 16, 32 or 64"},
        {WithDevice(R"("vendorId": "0x1_209", "productId": 2)"), "device.vendorId: \"0x1_209\" is not a number"},
        {WithDevice(R"("vendorId": " 7", "productId": 2)"), "device.vendorId: \" 7\" is not a number"},
        {WithDevice(R"("vendorId": "+7", "productId": 2)"), "device.vendorId: \"+7\" is not a number"},
        {WithDevice(R"("vendorId": 1, "productId": "0110")"),
         "device.productId: \"0110\" has a leading zero (hexadecimal is written 0x0110)"},
        {WithDevice(R"("vendorId": "0x", "productId": 2)"), "device.vendorId: \"0x\" is not a number"},
        {WithDevice(R"("vendorId": "99999999999999999999", "productId": 2)"),
         "device.vendorId: \"99999999999999999999\" is not a number"},
        {WithDevice(R"("vendorId": 1.5, "productId": 2)"), "device.vendorId: must be a whole number"},
        {WithDevice(R"("vendorId": true, "productId": 2)"), "device.vendorId: must be a number"},
        {WithDevice(R"("vendorId": 1, "productId": 65536)"), "device.productId: 65536 is out of range 0..65535"},
        {WithDevice(R"("vendorId": 1, "productId": 2, "product": {"0x0407": "Telefon"})"),
         "device.product.0x0407: is not in the language table"},
        {WithInterface(R"({"class": 2})"), "configuration.interfaces[0].number: missing"},
        {WithInterface(R"({"number": 0, "class": -1})"), "configuration.interfaces[0].class: -1 is out of range 0..255"},
        {WithInterface(R"({"number": 0, "class": 2}, {"number": 0, "class": 10})"),
         "configuration.interfaces[1]: interface 0 alternate setting 0 is described twice"},
        {WithInterface(R"({"number": 0, "class": 2, "functional": [{"type": "hdr"}]})"),
         "configuration.interfaces[0].functional[0].type: \"hdr\" is not one of header, callManagement, acm, union, "
         "mdlm, mdlmDetail, raw"},
        {WithInterface(R"({"number": 0, "class": 2, "functional": [{"type": "mdlm", "guid": "{0A6F3E52}"}]})"),
         "configuration.interfaces[0].functional[0].guid: \"{0A6F3E52}\" is not a GUID "
         "({xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx})"},
        {WithInterface(R"({"number": 0, "class": 2, "functional": [{"type": "union", "master": 0}]})"),
         "configuration.interfaces[0].functional[0].slaves: must be a list of interface numbers"},
        {WithInterface(R"({"number": 0, "class": 2, "functional": [{"type": "raw", "bytes": "05 2"}]})"),
         "configuration.interfaces[0].functional[0].bytes: has an odd number of hexadecimal digits"},
        {endpoint(R"({"address": "0x81", "type": "bulk", "maxPacketSize": 2048})"),
         "configuration.interfaces[0].endpoints[0].maxPacketSize: 2048 is out of range 0..1024"},
        {endpoint(R"({"address": "0x80", "type": "bulk", "maxPacketSize": 64})"),
         "configuration.interfaces[0].endpoints[0].address: must be an endpoint number 1..15, plus 0x80 for IN"},
        {endpoint(R"({"address": "0x81", "type": "bulky", "maxPacketSize": 64})"),
         "configuration.interfaces[0].endpoints[0].type: \"bulky\" is not one of bulk, interrupt, isochronous"},
        {endpoint(R"({"address": 1, "type": "bulk", "maxPacketSize": 64}, {"address": 1, "type": "bulk", "maxPacketSize": 64})"),
         "configuration.interfaces[0].endpoints[1].address: endpoint used twice in one interface"},
        {endpoint(R"({"address": 1, "type": "bulk", "maxPacketSize": 64, "faults": {"stallAfter": 1}})"),
         "configuration.interfaces[0].endpoints[0].faults.stallAfter: unknown field"},
        {endpoint(R"({"address": 1, "type": "bulk", "maxPacketSize": 64, "faults": {"failStatus": "USBD_STATUS_BOGUS"}})"),
         "configuration.interfaces[0].endpoints[0].faults.failStatus: \"USBD_STATUS_BOGUS\" is not a USBD status name"},
        {endpoint(R"({"address": 1, "type": "bulk", "maxPacketSize": 64, "faults": {"failStatus": "USBD_STATUS_SUCCESS"}})"),
         "configuration.interfaces[0].endpoints[0].faults.failStatus: USBD_STATUS_SUCCESS (0x00000000) is not an "
         "error status"},
        {endpoint(R"({"address": 1, "type": "bulk", "maxPacketSize": 64, "faults": {"neverComplete": 1}})"),
         "configuration.interfaces[0].endpoints[0].faults.neverComplete: must be true or false"},
        {WithInterface(R"({"number": 0, "class": 2, "behaviour": "loop"})"),
         "configuration.interfaces[0].behaviour: \"loop\" is not one of echo, modem, source, sink, source-sink, "
         "scripted"},
        {WithInterface(R"({"number": 0, "class": 2, "behaviour": {"kind": "modem", "firmware": "1.0"}})"),
         "configuration.interfaces[0].behaviour.firmware: unknown field"},
        {WithInterface(R"({"number": 0, "class": 2, "behaviour": "echo"}, {"number": 0, "alternate": 1, "class": 2, "behaviour": "echo"})"),
         "configuration.interfaces[1].behaviour: interface 0 has a behaviour already"},
    };
    // Each bad description must return STATUS_INVALID_PARAMETER, produce exactly the expected
    // message, and leave the model null.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        std::shared_ptr<DeviceModel> model;
        std::string error;
        EXPECT_NT(STATUS_INVALID_PARAMETER, ParseDeviceModel(c.json, "phones/t.json", &model, &error));
        EXPECT_EQ(error, "phones/t.json: " + c.error);
        EXPECT_EQ(model, nullptr);
    }

    std::shared_ptr<DeviceModel> model;
    std::string error;
    // Truncated JSON: only the prefix is compared, because the parser's own message follows it;
    // rfind(..., 0) == 0 tests for a prefix.
    EXPECT_NT(STATUS_INVALID_PARAMETER, ParseDeviceModel("{\"device\": ", "phones/t.json", &model, &error));
    EXPECT_EQ(error.rfind("phones/t.json: not valid JSON: ", 0), 0u) << error;
}

// Checks load errors against a file on disk: a field error names the file path, and a missing file
// gives STATUS_OBJECT_NAME_NOT_FOUND.
TEST(ModelLoaderTest, FileErrorsNameThePath)
{
    std::shared_ptr<DeviceModel> model;
    std::string error;
    std::string path = DataFile("model-bad-endpoint.json");
    EXPECT_NT(STATUS_INVALID_PARAMETER, LoadDeviceModel(path, &model, &error));
    // The path given to LoadDeviceModel takes the place of the description's name in the prefix.
    EXPECT_EQ(error, path + ": configuration.interfaces[0].endpoints[1].maxPacketSize: missing");

    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, LoadDeviceModel("no-such-phone", &model, &error));
    // A bare name that is not found is reported together with the directories searched.
    EXPECT_EQ(error.rfind("no-such-phone: no such description file (searched ", 0), 0u) << error;
    path = DataFile("model-not-there.json");
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, LoadDeviceModel(path, &model, &error));
    // A path that does not exist is reported without a search list.
    EXPECT_EQ(error, path + ": no such description file");
    EXPECT_EQ(model, nullptr);
}

// Checks that VORN_MODEL_PATH is split on ':' and searched in order before the built-in directory,
// and restores the variable afterwards.
TEST(ModelLoaderTest, ModelPathIsSearchedBeforeTheBuiltIns)
{
    const char *old = std::getenv("VORN_MODEL_PATH");
    // The old value is copied, because the pointer getenv returns may not stay valid after setenv.
    std::string saved = old ? old : "";
    std::string dir = std::filesystem::path(DataFile("x")).parent_path().string();
    ASSERT_EQ(setenv("VORN_MODEL_PATH", ("/nonexistent:" + dir).c_str(), 1), 0);
    std::string found = FindModelFile("model-faulty-phone");
    std::vector<std::string> dirs = DefaultModelDirectories();
    // The variable is restored before any EXPECT, so later tests in the process see the original
    // setting.
    if (old) setenv("VORN_MODEL_PATH", saved.c_str(), 1);
    else unsetenv("VORN_MODEL_PATH");
    EXPECT_EQ(found, (std::filesystem::path(dir) / "model-faulty-phone.json").string());
    // Two entries from the path, followed by the built-in directory; "/nonexistent" is kept even
    // though it does not exist.
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], "/nonexistent");
    EXPECT_EQ(dirs[1], dir);
}

} // namespace
} // namespace vorn::usb
