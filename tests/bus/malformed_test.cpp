// Phones whose descriptors are malformed or unusual, bound to the composite
// bus driver by their product identifier: each either enumerates the
// functions that are valid or fails the parent's start with the status the
// driver gives for that fault, and never takes the system down.
#include <cstdio>
#include <string>
#include <vector>

#include "support/bus_fixture.hpp"

namespace vorn::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using BusMalformedTest = BusSystemTest;

struct MalformedCase {
    const char *phone;
    NTSTATUS start;          // the parent's start
    std::vector<int> children; // interface numbers, when it started
};

// Every phone in its own system: the parent either starts with exactly the
// valid functions, or fails its start with the fault's status and has no
// children; the host stays usable (the phone can be unplugged).
TEST_F(BusMalformedTest, EachPhoneEnumeratesWhatIsValidOrFailsItsStart)
{
    const MalformedCase cases[] = {
        // wTotalLength announces more than the phone sends.
        {"malformed-total-long", STATUS_DEVICE_ENUMERATION_ERROR, {}},
        // wTotalLength ends the configuration right after the modem
        // function: the one function it holds is enumerated.
        {"malformed-total-short", STATUS_SUCCESS, {0}},
        // The ACM union names an interface the configuration lacks.
        {"malformed-union-missing", STATUS_DEVICE_ENUMERATION_ERROR, {}},
        // A descriptor of length 0 in the modem function ends the
        // framework's walk before the interfaces the configuration counts:
        // it refuses to select the configuration, before any enumeration.
        {"malformed-zero-length", STATUS_INVALID_PARAMETER, {}},
        // A short MDLM descriptor is the serial driver's business, not the bus's.
        {"malformed-mdlm-short", STATUS_SUCCESS, {0, 1, 2}},
        // A union too short to name an interface: the function is its
        // control interface alone.
        {"bus-union-short", STATUS_SUCCESS, {0, 1, 2}},
        // Two alternate settings of one control interface: one function.
        {"bus-alternate-settings", STATUS_SUCCESS, {0, 1, 2}},
        // A data interface alone makes no function.
        {"bus-data-only", STATUS_SUCCESS, {}},
        // A function whose descriptors would pass 65535 bytes.
        {"bus-union-repeated", STATUS_DEVICE_ENUMERATION_ERROR, {}},
    };
    for (const MalformedCase &c : cases) {
        SCOPED_TRACE(c.phone);
        ULONG port = Attach(c.phone);
        pnp::DeviceInfo parent = Parent(port);
        EXPECT_EQ(parent.service, "VORNbus");
        if (c.start == STATUS_SUCCESS) {
            EXPECT_EQ(parent.state, pnp::DeviceState::Started) << pnp_->FormatTree();
            EXPECT_EQ(parent.problem, pnp::CM_PROB_NONE);
        } else {
            EXPECT_EQ(parent.state, pnp::DeviceState::NotStarted) << pnp_->FormatTree();
            EXPECT_EQ(parent.problem, pnp::CM_PROB_FAILED_START);
            EXPECT_NT(c.start, parent.problemStatus);
        }
        EXPECT_THAT(ChildInterfaces(port), ElementsAreArray(c.children)) << pnp_->FormatTree();
        EXPECT_NT_SUCCESS(host_->Detach(port));
        Settle();
        EXPECT_THAT(pnp_->Devices(), ::testing::SizeIs(1)) << pnp_->FormatTree(); // the host controller alone
    }
}

// The device classes the driver accepts: none given (00/00/00), grouped
// functions (EF/02/01) and communications (02, any subclass and protocol);
// any other fails the start with STATUS_UNSUCCESSFUL.
TEST_F(BusMalformedTest, DeviceClassDecidesWhetherTheParentStarts)
{
    struct Case {
        int cls, sub, prot;
        NTSTATUS start;
    };
    const Case cases[] = {
        {0x00, 0x00, 0x00, STATUS_SUCCESS},      {0xEF, 0x02, 0x01, STATUS_SUCCESS},
        {0x02, 0x00, 0x00, STATUS_SUCCESS},      {0x02, 0x05, 0x07, STATUS_SUCCESS},
        {0xFF, 0x00, 0x00, STATUS_UNSUCCESSFUL}, {0xEF, 0x02, 0x02, STATUS_UNSUCCESSFUL},
        {0x00, 0x00, 0x01, STATUS_UNSUCCESSFUL}, {0x0A, 0x00, 0x00, STATUS_UNSUCCESSFUL},
    };
    const std::string base = PhoneText("bus-union-short");
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "class " << c.cls << "/" << c.sub << "/" << c.prot);
        std::string text = base;
        Replace(text, "\"class\": 2,\n    \"subClass\": 0,\n    \"protocol\": 0,",
                "\"class\": " + std::to_string(c.cls) + ",\n    \"subClass\": " + std::to_string(c.sub) +
                    ",\n    \"protocol\": " + std::to_string(c.prot) + ",");
        std::shared_ptr<usb::DeviceModel> model;
        std::string error;
        ASSERT_NT_SUCCESS(usb::ParseDeviceModel(text, "class-case", &model, &error)) << error;
        ULONG port = Attach(model);
        pnp::DeviceInfo parent = Parent(port);
        ASSERT_EQ(parent.service, "VORNbus");
        if (c.start == STATUS_SUCCESS) {
            EXPECT_EQ(parent.state, pnp::DeviceState::Started);
            EXPECT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
        } else {
            EXPECT_EQ(parent.problem, pnp::CM_PROB_FAILED_START);
            EXPECT_NT(c.start, parent.problemStatus);
            EXPECT_THAT(ChildInterfaces(port), ElementsAre());
        }
        EXPECT_NT_SUCCESS(host_->Detach(port));
        Settle();
    }
}

// A phone without strings: index 0 gives empty strings, so the children
// have no text and no location; without a serial number the phone is not
// unique, and a child's instance is its interface number alone.
TEST_F(BusMalformedTest, PhoneWithoutStringsGivesEmptyTextAndInterfaceInstances)
{
    ULONG port = Attach("bus-no-strings");
    EXPECT_EQ(Parent(port).state, pnp::DeviceState::Started);
    EXPECT_FALSE(Parent(port).capabilities.UniqueID);
    ASSERT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
    for (UCHAR mi : {kModemMi, kDiagMi, kAcmMi}) {
        pnp::DeviceInfo child = Child(port, mi);
        char miText[3];
        std::snprintf(miText, sizeof miText, "%02x", mi);
        SCOPED_TRACE(child.instancePath);
        EXPECT_FALSE(child.capabilities.UniqueID);
        EXPECT_EQ(child.description, "");
        EXPECT_EQ(child.location, "");
        EXPECT_EQ(child.instanceId, miText);
        // Plug and Play puts the parent's prefix in front of a non-unique
        // instance in its path.
        EXPECT_THAT(child.instancePath, ::testing::EndsWith(std::string("&0&") + miText));
    }
    EXPECT_EQ(Child(port, kModemMi).portName, "COM1");
    EXPECT_EQ(Child(port, kDiagMi).portName, "COM2");
}

// A phone that answers no language table (it stalls string descriptor 0):
// without a language
// no string can be asked for, and the start fails with the stack's status.
TEST_F(BusMalformedTest, PhoneWithoutALanguageTableFailsTheStart)
{
    usb::DeviceLayout layout = Load("default-phone")->layout();
    layout.strings.languages.clear();
    ULONG port = Attach(std::make_shared<usb::DeviceModel>(std::move(layout)));
    pnp::DeviceInfo parent = Parent(port);
    EXPECT_EQ(parent.service, "VORNbus");
    EXPECT_EQ(parent.problem, pnp::CM_PROB_FAILED_START);
    EXPECT_NT(STATUS_UNSUCCESSFUL, parent.problemStatus);
    EXPECT_THAT(ChildInterfaces(port), ElementsAre());
}

// A language table answered without a single LANGID (the bare 2-byte
// header) fails the start as data the driver cannot use.
TEST_F(BusMalformedTest, PhoneAnsweringAnEmptyLanguageTableFailsTheStart)
{
    usb::DeviceLayout layout = Load("default-phone")->layout();
    layout.strings.languages.clear();
    layout.strings.answerEmptyLanguageTable = true;
    ULONG port = Attach(std::make_shared<usb::DeviceModel>(std::move(layout)));
    pnp::DeviceInfo parent = Parent(port);
    EXPECT_EQ(parent.service, "VORNbus");
    EXPECT_EQ(parent.problem, pnp::CM_PROB_FAILED_START);
    EXPECT_NT(STATUS_DEVICE_DATA_ERROR, parent.problemStatus);
    EXPECT_THAT(ChildInterfaces(port), ElementsAre());
}

// Strings the phone names but does not give (it stalls the request): the
// product or serial number fails the start with the stack's status; an
// interface's string fails the enumeration of every function.
TEST_F(BusMalformedTest, StringsThePhoneCannotGiveFailTheStart)
{
    struct Case {
        const char *what;
        const char *text; // of the string taken away
        NTSTATUS start;
    };
    const Case cases[] = {
        {"product", "Vorn Simulated Phone", STATUS_UNSUCCESSFUL},
        {"serial number", "VRN0000000001", STATUS_UNSUCCESSFUL},
        {"ACM interface", "Vorn Serial", STATUS_DEVICE_ENUMERATION_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        usb::DeviceLayout layout = Load("default-phone")->layout();
        size_t erased = std::erase_if(layout.strings.strings, [&](const auto &entry) {
            return entry.second.begin()->second == ToUtf16(c.text);
        });
        ASSERT_EQ(erased, 1u);
        ULONG port = Attach(std::make_shared<usb::DeviceModel>(std::move(layout)));
        pnp::DeviceInfo parent = Parent(port);
        EXPECT_EQ(parent.problem, pnp::CM_PROB_FAILED_START) << pnp_->FormatTree();
        EXPECT_NT(c.start, parent.problemStatus);
        EXPECT_THAT(ChildInterfaces(port), ElementsAre());
        EXPECT_NT_SUCCESS(host_->Detach(port));
        Settle();
    }
}

// The strings come in the first language of the phone's table.
TEST_F(BusMalformedTest, StringsComeInTheFirstLanguageOfTheTable)
{
    ULONG port = Attach("bus-two-languages");
    ASSERT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
    EXPECT_EQ(Child(port, kModemMi).description, "Vorn Modem (de)");
    EXPECT_EQ(Child(port, kModemMi).location, "Vorn Telefon");
    EXPECT_EQ(Child(port, kAcmMi).location, "Vorn Telefon");
}

} // namespace
} // namespace vorn::test
