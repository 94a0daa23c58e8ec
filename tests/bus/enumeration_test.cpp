// The composite bus driver on the built-in phones: the parent device, the
// children it cuts the configuration into, their identifiers, text and
// drivers, and a function hidden through the parent's software key.
#include <wdmguid.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/bus_fixture.hpp"

namespace vorn::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The ten hardware identifiers of a child, most specific first.
std::vector<std::string> HardwareIds(const std::string &vidPid, const std::string &rev, const std::string &mi,
                                     const std::string &cls, const std::string &sub, const std::string &prot)
{
    const std::string base = "USB\\" + vidPid;
    const std::string c = "&Class_" + cls, s = "&SubClass_" + sub, p = "&Prot_" + prot;
    return {base + "&Rev_" + rev + "&Mi_" + mi + "&Os_NT",
            base + "&Rev_" + rev + "&Mi_" + mi,
            base + "&Mi_" + mi + "&Os_NT",
            base + "&Mi_" + mi,
            base + c + s + p + "&Os_NT",
            base + c + s + p,
            base + c + s + "&Os_NT",
            base + c + s,
            base + c + "&Os_NT",
            base + c};
}

using BusEnumerationTest = BusSystemTest;

// The default phone: the parent is the bus driver's, started, with one child
// per CDC function (two MDLM, one ACM with its data interface), each
// identified from the phone's descriptors and strings.
TEST_F(BusEnumerationTest, DefaultPhoneChildrenAreIdentifiedFromTheirFunctions)
{
    ULONG port = Attach("default-phone");
    pnp::DeviceInfo parent = Parent(port);
    EXPECT_EQ(parent.service, "VORNbus");
    EXPECT_EQ(parent.state, pnp::DeviceState::Started) << pnp_->FormatTree();
    ASSERT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();

    struct Expected {
        UCHAR mi;
        const char *miText, *sub, *prot;
        const char *text;
    };
    const Expected rows[] = {
        {kModemMi, "00", "0a", "01", "Vorn Modem"},
        {kDiagMi, "01", "0a", "00", "Vorn Diagnostics"},
        {kAcmMi, "02", "02", "01", "Vorn Serial"},
    };
    for (const Expected &row : rows) {
        SCOPED_TRACE(row.miText);
        pnp::DeviceInfo child = Child(port, row.mi);
        EXPECT_EQ(child.parent, parent.instancePath);
        EXPECT_EQ(child.deviceId, std::string("USB\\Vid_1209&Pid_0001&Mi_") + row.miText);
        EXPECT_THAT(child.hardwareIds,
                    ElementsAreArray(HardwareIds("Vid_1209&Pid_0001", "0100", row.miText, "02", row.sub, row.prot)));
        EXPECT_THAT(child.compatibleIds,
                    ElementsAre(std::string("USB\\Class_02&SubClass_") + row.sub + "&Prot_" + row.prot,
                                std::string("USB\\Class_02&SubClass_") + row.sub, "USB\\Class_02"));
        // The phone reports a unique serial number: it leads the instance.
        EXPECT_EQ(Upper(child.instanceId), std::string("VRN0000000001_") + row.miText);
        EXPECT_EQ(child.instancePath,
                  std::string("USB\\VID_1209&PID_0001&MI_") + row.miText + "\\VRN0000000001_" + row.miText);
        EXPECT_EQ(child.description, row.text);
        EXPECT_EQ(child.location, "Vorn Simulated Phone");
        EXPECT_TRUE(child.capabilities.UniqueID);
        EXPECT_FALSE(child.capabilities.Removable);
        EXPECT_EQ(child.capabilities.Address, row.mi);
        EXPECT_TRUE(child.hasBusInformation);
        EXPECT_EQ(child.busInformation.BusTypeGuid, GUID_BUS_TYPE_USB);
    }
}

// The two MDLM functions carry the two serial builds with their COM names;
// the ACM function has no driver among the repository's files.
TEST_F(BusEnumerationTest, MdlmChildrenAreComPortsAndTheAcmChildHasNoDriver)
{
    ULONG port = Attach("default-phone");
    struct Expected {
        UCHAR mi;
        const char *service, *portName;
    };
    const Expected rows[] = {{kModemMi, "VORNhspt", "COM1"}, {kDiagMi, "VORNdiag", "COM2"}};
    for (const Expected &row : rows) {
        pnp::DeviceInfo child = Child(port, row.mi);
        EXPECT_EQ(child.service, row.service);
        EXPECT_EQ(child.state, pnp::DeviceState::Started);
        EXPECT_EQ(child.portName, row.portName);
        EXPECT_EQ(child.className, "Ports");
    }
    pnp::DeviceInfo acm = Child(port, kAcmMi);
    EXPECT_EQ(acm.service, "");
    EXPECT_EQ(acm.state, pnp::DeviceState::NotStarted);
    EXPECT_EQ(acm.problem, pnp::CM_PROB_FAILED_INSTALL);

    std::vector<RegValue> ports;
    ASSERT_NT_SUCCESS(platform().registry().EnumValues(std::string(kDeviceMapPath) + "\\SERIALCOMM", &ports));
    std::vector<std::string> names;
    for (const RegValue &v : ports) {
        std::u16string data(reinterpret_cast<const char16_t *>(v.data.data()), v.data.size() / 2);
        while (!data.empty() && data.back() == 0) data.pop_back();
        names.push_back(v.name + "=" + ToUtf8(data));
    }
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("\\Device\\VORNhspt0=COM1", "\\Device\\VORNdiag0=COM2"));
}

// The full-speed phone and the phone that groups its functions with
// interface association descriptors (device class EF/02/01) enumerate the
// same three functions under their own product identifiers.
TEST_F(BusEnumerationTest, FullSpeedAndAssociationPhonesEnumerateTheirFunctions)
{
    struct Phone {
        const char *name, *pid, *serial, *product;
    };
    const Phone phones[] = {
        {"full-speed-phone", "0002", "VRN0000000002", "Vorn Simulated Phone (full speed)"},
        {"composite-iad-phone", "0003", "VRN0000000003", "Vorn Simulated Phone (composite)"},
    };
    for (const Phone &phone : phones) {
        SCOPED_TRACE(phone.name);
        ULONG port = Attach(phone.name);
        EXPECT_EQ(Parent(port).service, "VORNbus");
        EXPECT_EQ(Parent(port).state, pnp::DeviceState::Started);
        ASSERT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
        for (UCHAR mi : {kModemMi, kDiagMi, kAcmMi}) {
            pnp::DeviceInfo child = Child(port, mi);
            char miText[3];
            std::snprintf(miText, sizeof miText, "%02x", mi);
            EXPECT_EQ(child.deviceId, std::string("USB\\Vid_1209&Pid_") + phone.pid + "&Mi_" + miText);
            EXPECT_EQ(Upper(child.instanceId), std::string(phone.serial) + "_" + miText);
            EXPECT_EQ(child.location, phone.product);
        }
        EXPECT_EQ(Child(port, kModemMi).service, "VORNhspt");
        EXPECT_EQ(Child(port, kDiagMi).service, "VORNdiag");
        EXPECT_EQ(Child(port, kModemMi).state, pnp::DeviceState::Started);
        EXPECT_EQ(Child(port, kDiagMi).state, pnp::DeviceState::Started);
        ASSERT_NT_SUCCESS(host_->Detach(port));
        Settle();
    }
}

// DisableIf_02 = 1 in the parent's software key hides the ACM function at
// the parent's next start; 0 (what installation writes) shows it again.
TEST_F(BusEnumerationTest, DisableIfInTheSoftwareKeyHidesTheFunction)
{
    ULONG port = Attach("default-phone");
    pnp::DeviceInfo parent = Parent(port);
    ASSERT_FALSE(parent.softwareKey.empty());
    ULONG installed = 7;
    ASSERT_NT_SUCCESS(platform().registry().QueryDword(parent.softwareKey, "DisableIf_02", &installed));
    EXPECT_EQ(installed, 0u);

    ASSERT_NT_SUCCESS(platform().registry().SetDword(parent.softwareKey, "DisableIf_02", 1));
    ASSERT_NT_SUCCESS(pnp_->StopAndRestart(parent.instancePath));
    Settle();
    EXPECT_EQ(Parent(port).state, pnp::DeviceState::Started);
    EXPECT_THAT(ChildInterfaces(port), ElementsAre(0, 1)) << pnp_->FormatTree();
    EXPECT_EQ(Child(port, kModemMi).state, pnp::DeviceState::Started);
    EXPECT_EQ(Child(port, kDiagMi).state, pnp::DeviceState::Started);

    ASSERT_NT_SUCCESS(platform().registry().SetDword(parent.softwareKey, "DisableIf_02", 0));
    ASSERT_NT_SUCCESS(pnp_->StopAndRestart(parent.instancePath));
    Settle();
    EXPECT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
    EXPECT_EQ(Child(port, kModemMi).state, pnp::DeviceState::Started);
    EXPECT_EQ(Child(port, kDiagMi).state, pnp::DeviceState::Started);
}

// The setting belongs to the phone's installed device: the same phone
// plugged in again finds its software key and the function stays hidden.
TEST_F(BusEnumerationTest, DisableIfSurvivesAReplugOfThePhone)
{
    auto phone = Load("default-phone");
    ULONG port = Attach(phone);
    pnp::DeviceInfo parent = Parent(port);
    ASSERT_NT_SUCCESS(platform().registry().SetDword(parent.softwareKey, "DisableIf_02", 1));
    ASSERT_NT_SUCCESS(host_->Detach(port));
    Settle();

    port = Attach(phone);
    EXPECT_EQ(Parent(port).softwareKey, parent.softwareKey);
    ULONG value = 7;
    EXPECT_NT_SUCCESS(platform().registry().QueryDword(parent.softwareKey, "DisableIf_02", &value));
    EXPECT_EQ(value, 1u);
    EXPECT_THAT(ChildInterfaces(port), ElementsAre(0, 1)) << pnp_->FormatTree();
}

// Hiding a serial function keeps the other one and its COM name.
TEST_F(BusEnumerationTest, DisableIfHidesASerialFunction)
{
    ULONG port = Attach("default-phone");
    pnp::DeviceInfo parent = Parent(port);
    ASSERT_NT_SUCCESS(platform().registry().SetDword(parent.softwareKey, "DisableIf_00", 1));
    ASSERT_NT_SUCCESS(pnp_->StopAndRestart(parent.instancePath));
    Settle();
    EXPECT_THAT(ChildInterfaces(port), ElementsAre(1, 2)) << pnp_->FormatTree();
    EXPECT_EQ(Child(port, kDiagMi).portName, "COM2");
    EXPECT_EQ(Child(port, kDiagMi).state, pnp::DeviceState::Started);
}

} // namespace
} // namespace vorn::test
