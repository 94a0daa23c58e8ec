// The port's life as applications and Plug and Play see it: opened by its
// COM name and exclusively, kept with its buffered data across sleep and
// hibernation, surprise-removed with requests held, replugged under the same
// instance number and COM name, and a device addition that fails at any step
// leaving nothing behind.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/port_fixture.hpp"
#include "vorn_serial_ioctl.h"
#include "wdf/fx_wmi.hpp"
#include "wdm/object_namespace.hpp"
#include "wdm/platform.hpp"
#include "wdm/registry.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::test {
namespace {

constexpr GUID kDiagInterface = {0x753CCA03, 0x4E48, 0x4BC3, {0xA8, 0xFD, 0xBF, 0x70, 0xE0, 0x43, 0x31, 0xB5}};

class LifecycleTest : public PortTest {
protected:
    void TearDown() override
    {
        verifier::ClearFaultPlans();
        PortTest::TearDown();
    }

    // The build's test phone with its description text edited (another
    // serial number makes another device instance).
    std::shared_ptr<usb::DeviceModel> Phone(const std::vector<std::pair<std::string, std::string>> &edits = {})
    {
        std::string path = TestsDir() + "/data/" + Build().phone + ".json";
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string json = text.str();
        for (const auto &[from, to] : edits) {
            size_t at = json.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) json.replace(at, from.size(), to);
        }
        std::shared_ptr<usb::DeviceModel> model;
        std::string error;
        EXPECT_NT_SUCCESS(usb::ParseDeviceModel(json, path, &model, &error)) << error;
        return model;
    }
    std::shared_ptr<usb::DeviceModel> SecondPhone()
    {
        const std::string serial = Build().service == std::string("VORNhspt") ? "PT7E6000000001" : "PT7E6100000001";
        return Phone({{serial, serial.substr(0, serial.size() - 1) + "2"}});
    }

    // Plugs a phone in; its instance path.
    std::string Plug(std::shared_ptr<usb::DeviceModel> model, ULONG *port)
    {
        EXPECT_NT_SUCCESS(host_->Attach(std::move(model), port));
        pnp_->WaitIdle();
        return host_->InstancePath(*port);
    }

    std::string DeviceName(ULONG instance) const
    {
        return "\\Device\\" + std::string(Build().service) + std::to_string(instance);
    }

    // What a port leaves in the system while it is there.
    bool HasLink(const std::string &com)
    {
        std::u16string target;
        return platform().names().LinkTarget(ToUtf16("\\DosDevices\\" + com), &target);
    }
    std::vector<std::string> SerialCommValues()
    {
        std::vector<RegValue> values;
        EXPECT_NT_SUCCESS(platform().registry().EnumValues(kSerialCommPath, &values));
        std::vector<std::string> out;
        for (const RegValue &v : values) out.push_back(v.name + "=" + DecodeString(v.data));
        return out;
    }
    std::vector<std::string> EnabledInterfaceOwners(const GUID &guid)
    {
        std::vector<std::string> out;
        for (const pnp::InterfaceInfo &i : pnp_->Interfaces(guid))
            if (i.enabled) out.push_back(i.instancePath);
        return out;
    }
    bool Named(const std::string &device)
    {
        PDEVICE_OBJECT object = nullptr;
        std::u16string rest;
        if (!NT_SUCCESS(platform().names().Resolve(ToUtf16(device), &object, &rest))) return false;
        ObDereferenceObject(object);
        return true;
    }

    // A device in the tree or waiting for its removal to finish.
    std::optional<pnp::DeviceInfo> AnyNode(const std::string &path) const
    {
        for (const pnp::DeviceInfo &d : pnp_->Devices())
            if (d.instancePath == path) return d;
        return std::nullopt;
    }

    ULONG Registered(const std::string &key, const std::string &name)
    {
        ULONG value = 0xFFFFFFFF;
        EXPECT_NT_SUCCESS(platform().registry().QueryDword(key, name, &value)) << key << " " << name;
        return value;
    }
    std::string ParametersKey() const { return std::string(kServicesPath) + "\\" + Build().service + "\\Parameters"; }

    static Reply Finish(io::Overlapped &ov)
    {
        Reply r;
        r.status = ov.Wait(kRequestWait);
        if (r.status == STATUS_TIMEOUT) {
            ADD_FAILURE() << "a request did not end";
            std::abort();
        }
        r.information = ov.Information();
        return r;
    }

    // Bytes arrive at the open port and wait in its receive buffers: sent
    // by the scripted function (high-speed phone), or written to the echo
    // function and sent back (diagnostic phone). Returns once the port has
    // reported them (SERIAL_EV_RXCHAR).
    void Deliver(const std::string &data)
    {
        ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
        std::unique_ptr<PendingRequest> wait = std::make_unique<PendingRequest>(port_, IOCTL_SERIAL_WAIT_ON_MASK);
        if (auto *scripted = Function<usb::ScriptedFunction>()) {
            scripted->Send(data);
        } else {
            io::Overlapped ov;
            (void)port_.Write(data.data(), ULONG(data.size()), nullptr, &ov);
            ASSERT_THAT(Finish(ov), Replied(STATUS_SUCCESS, data.size()));
        }
        ASSERT_THAT(wait->Wait(), Replied(STATUS_SUCCESS, 4));
        ASSERT_EQ(wait->Value(), ULONG(SERIAL_EV_RXCHAR));
    }
    static Reply Baud(io::Handle &h)
    {
        ULONG baud = 0;
        return Control(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud);
    }
    ULONG InQueue() { return Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).AmountInInQueue; }
    std::string ReadBack(ULONG length)
    {
        std::unique_ptr<PendingRequest> read = PendingRequest::Read(port_, length);
        Reply r = read->Wait();
        EXPECT_THAT(r, Replied(STATUS_SUCCESS, length));
        return std::string(read->out().begin(), read->out().begin() + r.information);
    }
};

// ------------------------------------------------------------ open and close

TEST_P(LifecycleTest, ThePortOpensByEachOfItsNamesOneHandleAtATime)
{
    const std::vector<std::string> names = {"COM1", "\\\\.\\COM1", "\\??\\COM1", "\\DosDevices\\COM1",
                                            Build().device};
    io::OpenParams params;
    params.overlapped = true;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        io::Handle h;
        ASSERT_NT_SUCCESS(io::Open(name, params, &h));
        // A closed port refuses control requests: this one reached an open port.
        EXPECT_THAT(Baud(h), Replied(STATUS_SUCCESS, 4));
        // Exclusive: no second handle by any name while this one is open.
        for (const std::string &again : names) {
            io::Handle second;
            EXPECT_NT(STATUS_ACCESS_DENIED, io::Open(again, params, &second)) << again;
        }
        EXPECT_THAT(Baud(h), Replied(STATUS_SUCCESS, 4));
        EXPECT_NT_SUCCESS(h.Close());
    }
    io::Handle unknown;
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, io::Open(std::string("COM2"), params, &unknown));
}

// ------------------------------------------------------------ system power

// Sleep and hibernation power the open port down and up again: the handle,
// the bytes already received and the receive pump all come back.
TEST_P(LifecycleTest, BufferedBytesSurviveSleepAndHibernationAndTheSameHandleReadsThem)
{
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    for (SYSTEM_POWER_STATE state : {PowerSystemSleeping3, PowerSystemHibernate}) {
        SCOPED_TRACE(state);
        const std::string before = "buffered before S" + std::to_string(int(state) - 1);
        ASSERT_NO_FATAL_FAILURE(Deliver(before));
        ASSERT_EQ(InQueue(), before.size());

        ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(state));
        ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));
        std::optional<pnp::DeviceInfo> node = pnp_->Find(InstancePath());
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(node->state, pnp::DeviceState::Started);

        EXPECT_EQ(InQueue(), before.size());
        EXPECT_EQ(ReadBack(ULONG(before.size())), before);
        EXPECT_EQ(InQueue(), 0u);
        // The pump runs again: new bytes arrive after the resume.
        const std::string after = "arrived after the resume";
        ASSERT_NO_FATAL_FAILURE(Deliver(after));
        EXPECT_EQ(ReadBack(ULONG(after.size())), after);
    }
}

// ------------------------------------------------------------ surprise removal

TEST_P(LifecycleTest, SurpriseRemovalEndsEveryHeldRequestAndTakesTheArtefactsAwayAtTheLastClose)
{
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    const std::string path = InstancePath();
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG(SERIAL_EV_RXCHAR)).status);
    std::unique_ptr<PendingRequest> read = PendingRequest::Read(port_, 16);
    std::unique_ptr<PendingRequest> wait = std::make_unique<PendingRequest>(port_, IOCTL_SERIAL_WAIT_ON_MASK);
    std::unique_ptr<PendingRequest> notify = std::make_unique<PendingRequest>(port_, IOCTL_VORNSER_WAIT_NOTIFY);
    std::unique_ptr<PendingRequest> devNotify = std::make_unique<PendingRequest>(port_, IOCTL_VORNUSB_VORNDEV_NOTIFY);
    for (PendingRequest *p : {read.get(), wait.get(), notify.get(), devNotify.get()}) ASSERT_FALSE(p->Done());

    ASSERT_NT_SUCCESS(host_->Detach(usbPort_));

    EXPECT_THAT(read->Wait(), Replied(STATUS_CANCELLED, 0));
    EXPECT_THAT(wait->Wait(), Replied(STATUS_CANCELLED, 4));
    // The vendor tool hears that the port is going away.
    EXPECT_THAT(notify->Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(notify->Value(), ULONG(VORN_NOTIFY_PORT_GOING_AWAY));
    EXPECT_THAT(devNotify->Wait(), Replied(STATUS_SUCCESS, 4));
    EXPECT_EQ(devNotify->Value(), ULONG(VORN_NOTIFY_PORT_GOING_AWAY));

    // Out of the tree, but the open handle keeps the device until it is
    // closed; requests on it fail.
    EXPECT_FALSE(pnp_->Find(path).has_value());
    std::optional<pnp::DeviceInfo> node = AnyNode(path);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->state, pnp::DeviceState::RemovalPending);
    EXPECT_THAT(Baud(port_), Replied(STATUS_DELETE_PENDING, 0));

    EXPECT_NT_SUCCESS(port_.Close());
    pnp_->WaitIdle();
    EXPECT_FALSE(AnyNode(path).has_value());
    EXPECT_FALSE(HasLink("COM1"));
    EXPECT_FALSE(Named(Build().device));
    EXPECT_EQ(SerialCommValues(), std::vector<std::string>{});
    EXPECT_EQ(EnabledInterfaceOwners(GUID_DEVINTERFACE_COMPORT), std::vector<std::string>{});
    EXPECT_EQ(EnabledInterfaceOwners(kDiagInterface), std::vector<std::string>{});
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 0u);
}

// ------------------------------------------------------------ instance numbers

TEST_P(LifecycleTest, AReplugKeepsTheInstanceNumberAndComNameAndANewPhoneTakesTheNextNumber)
{
    const std::string first = InstancePath();
    const std::string hardwareKey = std::string(pnp::DriverStore::kEnumRoot) + "\\" + first + "\\Device Parameters";
    EXPECT_EQ(Registered(hardwareKey, "InstanceNumber"), 0u);
    EXPECT_EQ(Registered(ParametersKey(), "NextInstanceNumber"), 1u);

    ASSERT_NO_FATAL_FAILURE(OpenPort());
    ASSERT_NT_SUCCESS(host_->Detach(usbPort_));
    ASSERT_NT_SUCCESS(port_.Close());
    pnp_->WaitIdle();

    ASSERT_EQ(Plug(Phone(), &usbPort_), first);
    std::optional<pnp::DeviceInfo> node = pnp_->Find(first);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->state, pnp::DeviceState::Started);
    EXPECT_EQ(node->portName, "COM1");
    EXPECT_EQ(Registered(hardwareKey, "InstanceNumber"), 0u);
    EXPECT_EQ(Registered(ParametersKey(), "NextInstanceNumber"), 1u);
    EXPECT_TRUE(Named(DeviceName(0)));
    ASSERT_NO_FATAL_FAILURE(OpenPort());

    ULONG second = 0;
    const std::string other = Plug(SecondPhone(), &second);
    ASSERT_NE(other, first);
    node = pnp_->Find(other);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->state, pnp::DeviceState::Started);
    EXPECT_EQ(node->portName, "COM2");
    EXPECT_EQ(Registered(std::string(pnp::DriverStore::kEnumRoot) + "\\" + other + "\\Device Parameters",
                         "InstanceNumber"),
              1u);
    EXPECT_EQ(Registered(ParametersKey(), "NextInstanceNumber"), 2u);
    EXPECT_EQ(SerialCommValues(), (std::vector<std::string>{DeviceName(0) + "=COM1", DeviceName(1) + "=COM2"}));
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 2u);
    io::Handle h;
    io::OpenParams params;
    params.overlapped = true;
    ASSERT_NT_SUCCESS(io::Open(std::string("COM2"), params, &h));
    ASSERT_NT_SUCCESS(h.Close());
}

// The host keeps its registry in a file and starts again over it: the same
// phone comes back with its instance number, device name and COM name, and
// a new phone takes the next number and name.
class HostRestartTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("vorn-host-restart-" + std::to_string(::getpid()) + "-" + Build().name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        registryFile_ = (dir_ / "registry.db").string();
        LifecycleTest::SetUp();
    }
    void TearDown() override
    {
        LifecycleTest::TearDown();
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
};

TEST_P(HostRestartTest, TheInstanceNumberAndComNameSurviveARestartOfTheHost)
{
    const std::string first = InstancePath();
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    ASSERT_NT_SUCCESS(port_.Close());

    // Shut everything down and boot again over the same registry file.
    LifecycleTest::TearDown();
    ASSERT_NO_FATAL_FAILURE(LifecycleTest::SetUp());

    ASSERT_EQ(InstancePath(), first);
    std::optional<pnp::DeviceInfo> node = pnp_->Find(first);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->portName, "COM1");
    const std::string hardwareKey = std::string(pnp::DriverStore::kEnumRoot) + "\\" + first + "\\Device Parameters";
    EXPECT_EQ(Registered(hardwareKey, "InstanceNumber"), 0u);
    EXPECT_EQ(Registered(ParametersKey(), "NextInstanceNumber"), 1u);
    EXPECT_TRUE(Named(DeviceName(0)));
    EXPECT_EQ(SerialCommValues(), (std::vector<std::string>{DeviceName(0) + "=COM1"}));
    ASSERT_NO_FATAL_FAILURE(OpenPort());

    ULONG second = 0;
    const std::string other = Plug(SecondPhone(), &second);
    node = pnp_->Find(other);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->portName, "COM2");
    EXPECT_EQ(Registered(ParametersKey(), "NextInstanceNumber"), 2u);
    EXPECT_TRUE(Named(DeviceName(1)));
}

INSTANTIATE_TEST_SUITE_P(Builds, HostRestartTest, ::testing::Values(kHspt, kDiag), BuildName);

// ------------------------------------------------------------ failed device addition

struct AddFault {
    const char *point;
    uint64_t call;     // the point's n-th call during the addition
    NTSTATUS status;   // what the addition fails with
    bool diagOnly;     // a step only the diagnostic build takes
};

// Each step of the port's addition that can fail, in order. The instance
// number's registry steps come first (reading the hardware key's number
// is not one: a number that cannot be read makes a new one).
const AddFault kAddFaults[] = {
    {"WdfDriverOpenParametersRegistryKey", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfRegistryAssignULong", 1, STATUS_INSUFFICIENT_RESOURCES, false}, // NextInstanceNumber
    {"WdfFdoInitOpenRegistryKey", 2, STATUS_UNSUCCESSFUL, false},        // storing InstanceNumber
    {"WdfRegistryAssignULong", 2, STATUS_UNSUCCESSFUL, false},
    {"WdfDeviceInitAssignName", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfDeviceInitAssignSDDLString", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfDeviceInitAssignWdmIrpPreprocessCallback", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfDeviceInitAssignWdmIrpPreprocessCallback", 2, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfDeviceInitAssignWdmIrpPreprocessCallback", 3, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfDeviceCreate", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfIoQueueCreate", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfIoQueueCreate", 2, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfIoQueueCreate", 3, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfSpinLockCreate", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfSpinLockCreate", 2, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfSpinLockCreate", 3, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfSpinLockCreate", 4, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfWaitLockCreate", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfTimerCreate", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfTimerCreate", 2, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfWmiInstanceCreate", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfWmiInstanceCreate", 2, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfWmiInstanceCreate", 3, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfWmiInstanceCreate", 4, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfWmiInstanceCreate", 5, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfStringCreate", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"WdfDeviceOpenRegistryKey", 1, STATUS_INSUFFICIENT_RESOURCES, false}, // reading PortName
    {"WdfDeviceCreateSymbolicLink", 1, STATUS_INSUFFICIENT_RESOURCES, false},
    {"RtlWriteRegistryValue", 1, STATUS_INSUFFICIENT_RESOURCES, false},       // the SERIALCOMM value
    {"WdfDeviceCreateDeviceInterface", 1, STATUS_INSUFFICIENT_RESOURCES, false}, // COM port
    {"WdfDeviceCreateDeviceInterface", 2, STATUS_INSUFFICIENT_RESOURCES, true},  // the diagnostic interface
};

// A second phone's addition fails at one step; the first port, already
// running, keeps everything it had, and the failed one leaves nothing.
TEST_P(LifecycleTest, AnAdditionFailingAtAnyStepLeavesNoArtefactAndTheDeviceFailedAdd)
{
    const std::vector<std::string> serialComm = SerialCommValues();
    const std::vector<std::string> ports = EnabledInterfaceOwners(GUID_DEVINTERFACE_COMPORT);
    const std::vector<std::string> diagPorts = EnabledInterfaceOwners(kDiagInterface);
    ASSERT_EQ(serialComm, std::vector<std::string>{DeviceName(0) + "=COM1"});
    const size_t wmiBlocks = wdf::WmiListBlocks().size();
    for (const AddFault &f : kAddFaults) {
        if (f.diagOnly && Build().service != std::string("VORNdiag")) continue;
        SCOPED_TRACE(std::string(f.point) + " call " + std::to_string(f.call));
        verifier::ClearFaultPlans();
        verifier::AddFaultPlan({.point = f.point, .mode = verifier::FaultMode::NthCall, .n = f.call});
        ULONG port = 0;
        const std::string path = Plug(SecondPhone(), &port);
        verifier::ClearFaultPlans();

        std::optional<pnp::DeviceInfo> node = pnp_->Find(path);
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(node->state, pnp::DeviceState::NotStarted);
        EXPECT_EQ(node->problem, pnp::CM_PROB_FAILED_ADD) << pnp::ProblemName(node->problem);
        EXPECT_NT(f.status, node->problemStatus);

        EXPECT_EQ(SerialCommValues(), serialComm);
        EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
        EXPECT_FALSE(HasLink(node->portName)) << node->portName;
        for (ULONG n = 1; n <= 2; ++n) EXPECT_FALSE(Named(DeviceName(n))) << DeviceName(n);
        EXPECT_EQ(EnabledInterfaceOwners(GUID_DEVINTERFACE_COMPORT), ports);
        EXPECT_EQ(EnabledInterfaceOwners(kDiagInterface), diagPorts);
        EXPECT_EQ(wdf::WmiListBlocks().size(), wmiBlocks);

        ASSERT_NT_SUCCESS(host_->Detach(port));
        pnp_->WaitIdle();
    }
    // The first port never noticed.
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    EXPECT_TRUE(HasLink("COM1"));
}

INSTANTIATE_TEST_SUITE_P(Builds, LifecycleTest, ::testing::Values(kHspt, kDiag), BuildName);

} // namespace
} // namespace vorn::test
