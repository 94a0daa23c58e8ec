// What the port publishes about itself, with both builds loaded side by
// side (the fixture's phone and the other build's phone): the device names,
// the \DosDevices links, the device map's SERIALCOMM values, the COM-port
// interfaces (and the diagnostic build's own interface), the system's
// serial-port count and the five WMI blocks of each port.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <wmidata.h>

#include "support/port_fixture.hpp"
#include "wdf/fx_wmi.hpp"
#include "wdm/object_namespace.hpp"
#include "wdm/platform.hpp"
#include "wdm/registry.hpp"
#include "wdm/wide.hpp"

namespace vorn::test {
namespace {

// {753CCA03-4E48-4BC3-A8FD-BF70E04331B5}: the diagnostic build's own interface class.
constexpr GUID kDiagInterface = {0x753CCA03, 0x4E48, 0x4BC3, {0xA8, 0xFD, 0xBF, 0x70, 0xE0, 0x43, 0x31, 0xB5}};

// One port of the two: its build, COM name and instance path.
struct Port {
    const PortBuild *build;
    std::string com;
    std::string instancePath;
};

// Each test runs with both phones attached: the base SetUp attaches the parameter's build and this
// SetUp attaches the other build, whose host handle is kept in otherPort_ for Ports() and for the
// detach test.
class NamingTest : public PortTest {
protected:
    // Picks the build that is not the fixture's: a high-speed fixture gets the diagnostic build
    // beside it, and any other fixture gets the high-speed build, so the two parameters cover both
    // attach orders.
    const PortBuild &Other() const { return std::string(Build().name) == kHspt.name ? kDiag : kHspt; }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PortTest::SetUp());
        // Checked before the second attach, so the count of 2 in the device-map test and the drop
        // back to 1 after the detach can only come from the other port.
        ASSERT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
        std::shared_ptr<usb::DeviceModel> model;
        std::string error;
        // The other build's device model is read from a JSON file under the tests' data folder,
        // named after that build's phone.
        std::string path = TestsDir() + "/data/" + Other().phone + ".json";
        ASSERT_NT_SUCCESS(usb::LoadDeviceModel(path, &model, &error)) << error;
        ASSERT_NT_SUCCESS(host_->Attach(model, &otherPort_));
        // Waits for Plug and Play to settle before looking up the node; the assertion below
        // requires the second port to be fully Started before any test body runs.
        pnp_->WaitIdle();
        std::optional<pnp::DeviceInfo> node = pnp_->Find(host_->InstancePath(otherPort_));
        ASSERT_TRUE(node.has_value());
        ASSERT_EQ(node->state, pnp::DeviceState::Started) << pnp_->FormatTree();
    }

    // The fixture's phone came first (COM1), the other build's second (COM2).
    std::vector<Port> Ports() const
    {
        // The COM numbers depend on attach order: the base fixture attached its phone first, so it
        // gets COM1, and SetUp attached the other one second, so it gets COM2.
        return {{&Build(), "COM1", InstancePath()}, {&Other(), "COM2", host_->InstancePath(otherPort_)}};
    }

    // The device map's value of that name, as stored, or none.
    std::optional<RegValue> SerialComm(const std::string &valueName)
    {
        RegValue value;
        // Any failing query, not only a missing value, comes back as none. The detach test relies
        // on this to show the value is gone.
        if (!NT_SUCCESS(platform().registry().QueryValue(kSerialCommPath, valueName, &value))) return std::nullopt;
        return value;
    }

    std::string LinkTarget(const std::string &link)
    {
        std::u16string target;
        if (!platform().names().LinkTarget(ToUtf16(link), &target)) return "<none>";
        return ToUtf8(target);
    }

    // One WMI instance's answer.
    struct Block {
        NTSTATUS status;
        ULONG used;
        std::vector<UCHAR> bytes;
    };
    static Block Query(const GUID &guid, ULONG index, ULONG size)
    {
        // The buffer is filled with 0xA5 so a test can tell the bytes the query wrote from the
        // bytes it left alone. STATUS_PENDING is always replaced by the query's own status.
        Block b{STATUS_PENDING, 0, std::vector<UCHAR>(size, 0xA5)};
        b.status = wdf::WmiQueryInstance(guid, index, b.bytes.data(), size, &b.used);
        return b;
    }
    template <class T> static T Record(const Block &b)
    {
        T value{};
        // Copies at most the smaller of the record and the buffer, so a short buffer leaves the
        // remaining fields zero from the value-initialised record.
        std::memcpy(&value, b.bytes.data(), std::min(sizeof value, b.bytes.size()));
        return value;
    }

    // The receive buffers of an open port: 6656 bytes each (whole 512-byte
    // packets), 200 in the high-speed build, 140 in the diagnostic build.
    static ULONG BufferSizeOf(const PortBuild &b)
    {
        // 6656 is 13 packets of 512 bytes. The high-speed build gets 6656 × 200 = 1,331,200 bytes
        // and the diagnostic build gets 6656 × 140 = 931,840.
        return 6656u * (b.name == std::string(kHspt.name) ? 200u : 140u);
    }

    // Host handle of the second phone, set by Attach in SetUp and consumed by Detach in the
    // removal test.
    ULONG otherPort_ = 0;
};

TEST_P(NamingTest, EachBuildNamesItsDeviceLinksItsComNameAndListsItInTheDeviceMap)
{
    for (const Port &p : Ports()) {
        SCOPED_TRACE(p.build->name);
        std::optional<pnp::DeviceInfo> node = pnp_->Find(p.instancePath);
        ASSERT_TRUE(node.has_value());
        EXPECT_EQ(node->portName, p.com);
        EXPECT_EQ(LinkTarget("\\DosDevices\\" + p.com), p.build->device);
        std::optional<RegValue> value = SerialComm(p.build->device);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, ULONG(REG_SZ));
        EXPECT_EQ(value->data, EncodeString(p.com)); // the characters and one NUL
    }
    std::vector<RegValue> values;
    ASSERT_NT_SUCCESS(platform_->registry().EnumValues(kSerialCommPath, &values));
    // Exactly one value per port: neither a stale entry nor a duplicate is tolerated.
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 2u);
}

TEST_P(NamingTest, EachPortRegistersAComPortInterfaceAndOnlyTheDiagnosticBuildItsOwn)
{
    std::vector<std::string> owners;
    for (const pnp::InterfaceInfo &i : pnp_->Interfaces(GUID_DEVINTERFACE_COMPORT)) {
        EXPECT_TRUE(i.enabled) << i.symbolicLink;
        owners.push_back(i.instancePath);
    }
    std::vector<std::string> diagOwners;
    for (const pnp::InterfaceInfo &i : pnp_->Interfaces(kDiagInterface)) {
        EXPECT_TRUE(i.enabled) << i.symbolicLink;
        diagOwners.push_back(i.instancePath);
    }
    std::vector<std::string> all, diag;
    for (const Port &p : Ports()) {
        all.push_back(p.instancePath);
        // Only the diagnostic build's port is expected to own the diagnostic interface, whether it
        // is COM1 or COM2 in this instantiation.
        if (p.build->name == std::string(kDiag.name)) diag.push_back(p.instancePath);
    }
    EXPECT_THAT(owners, ::testing::UnorderedElementsAreArray(all));
    EXPECT_EQ(diagOwners, diag);
}

TEST_P(NamingTest, TheComLinkAndTheDeviceNameReachTheSameDeviceObject)
{
    for (const Port &p : Ports()) {
        SCOPED_TRACE(p.build->name);
        PDEVICE_OBJECT byLink = nullptr, byName = nullptr;
        std::u16string rest;
        ASSERT_NT_SUCCESS(platform().names().Resolve(ToUtf16("\\??\\" + p.com), &byLink, &rest));
        ASSERT_NT_SUCCESS(platform().names().Resolve(ToUtf16(p.build->device), &byName, &rest));
        EXPECT_EQ(byLink, byName);
        EXPECT_EQ(byName->DeviceType, ULONG(FILE_DEVICE_SERIAL_PORT));
        // Each Resolve's object is dereferenced once after use, in both iterations.
        ObDereferenceObject(byLink);
        ObDereferenceObject(byName);
    }
}

TEST_P(NamingTest, RemovingOnePortTakesBackOnlyItsOwnArtefactsAndCount)
{
    // Both ports are captured before the detach, while the other port's instance path can still be
    // read from the host.
    const Port gone = Ports()[1], stays = Ports()[0];
    ASSERT_NT_SUCCESS(host_->Detach(otherPort_));
    pnp_->WaitIdle();

    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
    EXPECT_EQ(LinkTarget("\\DosDevices\\" + gone.com), "<none>");
    EXPECT_FALSE(SerialComm(gone.build->device).has_value());
    for (const pnp::InterfaceInfo &i : pnp_->Interfaces(GUID_DEVINTERFACE_COMPORT))
        EXPECT_TRUE(i.instancePath == stays.instancePath ? i.enabled : !i.enabled) << i.instancePath;
    for (const pnp::InterfaceInfo &i : pnp_->Interfaces(kDiagInterface))
        EXPECT_TRUE(i.instancePath == stays.instancePath ? i.enabled : !i.enabled) << i.instancePath;

    // The remaining port keeps its link and its device-map value unchanged.
    EXPECT_EQ(LinkTarget("\\DosDevices\\" + stays.com), stays.build->device);
    std::optional<RegValue> value = SerialComm(stays.build->device);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->data, EncodeString(stays.com));
}

// WMI numbers a block's instances in registration order: the fixture's
// port is instance 0, the other build's instance 1. Each answers its own name.
TEST_P(NamingTest, ThePortNameBlockIsAByteCountAndTheCharactersOfEachPortsComName)
{
    const std::vector<Port> ports = Ports();
    for (ULONG index = 0; index < ports.size(); ++index) {
        SCOPED_TRACE(ports[index].build->name);
        // 64 bytes is far more than needed. For "COM1", the 4 UTF-16 characters take 8 bytes, plus
        // the 2-byte count, giving 10 bytes used.
        Block b = Query(SERIAL_PORT_WMI_NAME_GUID, index, 64);
        ASSERT_NT_SUCCESS(b.status);
        const std::u16string name = ToUtf16(ports[index].com);
        const USHORT bytes = USHORT(name.size() * sizeof(char16_t));
        EXPECT_EQ(b.used, ULONG(sizeof(USHORT) + bytes));
        EXPECT_EQ(Record<USHORT>(b), bytes);
        // The characters follow the 2-byte USHORT count directly.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(b.bytes.data() + 2), name.size()), name);
        // For COM1, byte 10 must still hold the fill value, so no terminating NUL follows the
        // name.
        EXPECT_EQ(b.bytes[2 + bytes], 0xA5) << "nothing written past the name";
    }
    // Index 2 is past the two registered instances.
    EXPECT_NT(STATUS_WMI_INSTANCE_NOT_FOUND, Query(SERIAL_PORT_WMI_NAME_GUID, 2, 64).status);
}

TEST_P(NamingTest, CommInfoIsBusyWithTheBufferThresholdsOnlyWhileAHandleIsOpen)
{
    // The status of this first query is not checked. An unwritten buffer still reads as fill
    // bytes, which would fail the checks below.
    SERIAL_WMI_COMM_DATA closed = Record<SERIAL_WMI_COMM_DATA>(Query(SERIAL_PORT_WMI_COMM_GUID, 0, sizeof closed));
    EXPECT_FALSE(closed.IsBusy);
    EXPECT_EQ(closed.BaudRate, 1200u);
    EXPECT_EQ(closed.Parity, SERIAL_WMI_PARITY_EVEN);
    EXPECT_EQ(closed.XonCharacter, 0x11u);
    EXPECT_EQ(closed.XoffCharacter, 0x13u);
    EXPECT_EQ(closed.MaximumBaudRate, 128000u);

    ASSERT_NO_FATAL_FAILURE(OpenPort());
    Block b = Query(SERIAL_PORT_WMI_COMM_GUID, 0, sizeof(SERIAL_WMI_COMM_DATA));
    ASSERT_NT_SUCCESS(b.status);
    EXPECT_EQ(b.used, sizeof(SERIAL_WMI_COMM_DATA));
    SERIAL_WMI_COMM_DATA open = Record<SERIAL_WMI_COMM_DATA>(b);
    EXPECT_TRUE(open.IsBusy);
    // While the port is open, both thresholds equal the whole receive buffer size of the fixture's
    // build.
    EXPECT_EQ(open.XonXmitThreshold, BufferSizeOf(Build()));
    EXPECT_EQ(open.XoffXmitThreshold, BufferSizeOf(Build()));
    // The other port, never opened, is not busy.
    EXPECT_FALSE(Record<SERIAL_WMI_COMM_DATA>(Query(SERIAL_PORT_WMI_COMM_GUID, 1, sizeof open)).IsBusy);

    ASSERT_NT_SUCCESS(port_.Close());
    // Closing the handle makes the port report not busy again.
    EXPECT_FALSE(Record<SERIAL_WMI_COMM_DATA>(Query(SERIAL_PORT_WMI_COMM_GUID, 0, sizeof open)).IsBusy);
}

TEST_P(NamingTest, TheHardwareBlockReportsNoInterruptAndNoPortAddress)
{
    // Both instances are checked, so the answer holds for either build at either index.
    for (ULONG index : {0u, 1u}) {
        SCOPED_TRACE(index);
        Block b = Query(SERIAL_PORT_WMI_HW_GUID, index, sizeof(SERIAL_WMI_HW_DATA));
        ASSERT_NT_SUCCESS(b.status);
        EXPECT_EQ(b.used, sizeof(SERIAL_WMI_HW_DATA));
        SERIAL_WMI_HW_DATA hw = Record<SERIAL_WMI_HW_DATA>(b);
        EXPECT_EQ(hw.IrqNumber, 0xFFFFFFFFu);
        EXPECT_EQ(hw.IrqVector, 0xFFFFFFFFu);
        EXPECT_EQ(hw.IrqLevel, 0xFFFFFFFFu);
        EXPECT_EQ(hw.IrqAffinityMask, 0u);
        EXPECT_EQ(hw.InterruptType, 0xFFFFFFFFu);
        EXPECT_EQ(hw.BaseIOAddress, 0xFFFFFFFFull);
    }
}

TEST_P(NamingTest, PerformanceCountersStartAtZeroWhenThePortOpens)
{
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    Block b = Query(SERIAL_PORT_WMI_PERF_GUID, 0, sizeof(SERIAL_WMI_PERF_DATA));
    ASSERT_NT_SUCCESS(b.status);
    EXPECT_EQ(b.used, sizeof(SERIAL_WMI_PERF_DATA));
    // Every byte of the performance block is zero just after the open, so each counter starts at
    // zero.
    EXPECT_EQ(b.bytes, std::vector<UCHAR>(sizeof(SERIAL_WMI_PERF_DATA), 0));
}

// SERIAL_COMMPROP up to ProvSpec2 as the port's properties request gives it,
// then a zero count of provider characters at byte 60.
TEST_P(NamingTest, ThePropertiesBlockIsThePortsPropertiesWithNoProviderCharacters)
{
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    SERIAL_COMMPROP props = Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES);
    // 68 bytes is the whole properties block: 60 bytes copied from the properties request, then 8
    // bytes that must all be zero.
    Block b = Query(SERIAL_PORT_WMI_PROPERTIES_GUID, 0, 68);
    ASSERT_NT_SUCCESS(b.status);
    EXPECT_EQ(b.used, 68u);
    SERIAL_WMI_COMMPROP wmi = Record<SERIAL_WMI_COMMPROP>(b);
    EXPECT_EQ(wmi.PacketLength, 64u);
    EXPECT_EQ(wmi.CurrentRxQueue, BufferSizeOf(Build()));
    // The first 60 bytes must match, byte for byte, what IOCTL_SERIAL_GET_PROPERTIES returned for
    // the same open handle.
    EXPECT_EQ(std::memcmp(b.bytes.data(), &props, 60), 0);
    EXPECT_EQ(std::vector<UCHAR>(b.bytes.begin() + 60, b.bytes.end()), std::vector<UCHAR>(8, 0));
}

TEST_P(NamingTest, ABufferOneByteShortOfABlockIsRefusedWithTheSizeItNeeds)
{
    struct Case {
        const char *what;
        // Held by reference to the namespace-scope GUID constants, which outlive the loop.
        const GUID &guid;
        ULONG size;
        NTSTATUS status;
    };
    // The fixed-size blocks are registered with their size as the minimum
    // instance buffer, so the framework refuses a shorter buffer itself
    // before the driver's query runs; the name block is the driver's answer.
    const Case cases[] = {
        {"port name (COM1)", SERIAL_PORT_WMI_NAME_GUID, 10, STATUS_BUFFER_TOO_SMALL},
        {"comm info", SERIAL_PORT_WMI_COMM_GUID, sizeof(SERIAL_WMI_COMM_DATA), STATUS_BUFFER_TOO_SMALL},
        {"hardware", SERIAL_PORT_WMI_HW_GUID, sizeof(SERIAL_WMI_HW_DATA), STATUS_BUFFER_TOO_SMALL},
        {"performance", SERIAL_PORT_WMI_PERF_GUID, sizeof(SERIAL_WMI_PERF_DATA), STATUS_BUFFER_TOO_SMALL},
        {"properties", SERIAL_PORT_WMI_PROPERTIES_GUID, 68, STATUS_BUFFER_TOO_SMALL},
    };
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each buffer is exactly one byte short. For the name block of COM1, 10 bytes are needed
        // and 9 are given.
        Block b = Query(c.guid, 0, c.size - 1);
        EXPECT_NT(c.status, b.status);
        // A refused query still reports the full size it needs in used.
        EXPECT_EQ(b.used, c.size);
        // The 9 (or size − 1) bytes must all keep their fill value, so a refused query writes
        // nothing.
        EXPECT_EQ(b.bytes, std::vector<UCHAR>(c.size - 1, 0xA5)) << "nothing written";
    }
}

// Each build takes the fixture's place once, so every test sees both attach orders and both COM
// assignments.
INSTANTIATE_TEST_SUITE_P(Builds, NamingTest, ::testing::Values(kHspt, kDiag), BuildName);

} // namespace
} // namespace vorn::test
