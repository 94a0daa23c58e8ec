// The whole system through the composite bus driver: applications talking
// to both COM ports of the default phone, sleep and hibernation with the
// ports open, surprise removal with requests pending in every driver, and
// the phone plugged in again while an application still holds a port of
// the device that left.
#include <cstdlib>
#include <string>
#include <vector>

#include "support/bus_fixture.hpp"

namespace vorn::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The modem port's answer to ATI (after the echoed command).
const std::string kIdentity = "\r\nVorn Simulated Phone\r\n\r\nOK\r\n";

// Bytes 0, 1, 2, ... of a pattern that repeats every 251 bytes, as text.
std::string Pattern(size_t length, size_t from = 0)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>((from + i) % 251);
    return s;
}

// A one-byte write on an overlapped port handle: its final status.
NTSTATUS WriteOne(comm::CommHandle &h)
{
    char c = 'x';
    comm::DWORD n = 0;
    io::Overlapped ov;
    NTSTATUS status = comm::WriteFile(h, &c, 1, &n, &ov);
    return status == STATUS_PENDING ? Finish(ov) : status;
}

using BusSystemTalkTest = BusSystemTest;

// AT commands to the modem port and an echo of more than a few packets on
// the diagnostic port, each through its child and the parent to the phone.
TEST_F(BusSystemTalkTest, BothComPortsTalkThroughTheBus)
{
    Attach("default-phone");
    comm::CommHandle modem = OpenPort("COM1");
    comm::CommHandle diag = OpenPort("COM2");
    ASSERT_TRUE(modem.valid() && diag.valid());

    EXPECT_EQ(Ask(modem, "AT", "\r\nOK\r\n"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(Ask(modem, "ATI", kIdentity), "ATI\r" + kIdentity);
    EXPECT_EQ(Ask(modem, "AT+GSN", "\r\n352099001761481\r\n\r\nOK\r\n"),
              "AT+GSN\r\r\n352099001761481\r\n\r\nOK\r\n");
    const std::string line = Pattern(3000);
    EXPECT_EQ(Exchange(diag, line, line.size()), line);
    // Exactly a packet: the diagnostic port closes it for the phone.
    const std::string packet = Pattern(512, 7);
    EXPECT_EQ(Exchange(diag, packet, packet.size()), packet);
}

// Two phones with the same serial number at once: the second is not
// unique, so its children's instances are their interface numbers; each
// phone's ports talk, and each phone leaves without disturbing the other.
class BusTwoPhonesTest : public BusSystemTest {
protected:
    void TwoPhones()
    {
        ULONG first = Attach("default-phone");
        ULONG second = Attach("default-phone");
        ASSERT_THAT(ChildInterfaces(first), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
        ASSERT_THAT(ChildInterfaces(second), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
        EXPECT_TRUE(Parent(first).capabilities.UniqueID);
        EXPECT_FALSE(Parent(second).capabilities.UniqueID);
        EXPECT_EQ(Upper(Child(first, kModemMi).instanceId), "VRN0000000001_00");
        EXPECT_EQ(Child(second, kModemMi).instanceId, "00");
        EXPECT_EQ(Child(second, kAcmMi).instanceId, "02");
        EXPECT_EQ(Child(second, kModemMi).portName, "COM3");
        EXPECT_EQ(Child(second, kDiagMi).portName, "COM4");
        {
            comm::CommHandle ports[4] = {OpenPort("COM1"), OpenPort("COM2"), OpenPort("COM3"), OpenPort("COM4")};
            for (int i : {0, 2}) EXPECT_EQ(Ask(ports[i], "AT", "\r\nOK\r\n"), "AT\r\r\nOK\r\n") << i;
            for (int i : {1, 3}) EXPECT_EQ(Exchange(ports[i], "mine", 4), "mine") << i;
        }
        Settle();

        ASSERT_NT_SUCCESS(host_->Detach(first));
        Settle();
        EXPECT_THAT(ChildInterfaces(second), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
        comm::CommHandle modem = OpenPort("COM3");
        EXPECT_EQ(Ask(modem, "ATI", kIdentity), "ATI\r" + kIdentity);
        (void)comm::CloseHandle(modem);
        Settle();
        ASSERT_NT_SUCCESS(host_->Detach(second));
        Settle();
        EXPECT_THAT(pnp_->Devices(), ::testing::SizeIs(1)) << pnp_->FormatTree();
    }
};

// The parent's removal with a second framework driver loaded used to crash
// (no current driver in its cleanup); it runs in the test's own process.
TEST_F(BusTwoPhonesTest, EachPhoneKeepsItsPortsAndLeavesAlone) { TwoPhones(); }

// ------------------------------------------------------------ sleep and hibernation

struct SleepCase {
    const char *name;
    SYSTEM_POWER_STATE state;
};

class BusSleepTest : public BusFunctionTest, public ::testing::WithParamInterface<SleepCase> {};

// With both ports open and a read waiting on the diagnostic port, the system
// sleeps (or hibernates) and wakes: every device of the phone goes to D3 and
// back to D0, the waiting read is still there and gets the next data, and
// both ports and the test function driver's pipes go on.
TEST_P(BusSleepTest, PortsStayOpenAcrossSleepAndWake)
{
    ULONG port = Attach("default-phone");
    comm::CommHandle modem = OpenPort("COM1");
    comm::CommHandle diag = OpenPort("COM2");
    io::Handle fn = OpenFn(Child(port, kAcmMi).instancePath);
    EXPECT_EQ(Ask(modem, "AT", "\r\nOK\r\n"), "AT\r\r\nOK\r\n");

    char waiting[6] = {};
    io::Overlapped read;
    comm::DWORD n = 0;
    ASSERT_NT(STATUS_PENDING, comm::ReadFile(diag, waiting, sizeof waiting, &n, &read));

    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(GetParam().state));
    EXPECT_EQ(Parent(port).powerState, PowerDeviceD3);
    for (const pnp::DeviceInfo &child : Children(port)) EXPECT_EQ(child.powerState, PowerDeviceD3) << child.instancePath;
    EXPECT_FALSE(read.Done());

    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));
    Settle();
    EXPECT_EQ(Parent(port).powerState, PowerDeviceD0);
    for (const pnp::DeviceInfo &child : Children(port)) EXPECT_EQ(child.powerState, PowerDeviceD0) << child.instancePath;
    EXPECT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2));

    io::Overlapped wrote;
    NTSTATUS status = comm::WriteFile(diag, "awake!", 6, &n, &wrote);
    if (status == STATUS_PENDING) status = Finish(wrote);
    EXPECT_NT_SUCCESS(status);
    EXPECT_NT_SUCCESS(Finish(read));
    EXPECT_EQ(read.Information(), 6u);
    EXPECT_EQ(std::string(waiting, 6), "awake!");

    EXPECT_EQ(Ask(modem, "ATI", kIdentity), "ATI\r" + kIdentity);
    const std::string line = Pattern(1500);
    EXPECT_EQ(Exchange(diag, line, line.size()), line);
    std::vector<UCHAR> bytes = {'a', 'c', 'm'};
    EXPECT_NT_SUCCESS(Write(fn, 1, 1, bytes).result.Status);
    EXPECT_THAT(Read(fn, 1, 0, 512).data, ElementsAreArray(bytes));
}

INSTANTIATE_TEST_SUITE_P(SleepStates, BusSleepTest,
                         ::testing::Values(SleepCase{"S3", PowerSystemSleeping3},
                                           SleepCase{"S4", PowerSystemHibernate}),
                         [](const ::testing::TestParamInfo<SleepCase> &info) { return info.param.name; });

// ------------------------------------------------------------ surprise removal

using BusSurpriseRemovalTest = BusFunctionTest;

// The phone leaves with a read and an event wait held by each serial port
// and a transfer pending in the test function driver: each ends, later
// requests on the open handles are refused, and once the handles close
// every device of the phone is gone.
TEST_F(BusSurpriseRemovalTest, PendingRequestsEndWhenThePhoneLeaves)
{
    ULONG port = Attach("default-phone");
    std::string parentPath = Parent(port).instancePath;
    comm::CommHandle ports[2] = {OpenPort("COM1"), OpenPort("COM2")};
    io::Handle fn = OpenFn(Child(port, kAcmMi).instancePath);

    char buffers[2][16] = {};
    comm::DWORD events[2] = {};
    io::Overlapped reads[2], waits[2];
    for (int i = 0; i < 2; ++i) {
        comm::DWORD n = 0;
        ASSERT_NT_SUCCESS(comm::SetCommMask(ports[i], comm::EV_RXCHAR | comm::EV_TXEMPTY));
        ASSERT_NT(STATUS_PENDING, comm::WaitCommEvent(ports[i], &events[i], &waits[i]));
        ASSERT_NT(STATUS_PENDING, comm::ReadFile(ports[i], buffers[i], sizeof buffers[i], &n, &reads[i]));
    }
    FnPending transfer(fn, true, 1, 0, 512, 0); // the echo has nothing to send
    EXPECT_FALSE(transfer.Done());

    ASSERT_NT_SUCCESS(host_->Detach(port));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "COM1" : "COM2");
        EXPECT_NT(STATUS_CANCELLED, Finish(reads[i]));
        EXPECT_EQ(reads[i].Information(), 0u);
        EXPECT_NT(STATUS_CANCELLED, Finish(waits[i]));
        EXPECT_NT(STATUS_DELETE_PENDING, WriteOne(ports[i]));
    }
    FnTransfer ended = transfer.Wait();
    EXPECT_NT_SUCCESS(ended.ioctl);
    EXPECT_TRUE(ended.result.Sent);
    EXPECT_NT(STATUS_NO_SUCH_DEVICE, ended.result.Status);
    EXPECT_USBD(USBD_STATUS_DEVICE_GONE, ended.result.Usbd);

    // The devices wait for their handles.
    EXPECT_THAT(pnp_->Devices(), ::testing::SizeIs(::testing::Gt(1u))) << pnp_->FormatTree();
    for (comm::CommHandle &h : ports) EXPECT_NT_SUCCESS(comm::CloseHandle(h));
    fn = io::Handle();
    Settle();
    EXPECT_THAT(pnp_->Devices(), ::testing::SizeIs(1)) << pnp_->FormatTree(); // the host controller alone
    std::vector<RegValue> left;
    ASSERT_NT_SUCCESS(platform().registry().EnumValues(std::string(kDeviceMapPath) + "\\SERIALCOMM", &left));
    EXPECT_THAT(left, ElementsAre());
}

// ------------------------------------------------------------ replug

using BusReplugTest = BusSystemTest;

// Plugged in again once everything of it is gone, the phone's new parent
// enumerates its children at once.
TEST_F(BusReplugTest, ReplugAfterCleanRemovalEnumeratesAtOnce)
{
    ULONG port = Attach("default-phone");
    ASSERT_NT_SUCCESS(host_->Detach(port));
    Settle();
    port = Attach("default-phone");
    EXPECT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
    EXPECT_EQ(CountTrace("EnumChildren Pending"), 0u);
    EXPECT_EQ(Child(port, kModemMi).portName, "COM1");
    EXPECT_EQ(Child(port, kDiagMi).portName, "COM2");
}

// A parent stopped and started again stays one entry in the driver's list
// of parents: after it leaves, the same phone plugged in again finds no
// earlier parent of its own to wait for and enumerates at once.
TEST_F(BusReplugTest, ReplugAfterARestartOfTheParentEnumeratesAtOnce)
{
    ULONG port = Attach("default-phone");
    ASSERT_NT_SUCCESS(pnp_->StopAndRestart(Parent(port).instancePath));
    Settle();
    ASSERT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
    // (The restart itself may wait for the earlier children's removal.)
    const size_t pendingBefore = CountTrace("EnumChildren Pending");
    ASSERT_NT_SUCCESS(host_->Detach(port));
    Settle();
    port = Attach("default-phone");
    EXPECT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
    EXPECT_EQ(CountTrace("EnumChildren Pending"), pendingBefore);
}

// Plugged in again while an application still holds a COM port of the
// device that left: the new parent starts without children until the old
// parent is cleaned up, which happens when that handle closes; then the
// children come, with the same COM names, and talk.
TEST_F(BusReplugTest, ReplugWithAnOldPortOpenWaitsForItsClose)
{
    ULONG port = Attach("default-phone");
    const std::string parentPath = Parent(port).instancePath;
    comm::CommHandle old = OpenPort("COM1");
    ASSERT_NT_SUCCESS(host_->Detach(port));
    Settle();

    port = Attach("default-phone");
    pnp::DeviceInfo parent = Parent(port);
    EXPECT_EQ(parent.instancePath, parentPath);
    EXPECT_EQ(parent.state, pnp::DeviceState::Started) << pnp_->FormatTree();
    EXPECT_THAT(ChildInterfaces(port), ElementsAre()) << pnp_->FormatTree();
    EXPECT_EQ(CountTrace("EnumChildren Pending"), 1u);
    EXPECT_NT(STATUS_DELETE_PENDING, WriteOne(old));

    EXPECT_NT_SUCCESS(comm::CloseHandle(old));
    Settle();
    ASSERT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
    EXPECT_EQ(Child(port, kModemMi).portName, "COM1");
    EXPECT_EQ(Child(port, kDiagMi).portName, "COM2");
    EXPECT_EQ(Child(port, kModemMi).state, pnp::DeviceState::Started);
    EXPECT_EQ(Child(port, kDiagMi).state, pnp::DeviceState::Started);

    comm::CommHandle modem = OpenPort("COM1");
    EXPECT_EQ(Ask(modem, "AT", "\r\nOK\r\n"), "AT\r\r\nOK\r\n");
    comm::CommHandle diag = OpenPort("COM2");
    EXPECT_EQ(Exchange(diag, "back again", 10), "back again");
}

// The parent stopped and started again (a rebalance) while an application
// holds the modem port: whatever happens to the handle meanwhile, once it
// is closed the modem function is a started COM1 again and talks. The
// restart waits for the old children ("EnumChildren Pending"): a new modem
// child made at once would collide with the old one's device name.
TEST_F(BusReplugTest, RestartOfTheParentWithAPortOpenGivesThePortBackAfterItsClose)
{
    ULONG port = Attach("default-phone");
    comm::CommHandle old = OpenPort("COM1");
    ASSERT_NT_SUCCESS(pnp_->StopAndRestart(Parent(port).instancePath));
    Settle();
    EXPECT_NT_SUCCESS(comm::CloseHandle(old));
    Settle();

    ASSERT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
    pnp::DeviceInfo modem = Child(port, kModemMi);
    EXPECT_EQ(modem.problem, pnp::CM_PROB_NONE);
    EXPECT_NT_SUCCESS(modem.problemStatus);
    EXPECT_EQ(modem.portName, "COM1");
    ASSERT_EQ(modem.state, pnp::DeviceState::Started) << pnp_->FormatTree();
    comm::CommHandle again = OpenPort("COM1");
    EXPECT_EQ(Ask(again, "AT", "\r\nOK\r\n"), "AT\r\r\nOK\r\n");
}

} // namespace
} // namespace vorn::test
