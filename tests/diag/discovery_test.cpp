// Discovery of the port's USB function at start: the device must say
// communications class, and the configuration must hold the one MDLM
// interface certified for the build (its protocol and its mode GUID) with a
// bulk IN and a bulk OUT pipe that can carry packets. Malformed and foreign
// phones fail the start with the driver's status and leave no port behind;
// the walk of a broken configuration stops where the descriptors stop
// making sense, never past the bytes read (the sanitizer build checks it).
//
// The discovery phones (tests/diag/data/discovery-*.json) and the platform's
// built-in malformed phones are bound to the build under test by the
// installation file of inf/discovery for that build, added before the
// fixture's own phone arrives.
#include <string>
#include <vector>

#include "support/port_fixture.hpp"
#include "usbhost/functions.hpp"
#include "wdm/object_namespace.hpp"
#include "wdm/platform.hpp"
#include "wdm/wide.hpp"

namespace vorn::test {
namespace {

class DiscoveryTest : public PortTest {
protected:
    bool Hspt() const { return Build().service == std::string("VORNhspt"); }

    void BeforeAttach() override
    {
        std::string error;
        const std::string inf = TestsDir() + "/inf/discovery/discovery_" + (Hspt() ? "hspt" : "diag") + ".inf";
        ASSERT_NT_SUCCESS(store_->AddFile(inf, &error)) << error;
    }

    // Plugs in a phone from tests/diag/data, or a built-in one by name.
    std::string Plug(const std::string &name, ULONG *port, std::shared_ptr<usb::DeviceModel> *model = nullptr)
    {
        std::shared_ptr<usb::DeviceModel> m;
        std::string error;
        std::string file = TestsDir() + "/data/" + name + ".json";
        EXPECT_NT_SUCCESS(usb::LoadDeviceModel(name.rfind("discovery-", 0) == 0 ? file : name, &m, &error)) << error;
        if (m == nullptr) return "";
        if (model != nullptr) *model = m;
        EXPECT_NT_SUCCESS(host_->Attach(m, port));
        pnp_->WaitIdle();
        return host_->InstancePath(*port);
    }

    bool HasLink(const std::string &com)
    {
        std::u16string target;
        return platform().names().LinkTarget(ToUtf16("\\DosDevices\\" + com), &target);
    }
    std::vector<std::string> EnabledComPorts()
    {
        std::vector<std::string> out;
        for (const pnp::InterfaceInfo &i : pnp_->Interfaces(GUID_DEVINTERFACE_COMPORT))
            if (i.enabled) out.push_back(i.instancePath);
        return out;
    }
    bool Traced(const std::string &text) const
    {
        for (const std::string &line : Traces())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

struct Phone {
    const char *name;
    NTSTATUS hspt; // the start's outcome with each build
    NTSTATUS diag;
    const char *trace; // a line the walk leaves, or ""
};

// STATUS_SUCCESS: the port starts.
const Phone kPhones[] = {
    {"discovery-two-functions", STATUS_SUCCESS, STATUS_SUCCESS, ""},
    {"discovery-class-0", STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL,
     "Device not indicate USB_DEVICE_CLASS_COMMUNICATIONS"},
    {"discovery-guids-swapped", STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE,
     "GUID doesn't certify the VORN mode."},
    {"discovery-bulk-in-only", STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, "Device is not configured properly"},
    {"discovery-zero-packet", STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, "Device is not configured properly"},
    {"discovery-zero-packet-in", STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, "Device is not configured properly"},
    {"discovery-zero-length", STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE,
     "Malformed descriptor at offset 23 (length 0)"},
    {"discovery-overrun", STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE,
     "Malformed descriptor at offset 23 (length 255)"},
    {"discovery-total-long", STATUS_SUCCESS, STATUS_SUCCESS, ""},
    {"discovery-total-short", STATUS_SUCCESS, STATUS_INVALID_DEVICE_STATE, ""},
    {"discovery-modem-only", STATUS_SUCCESS, STATUS_INVALID_DEVICE_STATE, ""},
    {"discovery-diagnostic-only", STATUS_INVALID_DEVICE_STATE, STATUS_SUCCESS, ""},
    // The platform's malformed phones: four functions, the modem's first.
    {"malformed-zero-length", STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE,
     "Malformed descriptor at offset 23 (length 0)"},
    {"malformed-mdlm-short", STATUS_INVALID_DEVICE_STATE, STATUS_SUCCESS, ""},
    {"malformed-total-long", STATUS_SUCCESS, STATUS_SUCCESS, ""},
    {"malformed-total-short", STATUS_SUCCESS, STATUS_INVALID_DEVICE_STATE, ""},
    {"malformed-union-missing", STATUS_SUCCESS, STATUS_SUCCESS, ""},
};

TEST_P(DiscoveryTest, EachPhoneStartsOrFailsTheStartWithTheDriversStatusAndLeavesNoPortBehind)
{
    const std::vector<std::string> ports = EnabledComPorts();
    for (const Phone &phone : kPhones) {
        SCOPED_TRACE(phone.name);
        const NTSTATUS expected = Hspt() ? phone.hspt : phone.diag;
        capture_->Clear();
        ULONG port = 0;
        const std::string path = Plug(phone.name, &port);
        ASSERT_FALSE(path.empty());
        std::optional<pnp::DeviceInfo> node = pnp_->Find(path);
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(node->service, Build().service);
        if (expected == STATUS_SUCCESS) {
            EXPECT_EQ(node->state, pnp::DeviceState::Started) << pnp::ProblemName(node->problem) << " "
                                                              << StatusText(node->problemStatus);
            EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 2u);
            EXPECT_TRUE(HasLink(node->portName));
        } else {
            EXPECT_EQ(node->state, pnp::DeviceState::NotStarted);
            EXPECT_EQ(node->problem, pnp::CM_PROB_FAILED_START) << pnp::ProblemName(node->problem);
            EXPECT_NT(expected, node->problemStatus);
            EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
            EXPECT_FALSE(HasLink(node->portName)) << node->portName;
            EXPECT_EQ(EnabledComPorts(), ports);
        }
        EXPECT_TRUE(*phone.trace == '\0' || Traced(phone.trace)) << phone.trace;
        ASSERT_NT_SUCCESS(host_->Detach(port));
        pnp_->WaitIdle();
    }
}

// The certified interface is found wherever it stands: the diagnostic build
// passes over the modem function and takes the second interface's pipes.
// Each build's port carries data to and from its own function.
TEST_P(DiscoveryTest, ThePortUsesThePipesOfItsOwnCertifiedInterface)
{
    ULONG port = 0;
    std::shared_ptr<usb::DeviceModel> model;
    const std::string path = Plug("discovery-two-functions", &port, &model);
    std::optional<pnp::DeviceInfo> node = pnp_->Find(path);
    ASSERT_TRUE(node.has_value());
    ASSERT_EQ(node->state, pnp::DeviceState::Started);
    const std::string in = Hspt() ? "EndpointAddress 0x81" : "EndpointAddress 0x82";
    const std::string out = Hspt() ? "EndpointAddress 0x1," : "EndpointAddress 0x2,";
    EXPECT_TRUE(Traced(in)) << in;
    EXPECT_TRUE(Traced(out)) << out;

    io::Handle h;
    io::OpenParams params;
    params.overlapped = true;
    ASSERT_NT_SUCCESS(io::Open(node->portName, params, &h));
    const std::string data = Hspt() ? "from the modem function" : "echoed by the diagnostic function";
    if (Hspt()) {
        auto *scripted = dynamic_cast<usb::ScriptedFunction *>(model->FunctionFor(0));
        ASSERT_NE(scripted, nullptr);
        scripted->Send(data);
    } else {
        io::Overlapped written;
        (void)h.Write(data.data(), ULONG(data.size()), nullptr, &written);
        ASSERT_NT(STATUS_SUCCESS, written.Wait(kRequestWait));
        ASSERT_EQ(written.Information(), data.size());
    }
    std::string back(data.size(), '\0');
    io::Overlapped read;
    (void)h.Read(back.data(), ULONG(back.size()), nullptr, &read);
    ASSERT_NT(STATUS_SUCCESS, read.Wait(kRequestWait));
    EXPECT_EQ(read.Information(), data.size());
    EXPECT_EQ(back, data);
    EXPECT_NT_SUCCESS(h.Close());
}

INSTANTIATE_TEST_SUITE_P(Builds, DiscoveryTest, ::testing::Values(kHspt, kDiag), BuildName);

} // namespace
} // namespace vorn::test
