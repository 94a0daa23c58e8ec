// The PnP manager with real driver images: the test bus (a root device whose
// children the test plugs and unplugs) and the two builds of the test
// function driver bound to those children by the test installation files.
// The drivers print one line per callback; the tests read the order there.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ntddser.h>
#include <wdf.h>

#include "images/pnp_test_drivers.h"
#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "pnp/ports_installer.hpp"
#include "support/platform_fixture.hpp"
#include "wdm/debug_print.hpp"
#include "wdm/io_manager.hpp"
#include "wdm/registry.hpp"
#include "wdm/verifier.hpp"

namespace vorn::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using pnp::DeviceInfo;
using pnp::DeviceState;

std::string InfDir() { return (std::filesystem::path(__FILE__).parent_path() / "images" / "inf").string(); }

class PnpSystemTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        capture_ = std::make_unique<dbg::ScopedCapture>(TRACE_LEVEL_VERBOSE);
        store_ = std::make_unique<pnp::DriverStore>();
        std::string error;
        ASSERT_NT_SUCCESS(store_->AddDirectory(InfDir(), &error)) << error;
        loader_ = std::make_unique<pnp::DriverLoader>(std::vector<std::string>{VORN_TEST_DRIVER_DIR});
        pnp_ = std::make_unique<pnp::PnpManager>(platform(), *store_, *loader_);
    }
    void TearDown() override
    {
        pnp_.reset();
        loader_.reset();
        capture_.reset();
        PlatformTest::TearDown();
    }

    std::string AddBus()
    {
        pnp::RootDeviceConfig root;
        root.deviceId = "ROOT\\VORNTESTBUS";
        root.hardwareIds = {"ROOT\\VORNTESTBUS"};
        root.description = "Vorn test bus";
        std::string path;
        EXPECT_NT_SUCCESS(pnp_->AddRootDevice(root, &path));
        return path;
    }

    io::Handle Open(const std::string &name, NTSTATUS expected = STATUS_SUCCESS)
    {
        io::Handle h;
        io::OpenParams params;
        EXPECT_NT(expected, io::Open(name, params, &h)) << name;
        return h;
    }
    io::Handle OpenOverlapped(const std::string &name)
    {
        io::Handle h;
        io::OpenParams params;
        params.overlapped = true;
        EXPECT_NT_SUCCESS(io::Open(name, params, &h)) << name;
        return h;
    }

    // Sends a bus control code with function numbers, then lets Plug and
    // Play catch up with what the bus reported.
    void Bus(ULONG code, std::vector<ULONG> words)
    {
        io::Handle bus = Open("\\Device\\VornTestBus0");
        ASSERT_NT_SUCCESS(bus.DeviceIoControl(code, words.data(), static_cast<ULONG>(words.size() * sizeof(ULONG)),
                                              nullptr, 0));
        bus.Close();
        pnp_->WaitIdle();
    }
    void Plug(ULONG function) { Bus(IOCTL_TESTBUS_PLUG, {function}); }
    void Unplug(ULONG function) { Bus(IOCTL_TESTBUS_UNPLUG, {function}); }

    // A control request on an overlapped handle, waited for.
    static NTSTATUS Call(io::Handle &h, ULONG code, void *out = nullptr, ULONG outLength = 0)
    {
        io::Overlapped ov;
        NTSTATUS s = h.DeviceIoControl(code, nullptr, 0, out, outLength, nullptr, &ov);
        return s == STATUS_PENDING ? ov.Wait() : s;
    }

    TESTFN_STATE State(io::Handle &h)
    {
        TESTFN_STATE s{};
        ULONG_PTR got = 0;
        EXPECT_NT_SUCCESS(h.DeviceIoControl(IOCTL_TESTFN_STATE, nullptr, 0, &s, sizeof s, &got));
        return s;
    }

    std::optional<DeviceInfo> Child(ULONG function)
    {
        char id[32];
        std::snprintf(id, sizeof id, "VORNTEST\\FUNC_%02X", function);
        for (DeviceInfo &d : pnp_->Devices())
            if (d.deviceId == id || d.instancePath.rfind(id, 0) == 0) return d;
        return std::nullopt;
    }

    static std::string EnumKey(const std::string &instancePath)
    {
        return std::string(pnp::DriverStore::kEnumRoot) + "\\" + instancePath;
    }
    ULONG Dword(const std::string &key, const std::string &name)
    {
        ULONG value = 0;
        EXPECT_NT_SUCCESS(platform().registry().QueryDword(key, name, &value)) << key << " " << name;
        return value;
    }

    std::vector<std::string> Lines() const { return capture_->Lines(); }
    // Position of the first line starting with `prefix`; lines.size() when none.
    static size_t At(const std::vector<std::string> &lines, const std::string &prefix)
    {
        auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
        return static_cast<size_t>(it - lines.begin());
    }
    void ExpectInOrder(const std::vector<std::string> &prefixes)
    {
        std::vector<std::string> lines = Lines();
        size_t previous = 0;
        for (const std::string &p : prefixes) {
            size_t at = At(lines, p);
            ASSERT_LT(at, lines.size()) << "no line \"" << p << "\" in:\n" << ::testing::PrintToString(lines);
            EXPECT_GE(at, previous) << "\"" << p << "\" came too early";
            previous = at;
        }
    }

    std::unique_ptr<dbg::ScopedCapture> capture_;
    std::unique_ptr<pnp::DriverStore> store_;
    std::unique_ptr<pnp::DriverLoader> loader_;
    std::unique_ptr<pnp::PnpManager> pnp_;
};

TEST_F(PnpSystemTest, LoadAddStartAndChildrenFollowTheScans)
{
    std::string bus = AddBus();
    EXPECT_EQ("ROOT\\VORNTESTBUS\\0000", bus);
    ExpectInOrder({"testbus: DriverEntry", "testbus: DeviceAdd 0", "testbus: PrepareHardware", "testbus: D0Entry from 5"});
    std::optional<DeviceInfo> busInfo = pnp_->Find(bus);
    ASSERT_TRUE(busInfo);
    EXPECT_EQ(DeviceState::Started, busInfo->state);
    EXPECT_EQ("VornTestBus", busInfo->service);
    EXPECT_EQ("System", busInfo->className);

    capture_->Clear();
    Bus(IOCTL_TESTBUS_SCAN, {2, 1, 2});
    // The child's own device starts before the function driver's.
    ExpectInOrder({"testbus: create child 01", "testfnA: DriverEntry", "testfnA: DeviceAdd 0",
                   "testbus child 01: D0Entry from 5", "testfnA: PrepareHardware", "testfnA: D0Entry from 5"});
    std::optional<DeviceInfo> a = Child(1), b = Child(2);
    ASSERT_TRUE(a && b) << pnp_->FormatTree();
    EXPECT_EQ(bus, a->parent);
    EXPECT_EQ(DeviceState::Started, a->state);
    EXPECT_EQ("VornTestFnA", a->service);
    EXPECT_EQ("VornTestFnB", b->service);
    EXPECT_EQ((std::vector<std::string>{"VORNTEST\\FUNC_01&REV_01", "VORNTEST\\FUNC_01"}), a->hardwareIds);
    EXPECT_EQ(std::vector<std::string>{"VORNTEST\\FUNC"}, a->compatibleIds);
    EXPECT_EQ("Vorn test function 1", a->description);
    EXPECT_EQ("Vorn test bus", a->location);
    EXPECT_EQ(1u, a->capabilities.Address);
    EXPECT_EQ(0u, a->capabilities.UniqueID);
    EXPECT_TRUE(a->hasBusInformation);
    EXPECT_TRUE(IsEqualGUID(&a->busInformation.BusTypeGuid, &GUID_VORN_TEST_BUS_TYPE));
    // Not unique on its own: the bus's prefix is part of the instance path.
    EXPECT_THAT(a->instancePath, ::testing::MatchesRegex("VORNTEST\\\\FUNC_01\\\\2&[0-9A-F]{8}&0&01"));

    // Two builds of one source, each with its own globals.
    io::Handle ha = Open("\\Device\\VornTestFnA0"), hb = Open("\\Device\\VornTestFnB0");
    TESTFN_STATE sa = State(ha), sb = State(hb);
    EXPECT_EQ('A', sa.Build[0]);
    EXPECT_EQ('B', sb.Build[0]);
    EXPECT_EQ(1u, sa.DriverEntryCalls);
    EXPECT_EQ(1u, sb.DriverEntryCalls);
    EXPECT_EQ(0u, sb.DeviceIndex);
    // The child's query interface and its forwarding to the bus.
    EXPECT_EQ(VORN_TEST_BUS_MAGIC, sa.BusInterfaceMagic);
    ULONG answer = 0;
    ULONG_PTR got = 0;
    EXPECT_NT_SUCCESS(ha.DeviceIoControl(IOCTL_TESTFN_ASK_PARENT, nullptr, 0, &answer, sizeof answer, &got));
    EXPECT_EQ(TESTBUS_PARENT_ANSWER, answer);
    ha.Close();
    hb.Close();

    // A scan without function 1 removes it, and its driver with its last device.
    capture_->Clear();
    Bus(IOCTL_TESTBUS_SCAN, {1, 2});
    EXPECT_FALSE(Child(1));
    EXPECT_TRUE(Child(2));
    ExpectInOrder({"testfnA: SurpriseRemoval", "testfnA: D0Exit to 5", "testfnA: ReleaseHardware",
                   "testfnA: DeviceCleanup", "testfnA: Unload"});
    EXPECT_FALSE(loader_->IsLoaded("VornTestFnA"));
    EXPECT_TRUE(loader_->IsLoaded("VornTestFnB"));
}

// The manager's own requests are not a driver's allocations: with every
// driver IRP allocation failing, a device that leaves still gets its
// removal, and its driver is unloaded only once its device objects are
// gone (a removal lost to the fault left the device object behind and the
// unload stopped the system).
TEST_F(PnpSystemTest, ARemovalIsSentWhileEveryDriversIrpAllocationFails)
{
    AddBus();
    Plug(1);
    ASSERT_TRUE(Child(1));
    capture_->Clear();
    verifier::AddFaultPlan({.point = "IoAllocateIrp", .mode = verifier::FaultMode::EveryNth, .n = 1});
    Bus(IOCTL_TESTBUS_SCAN, {0});
    verifier::ClearFaultPlans();
    EXPECT_FALSE(Child(1)) << pnp_->FormatTree();
    ExpectInOrder({"testfnA: SurpriseRemoval", "testfnA: ReleaseHardware", "testfnA: DeviceCleanup", "testfnA: Unload"});
    EXPECT_FALSE(loader_->IsLoaded("VornTestFnA"));
}

struct SleepCase {
    SYSTEM_POWER_STATE state;
    WDF_POWER_DEVICE_STATE target;
    POWER_ACTION action;
};

class PnpSleepTest : public PnpSystemTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(PnpSleepTest, AHeldRequestIsSuspendedAndResumedWithItsHandle)
{
    const SleepCase &c = GetParam();
    AddBus();
    Plug(1);
    io::Handle h = OpenOverlapped("\\Device\\VornTestFnA0");
    io::Overlapped held;
    ASSERT_NT(STATUS_PENDING, h.DeviceIoControl(IOCTL_TESTFN_HOLD, nullptr, 0, nullptr, 0, nullptr, &held));

    capture_->Clear();
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(c.state));
    EXPECT_EQ(c.state, pnp_->systemPowerState());
    // Children go down before their parents.
    ExpectInOrder({"testfnA: suspend", "testfnA: D0Exit to " + std::to_string(c.target),
                   "testbus child 01: D0Exit",
                   "testbus: D0Exit to " + std::to_string(c.target) + " action " + std::to_string(c.action)});
    EXPECT_NT(STATUS_PENDING, held.Status());
    EXPECT_EQ(DeviceState::Started, Child(1)->state);
    EXPECT_EQ(PowerDeviceD3, Child(1)->powerState);

    capture_->Clear();
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));
    // Parents come up first; the held request is resumed.
    ExpectInOrder({"testbus: D0Entry from " + std::to_string(c.target), "testbus child 01: D0Entry from", "testfnA: D0Entry from",
                   "testfnA: resume"});
    TESTFN_STATE s{};
    ASSERT_NT_SUCCESS(Call(h, IOCTL_TESTFN_STATE, &s, sizeof s));
    EXPECT_EQ(1u, s.Held);
    EXPECT_EQ(static_cast<ULONG>(c.target), s.LastD0ExitTarget);
    EXPECT_EQ(static_cast<ULONG>(c.action), s.LastD0ExitAction);
    EXPECT_EQ(static_cast<ULONG>(c.target), s.LastD0EntryPrevious);
    ULONG released = 0;
    EXPECT_NT_SUCCESS(Call(h, IOCTL_TESTFN_RELEASE, &released, sizeof released));
    EXPECT_EQ(1u, released);
    EXPECT_NT_SUCCESS(held.Wait());
}

INSTANTIATE_TEST_SUITE_P(
    SystemStates, PnpSleepTest,
    ::testing::Values(SleepCase{PowerSystemSleeping3, WdfPowerDeviceD3, PowerActionSleep},
                      SleepCase{PowerSystemHibernate, WdfPowerDeviceD3, PowerActionHibernate},
                      SleepCase{PowerSystemShutdown, WdfPowerDeviceD3Final, PowerActionShutdown}),
    [](const ::testing::TestParamInfo<SleepCase> &info) {
        return std::string(info.param.state == PowerSystemSleeping3   ? "Sleep"
                           : info.param.state == PowerSystemHibernate ? "Hibernate"
                                                                      : "Shutdown");
    });

TEST_F(PnpSystemTest, ADeviceThatCannotReturnToD0IsRemovedAsAFailedStart)
{
    // With its handle closed before the resume, and with one kept open
    // across it (the removal then waits for the close).
    for (bool keepOpen : {false, true}) {
        SCOPED_TRACE(keepOpen ? "handle kept open" : "handle closed");
        std::string bus = AddBus();
        Plug(1);
        Plug(2);
        std::string path = Child(1)->instancePath;
        io::Handle h = Open("\\Device\\VornTestFnA0");
        NTSTATUS fail = STATUS_DEVICE_NOT_READY;
        ASSERT_NT_SUCCESS(h.DeviceIoControl(IOCTL_TESTFN_FAIL_NEXT_D0, &fail, sizeof fail, nullptr, 0));
        if (!keepOpen) h.Close();
        ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemSleeping3));

        capture_->Clear();
        ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));
        EXPECT_EQ(PowerSystemWorking, pnp_->systemPowerState());
        ExpectInOrder({"testfnA: D0Entry from " + std::to_string(WdfPowerDeviceD3), "testfnA: SurpriseRemoval", "testfnA: ReleaseHardware"});
        EXPECT_THAT(Lines(), Not(Contains(HasSubstr("testfnA: D0Exit"))));
        std::optional<DeviceInfo> failed = pnp_->Find(path);
        ASSERT_TRUE(failed);
        EXPECT_EQ(pnp::CM_PROB_FAILED_START, failed->problem);
        EXPECT_NT(STATUS_DEVICE_NOT_READY, failed->problemStatus);
        if (keepOpen) {
            EXPECT_EQ(DeviceState::RemovalPending, failed->state);
            TESTFN_STATE s{};
            EXPECT_NT(STATUS_DELETE_PENDING, h.DeviceIoControl(IOCTL_TESTFN_STATE, nullptr, 0, &s, sizeof s));
            EXPECT_THAT(Lines(), Not(Contains(HasSubstr("testfnA: DeviceCleanup"))));
            h.Close();
            pnp_->WaitIdle();
        }
        ExpectInOrder({"testfnA: SurpriseRemoval", "testfnA: DeviceCleanup 0", "testfnA: Unload"});
        failed = pnp_->Find(path);
        ASSERT_TRUE(failed);
        EXPECT_EQ(DeviceState::NotStarted, failed->state);
        EXPECT_EQ(pnp::CM_PROB_FAILED_START, failed->problem);
        EXPECT_EQ(PowerDeviceUnspecified, failed->powerState);
        Open("\\Device\\VornTestFnA0", STATUS_OBJECT_NAME_NOT_FOUND);
        // Its sibling and the bus came back as usual.
        EXPECT_EQ(DeviceState::Started, Child(2)->state);
        EXPECT_EQ(PowerDeviceD0, Child(2)->powerState);
        EXPECT_EQ(PowerDeviceD0, pnp_->Find(bus)->powerState);
        io::Handle b = Open("\\Device\\VornTestFnB0");
        EXPECT_EQ(1u, State(b).D0Entries - State(b).D0Exits);
        b.Close();
        ASSERT_NT_SUCCESS(pnp_->UnplugRootDevice(bus));
        EXPECT_TRUE(pnp_->Devices().empty());
    }
}

TEST_F(PnpSystemTest, SurpriseRemovalPurgesHeldRequestsAndLaterIoFails)
{
    AddBus();
    Plug(1);
    io::Handle h = OpenOverlapped("\\Device\\VornTestFnA0");
    io::Overlapped held1, held2;
    ASSERT_NT(STATUS_PENDING, h.DeviceIoControl(IOCTL_TESTFN_HOLD, nullptr, 0, nullptr, 0, nullptr, &held1));
    ASSERT_NT(STATUS_PENDING, h.DeviceIoControl(IOCTL_TESTFN_HOLD, nullptr, 0, nullptr, 0, nullptr, &held2));

    capture_->Clear();
    Unplug(1);
    EXPECT_NT(STATUS_CANCELLED, held1.Wait());
    EXPECT_NT(STATUS_CANCELLED, held2.Wait());
    ExpectInOrder({"testfnA: SurpriseRemoval", "testfnA: purge", "testfnA: D0Exit to 5", "testfnA: ReleaseHardware"});
    // The open handle keeps the removal pending; the device refuses I/O.
    std::optional<DeviceInfo> pending = Child(1);
    ASSERT_TRUE(pending);
    EXPECT_EQ(DeviceState::RemovalPending, pending->state);
    TESTFN_STATE late{};
    EXPECT_NT(STATUS_DELETE_PENDING, Call(h, IOCTL_TESTFN_STATE, &late, sizeof late));
    Open("\\Device\\VornTestFnA0", STATUS_DELETE_PENDING);
    EXPECT_THAT(Lines(), Not(Contains(HasSubstr("testfnA: DeviceCleanup"))));

    // Closing the handle lets the removal finish.
    h.Close();
    pnp_->WaitIdle();
    ExpectInOrder({"testfnA: FileClose", "testfnA: DeviceCleanup", "testfnA: Unload"});
    EXPECT_FALSE(Child(1));
    Open("\\Device\\VornTestFnA0", STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpSystemTest, AReplugWhileTheOldInstanceIsStillOpenBringsANewDevice)
{
    // An application keeps its port open across unplug and replug.
    std::string bus = AddBus();
    Plug(1);
    std::string path = Child(1)->instancePath;
    io::Handle old = OpenOverlapped("\\Device\\VornTestFnA0");
    Unplug(1);
    ASSERT_EQ(DeviceState::RemovalPending, Child(1)->state);

    capture_->Clear();
    Plug(1);
    ASSERT_NT_SUCCESS(pnp_->Reenumerate(bus));
    // A new child device and a new function device, not the old stack again.
    ExpectInOrder({"testbus: create child 01", "testfnA: DeviceAdd 1", "testfnA: PrepareHardware",
                   "testfnA: D0Entry from 5"});
    std::vector<DeviceState> states;
    for (const DeviceInfo &d : pnp_->Devices())
        if (d.instancePath == path) states.push_back(d.state);
    EXPECT_EQ((std::vector<DeviceState>{DeviceState::Started, DeviceState::RemovalPending}), states);

    TESTFN_STATE s{};
    EXPECT_NT(STATUS_DELETE_PENDING, Call(old, IOCTL_TESTFN_STATE, &s, sizeof s));
    io::Handle fresh = OpenOverlapped("\\Device\\VornTestFnA1");
    ASSERT_NT_SUCCESS(Call(fresh, IOCTL_TESTFN_STATE, &s, sizeof s));
    EXPECT_EQ(1u, s.DeviceIndex);
    EXPECT_EQ(2u, s.Arrivals); // the same instance: its hardware key again
    ULONG answer = 0;
    EXPECT_NT_SUCCESS(Call(fresh, IOCTL_TESTFN_ASK_PARENT, &answer, sizeof answer));
    EXPECT_EQ(TESTBUS_PARENT_ANSWER, answer);

    // The last handle of the old instance takes only the old stack with it.
    capture_->Clear();
    old.Close();
    pnp_->WaitIdle();
    ExpectInOrder({"testfnA: FileClose", "testfnA: DeviceCleanup 0"});
    EXPECT_THAT(Lines(), Not(Contains(HasSubstr("testfnA: DeviceCleanup 1"))));
    EXPECT_THAT(Lines(), Not(Contains(HasSubstr("testfnA: Unload"))));
    states.clear();
    for (const DeviceInfo &d : pnp_->Devices())
        if (d.instancePath == path) states.push_back(d.state);
    EXPECT_EQ(std::vector<DeviceState>{DeviceState::Started}, states);
    Open("\\Device\\VornTestFnA0", STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_NT_SUCCESS(Call(fresh, IOCTL_TESTFN_STATE, &s, sizeof s));
    EXPECT_EQ(1u, s.DeviceIndex);
    fresh.Close();

    // The new instance leaves the usual way.
    capture_->Clear();
    Unplug(1);
    ExpectInOrder({"testfnA: SurpriseRemoval", "testfnA: DeviceCleanup 1", "testfnA: Unload"});
    EXPECT_FALSE(Child(1));
}

// A child unplugged while still open keeps its bus: the bus cannot be
// removed in order, and when it is pulled out its stack goes only after the
// child's, once the child's last handle is closed.
TEST_F(PnpSystemTest, ABusGoesOnlyAfterTheChildItLostWhileThatWasOpen)
{
    std::string bus = AddBus();
    Plug(1);
    std::string child = Child(1)->instancePath;
    io::Handle old = OpenOverlapped("\\Device\\VornTestFnA0");
    Unplug(1);

    pnp::Veto veto;
    EXPECT_NT(STATUS_PLUGPLAY_QUERY_VETOED, pnp_->RequestRemoval(bus, &veto));
    EXPECT_EQ(pnp::VetoType::OutstandingOpen, veto.type);
    EXPECT_EQ(child, veto.instancePath);

    capture_->Clear();
    ASSERT_NT_SUCCESS(pnp_->UnplugRootDevice(bus));
    ExpectInOrder({"testbus: SurpriseRemoval"});
    EXPECT_THAT(Lines(), Not(Contains(HasSubstr("testbus: Unload"))));
    TESTFN_STATE s{};
    EXPECT_NT(STATUS_DELETE_PENDING, Call(old, IOCTL_TESTFN_STATE, &s, sizeof s));

    old.Close();
    pnp_->WaitIdle();
    ExpectInOrder({"testfnA: FileClose", "testfnA: DeviceCleanup 0", "testfnA: Unload", "testbus: Unload"});
    EXPECT_FALSE(Child(1));
}

TEST_F(PnpSystemTest, QueryRemoveAndQueryStopAreVetoedWhileStaticStopRemoveIsDisabled)
{
    AddBus();
    Plug(1);
    std::string child = Child(1)->instancePath;
    {
        io::Handle h = Open("\\Device\\VornTestFnA0");
        ASSERT_NT_SUCCESS(h.DeviceIoControl(IOCTL_TESTFN_LOCK, nullptr, 0, nullptr, 0));
        // An open handle vetoes on its own.
        pnp::Veto veto;
        EXPECT_NT(STATUS_PLUGPLAY_QUERY_VETOED, pnp_->RequestRemoval(child, &veto));
        EXPECT_EQ(pnp::VetoType::OutstandingOpen, veto.type);
        EXPECT_EQ(child, veto.instancePath);
    }
    pnp::Veto veto;
    EXPECT_NT(STATUS_PLUGPLAY_QUERY_VETOED, pnp_->RequestRemoval(child, &veto));
    EXPECT_EQ(pnp::VetoType::Device, veto.type);
    EXPECT_NT(STATUS_INVALID_DEVICE_STATE, veto.status);
    EXPECT_NT(STATUS_PLUGPLAY_QUERY_VETOED, pnp_->StopAndRestart(child, &veto));
    EXPECT_NT(STATUS_INVALID_DEVICE_STATE, veto.status);
    EXPECT_EQ(DeviceState::Started, Child(1)->state);

    {
        io::Handle h = Open("\\Device\\VornTestFnA0");
        ASSERT_NT_SUCCESS(h.DeviceIoControl(IOCTL_TESTFN_UNLOCK, nullptr, 0, nullptr, 0));
    }
    // Stop and restart: the hardware is released and prepared again.
    capture_->Clear();
    ASSERT_NT_SUCCESS(pnp_->StopAndRestart(child));
    ExpectInOrder({"testfnA: QueryStop", "testfnA: D0Exit to 5", "testfnA: ReleaseHardware",
                   "testfnA: PrepareHardware", "testfnA: D0Entry from 5"});
    EXPECT_EQ(DeviceState::Started, Child(1)->state);

    capture_->Clear();
    ASSERT_NT_SUCCESS(pnp_->RequestRemoval(child));
    ExpectInOrder({"testfnA: QueryRemove", "testfnA: D0Exit to 5", "testfnA: ReleaseHardware",
                   "testfnA: DeviceCleanup", "testfnA: Unload"});
    EXPECT_THAT(Lines(), Not(Contains(HasSubstr("testfnA: SurpriseRemoval"))));
    EXPECT_FALSE(Child(1));
}

TEST_F(PnpSystemTest, AVetoedQueryIsCancelledOnEveryStackThatWasAsked)
{
    std::string bus = AddBus();
    Plug(1); // build A
    Plug(2); // build B, which will refuse
    {
        io::Handle h = Open("\\Device\\VornTestFnB0");
        ASSERT_NT_SUCCESS(h.DeviceIoControl(IOCTL_TESTFN_LOCK, nullptr, 0, nullptr, 0));
    }
    // Removing the bus asks its children first: A agrees, B refuses, and
    // both are told the removal is off; the bus itself was never asked.
    capture_->Clear();
    pnp::Veto veto;
    EXPECT_NT(STATUS_PLUGPLAY_QUERY_VETOED, pnp_->RequestRemoval(bus, &veto));
    EXPECT_EQ(pnp::VetoType::Device, veto.type);
    EXPECT_EQ(Child(2)->instancePath, veto.instancePath);
    EXPECT_NT(STATUS_INVALID_DEVICE_STATE, veto.status);
    ExpectInOrder({"testfnA: QueryRemove", "testfnA: CancelRemove"});
    ExpectInOrder({"testfnA: QueryRemove", "testfnB: CancelRemove"});
    EXPECT_THAT(Lines(), Not(Contains(HasSubstr("testfnB: QueryRemove"))));

    capture_->Clear();
    EXPECT_NT(STATUS_PLUGPLAY_QUERY_VETOED, pnp_->StopAndRestart(Child(2)->instancePath, &veto));
    EXPECT_NT(STATUS_INVALID_DEVICE_STATE, veto.status);
    EXPECT_THAT(Lines(), Contains("testfnB: CancelStop"));
    EXPECT_THAT(Lines(), Not(Contains(HasSubstr("testfnA: Cancel"))));

    // Everything carries on where it was: started, in D0, never stopped.
    for (const char *name : {"\\Device\\VornTestFnA0", "\\Device\\VornTestFnB0"}) {
        SCOPED_TRACE(name);
        io::Handle h = Open(name);
        TESTFN_STATE s = State(h);
        EXPECT_EQ(1u, s.D0Entries);
        EXPECT_EQ(0u, s.D0Exits);
    }
    for (ULONG f : {1u, 2u}) EXPECT_EQ(DeviceState::Started, Child(f)->state);
    EXPECT_EQ(DeviceState::Started, pnp_->Find(bus)->state);
    EXPECT_THAT(Lines(), Not(Contains(HasSubstr("ReleaseHardware"))));
}

TEST_F(PnpSystemTest, AReplugGetsTheHardwareKeyValuesAndComNameBack)
{
    std::string bus = AddBus();
    Plug(1);
    Plug(2);
    std::optional<DeviceInfo> first = Child(1);
    ASSERT_TRUE(first);
    EXPECT_EQ("COM1", first->portName);
    EXPECT_EQ("COM2", Child(2)->portName);
    EXPECT_EQ("Vorn test port A (COM1)", first->friendlyName);
    std::string path = first->instancePath;
    std::string hardwareKey = first->hardwareKey;
    ASSERT_NT_SUCCESS(platform().registry().SetDword(hardwareKey, "Remembered", 42));

    Unplug(1);
    Plug(3); // a new device takes the next free name, not the departed one's
    EXPECT_EQ("COM3", Child(3)->portName);
    Plug(1);
    std::optional<DeviceInfo> again = Child(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(path, again->instancePath);
    EXPECT_EQ("COM1", again->portName);
    ULONG remembered = 0;
    EXPECT_NT_SUCCESS(platform().registry().QueryDword(again->hardwareKey, "Remembered", &remembered));
    EXPECT_EQ(42u, remembered);
    io::Handle h = Open("\\Device\\VornTestFnA1");
    EXPECT_EQ(2u, State(h).Arrivals);
    h.Close();

    // The whole bus goes and comes back: the same instance paths again.
    ASSERT_NT_SUCCESS(pnp_->UnplugRootDevice(bus));
    EXPECT_TRUE(pnp_->Devices().empty());
    AddBus();
    Bus(IOCTL_TESTBUS_SCAN, {1, 1});
    EXPECT_EQ(path, Child(1)->instancePath);
    EXPECT_EQ("COM1", Child(1)->portName);
}

// An installed device instance is installed once: what the user set in its
// software key stays through a replug of the device and of its bus, plain
// values as well as no-clobber ones, and the device starts with what its
// installation recorded.
TEST_F(PnpSystemTest, AReplugStartsTheInstalledDeviceWithoutInstallingItAgain)
{
    Registry &reg = platform().registry();
    std::string bus = AddBus();
    Plug(1);
    const DeviceInfo first = *Child(1);
    EXPECT_EQ(0u, Dword(EnumKey(first.instancePath), "ConfigFlags"));
    ASSERT_NT_SUCCESS(reg.SetDword(first.softwareKey, "PortSetting", 42)); // the file writes 1
    ASSERT_NT_SUCCESS(reg.SetDword(first.softwareKey, "PortTuning", 43));  // no-clobber, the file writes 5
    const std::string busKey = pnp_->Find(bus)->softwareKey;
    ASSERT_NT_SUCCESS(reg.SetDword(busKey, "BusSetting", 44));             // the file writes 1

    for (bool wholeBus : {false, true}) {
        SCOPED_TRACE(wholeBus ? "the bus replugged" : "the device replugged");
        if (wholeBus) {
            ASSERT_NT_SUCCESS(pnp_->UnplugRootDevice(bus));
            AddBus();
        } else {
            Unplug(1);
        }
        Plug(1);
        std::optional<DeviceInfo> again = Child(1);
        ASSERT_TRUE(again);
        EXPECT_EQ(DeviceState::Started, again->state);
        EXPECT_EQ(first.softwareKey, again->softwareKey);
        EXPECT_EQ(first.service, again->service);
        EXPECT_EQ(first.className, again->className);
        EXPECT_EQ(first.classGuid, again->classGuid);
        EXPECT_EQ(first.infName, again->infName);
        EXPECT_EQ("COM1", again->portName);
        EXPECT_EQ("Vorn test port A (COM1)", again->friendlyName);
        EXPECT_EQ(42u, Dword(first.softwareKey, "PortSetting"));
        EXPECT_EQ(43u, Dword(first.softwareKey, "PortTuning"));
        EXPECT_EQ(44u, Dword(busKey, "BusSetting"));
        EXPECT_EQ(0u, Dword(EnumKey(first.instancePath), "ConfigFlags"));
    }
}

// A Ports-class file binding one identifier to build A, with the plain
// value PortSetting and the no-clobber value PortTuning.
std::string PortFile(const std::string &driverVer, const std::string &id, const std::string &description, ULONG setting,
                     ULONG tuning)
{
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=Ports\nClassGuid={4D36E978-E325-11CE-BFC1-08002BE10318}\n"
           "Provider=Vorn Test\nDriverVer=" +
           driverVer + "\n[Manufacturer]\nVorn Test = Models\n[Models]\n\"" + description + "\" = Port_Install, " + id +
           "\n[Port_Install]\nAddReg = Port_Reg\n[Port_Install.Services]\nAddService = VornTestFnA, 2, Port_Service\n"
           "[Port_Service]\nServiceType = 1\nStartType = 3\nErrorControl = 1\nServiceBinary = %12%\\VornTestFnA.sys\n"
           "[Port_Reg]\nHKR,,PortSetting,0x00010001," +
           std::to_string(setting) + "\nHKR,,PortTuning,0x00010003," + std::to_string(tuning) + "\n";
}

// A driver added to the store after a device was installed replaces the
// installed one at the device's next arrival only when it is newer: a better
// rank, or the same rank and a later DriverVer date, or the same date and a
// higher version. The reinstall runs the file's AddReg again (the plain
// value goes back to the file's) but keeps no-clobber values, the software
// key and the COM name.
TEST_F(PnpSystemTest, ANewerDriverInTheStoreIsInstalledAtTheNextArrival)
{
    struct Case {
        const char *why;
        std::string newer; // DriverVer of the added file
        bool betterRank;   // the added file names the device's first hardware ID
        bool reinstalls;
    };
    const std::string installed = "01/10/2027,1.0.0.0";
    const Case cases[] = {
        {"a later date", "01/11/2027,1.0.0.0", false, true},
        {"the same date and a higher version", "01/10/2027,1.0.0.1", false, true},
        {"a better rank with an earlier date", "01/09/2027,1.0.0.0", true, true},
        {"an earlier date", "01/09/2027,9.0.0.0", false, false},
        {"the same date and a lower version", "01/10/2027,0.9.0.0", false, false},
    };
    AddBus();
    ULONG function = 5; // each case its own device, bound by its own files
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        char id[32];
        std::snprintf(id, sizeof id, "VORNTEST\\FUNC_%02X", function);
        const std::string tag = std::to_string(function);
        ASSERT_NT_SUCCESS(store_->AddText("installed" + tag + ".inf", PortFile(installed, id, "Installed port", 1, 5)));
        Plug(function);
        const DeviceInfo first = *Child(function);
        ASSERT_EQ("installed" + tag + ".inf", first.infName);
        ASSERT_NT_SUCCESS(platform().registry().SetDword(first.softwareKey, "PortSetting", 42));
        ASSERT_NT_SUCCESS(platform().registry().SetDword(first.softwareKey, "PortTuning", 43));
        Unplug(function);

        std::string newerId = c.betterRank ? std::string(id) + "&REV_01" : std::string(id);
        ASSERT_NT_SUCCESS(store_->AddText("newer" + tag + ".inf", PortFile(c.newer, newerId, "Newer port", 2, 6)));
        Plug(function);
        std::optional<DeviceInfo> again = Child(function);
        ASSERT_TRUE(again);
        EXPECT_EQ(DeviceState::Started, again->state);
        EXPECT_EQ(first.softwareKey, again->softwareKey);
        EXPECT_EQ(first.portName, again->portName);
        EXPECT_EQ(43u, Dword(first.softwareKey, "PortTuning"));
        std::string date;
        EXPECT_NT_SUCCESS(platform().registry().QueryString(first.softwareKey, "DriverDate", &date));
        if (c.reinstalls) {
            EXPECT_EQ("newer" + tag + ".inf", again->infName);
            EXPECT_EQ("Newer port (" + first.portName + ")", again->friendlyName);
            EXPECT_EQ(2u, Dword(first.softwareKey, "PortSetting"));
        } else {
            EXPECT_EQ("installed" + tag + ".inf", again->infName);
            EXPECT_EQ("Installed port (" + first.portName + ")", again->friendlyName);
            EXPECT_EQ(42u, Dword(first.softwareKey, "PortSetting"));
            EXPECT_EQ("1-10-2027", date);
        }
        ++function;
    }
}

// An installation that fails, or finds no driver, is marked failed in the
// instance's ConfigFlags and tried again at the next arrival; a reinstall
// that fails changes nothing.
TEST_F(PnpSystemTest, AFailedInstallationIsTriedAgainAtTheNextArrival)
{
    Registry &reg = platform().registry();
    AddBus();
    // A damaged COM name database fails the Ports class installer.
    ASSERT_NT_SUCCESS(reg.CreateKey(pnp::ports::kArbiterPath));
    ASSERT_NT_SUCCESS(reg.SetString(pnp::ports::kArbiterPath, pnp::ports::kComDbValue, "damaged"));
    Plug(1);
    std::optional<DeviceInfo> failed = Child(1);
    ASSERT_TRUE(failed);
    EXPECT_EQ(DeviceState::NotStarted, failed->state);
    EXPECT_EQ(pnp::CM_PROB_FAILED_INSTALL, failed->problem);
    EXPECT_NT(STATUS_OBJECT_TYPE_MISMATCH, failed->problemStatus);
    EXPECT_EQ(pnp::CONFIGFLAG_FAILEDINSTALL, Dword(EnumKey(failed->instancePath), "ConfigFlags"));

    ASSERT_NT_SUCCESS(reg.DeleteValue(pnp::ports::kArbiterPath, pnp::ports::kComDbValue));
    Unplug(1);
    Plug(1);
    std::optional<DeviceInfo> installed = Child(1);
    ASSERT_TRUE(installed);
    EXPECT_EQ(DeviceState::Started, installed->state);
    EXPECT_EQ(pnp::CM_PROB_NONE, installed->problem);
    EXPECT_EQ("COM1", installed->portName);
    EXPECT_EQ(0u, Dword(EnumKey(installed->instancePath), "ConfigFlags"));

    // No driver at all, then one added to the store.
    pnp::RootDeviceConfig root;
    root.deviceId = "ROOT\\VORNLATE";
    root.hardwareIds = {"ROOT\\VORNLATE"};
    std::string path;
    ASSERT_NT_SUCCESS(pnp_->AddRootDevice(root, &path));
    EXPECT_EQ(pnp::CM_PROB_FAILED_INSTALL, pnp_->Find(path)->problem);
    EXPECT_EQ(pnp::CONFIGFLAG_FAILEDINSTALL, Dword(EnumKey(path), "ConfigFlags"));
    ASSERT_NT_SUCCESS(store_->AddText("late.inf", "[Version]\nSignature=\"$Windows NT$\"\nClass=System\n"
                                                  "ClassGuid={4D36E97D-E325-11CE-BFC1-08002BE10318}\n"
                                                  "[Manufacturer]\nM = Models\n[Models]\nLate = Late_Install, "
                                                  "ROOT\\VORNLATE\n[Late_Install]\n"));
    ASSERT_NT_SUCCESS(pnp_->RequestRemoval(path));
    ASSERT_NT_SUCCESS(pnp_->AddRootDevice(root));
    std::optional<DeviceInfo> late = pnp_->Find(path);
    ASSERT_TRUE(late);
    EXPECT_EQ("late.inf", late->infName);
    EXPECT_EQ(0u, Dword(EnumKey(path), "ConfigFlags"));

    // A reinstall that fails leaves the installed driver, which starts; the
    // next arrival tries the newer driver again.
    Unplug(1);
    ASSERT_NT_SUCCESS(
        store_->AddText("newer.inf", PortFile("01/10/2027,1.0.0.0", "VORNTEST\\FUNC_01", "Newer port", 2, 6)));
    ASSERT_NT_SUCCESS(reg.SetString(pnp::ports::kArbiterPath, pnp::ports::kComDbValue, "damaged"));
    Plug(1);
    EXPECT_EQ(DeviceState::Started, Child(1)->state);
    EXPECT_EQ("vorntestport.inf", Child(1)->infName);
    EXPECT_EQ(0u, Dword(EnumKey(installed->instancePath), "ConfigFlags"));
    ASSERT_NT_SUCCESS(reg.DeleteValue(pnp::ports::kArbiterPath, pnp::ports::kComDbValue));
    Unplug(1);
    Plug(1);
    EXPECT_EQ(DeviceState::Started, Child(1)->state);
    EXPECT_EQ("newer.inf", Child(1)->infName);
    EXPECT_EQ("COM1", Child(1)->portName);
}

TEST_F(PnpSystemTest, DriversAreChosenByRankAndProblemsAreShown)
{
    AddBus();
    Plug(2); // its own hardware ID names build B
    Plug(3); // only the compatible ID matches: build A
    EXPECT_EQ("VornTestFnB", Child(2)->service);
    EXPECT_EQ("VornTestFnA", Child(3)->service);
    EXPECT_EQ(DeviceState::Started, Child(3)->state);

    pnp::RootDeviceConfig unknown;
    unknown.deviceId = "ROOT\\NOMATCH";
    unknown.hardwareIds = {"ROOT\\NOMATCH"};
    unknown.description = "Unmatched device";
    std::string path;
    ASSERT_NT_SUCCESS(pnp_->AddRootDevice(unknown, &path));
    std::optional<DeviceInfo> d = pnp_->Find(path);
    ASSERT_TRUE(d);
    EXPECT_EQ(DeviceState::NotStarted, d->state);
    EXPECT_EQ(pnp::CM_PROB_FAILED_INSTALL, d->problem);
    EXPECT_EQ("", d->service);
    EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, pnp_->AddRootDevice(unknown));

    // A start that fails leaves the device without its driver, the status named.
    std::string instance = Child(3)->instancePath; // VORNTEST\FUNC_03\<prefix>&03
    instance.replace(instance.find("FUNC_03"), 7, "FUNC_04");
    instance.replace(instance.size() - 2, 2, "04");
    std::string fail = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance + "\\Device Parameters";
    ASSERT_NT_SUCCESS(platform().registry().CreateKey(fail));
    ASSERT_NT_SUCCESS(
        platform().registry().SetDword(fail, "FailStart", static_cast<ULONG>(STATUS_DEVICE_CONFIGURATION_ERROR)));
    Plug(4);
    std::optional<DeviceInfo> failed = Child(4);
    ASSERT_TRUE(failed);
    EXPECT_EQ(DeviceState::NotStarted, failed->state);
    EXPECT_EQ(pnp::CM_PROB_FAILED_START, failed->problem);
    EXPECT_NT(STATUS_DEVICE_CONFIGURATION_ERROR, failed->problemStatus);
    std::string tree = pnp_->FormatTree();
    EXPECT_THAT(tree, HasSubstr("CM_PROB_FAILED_INSTALL (28): The drivers for this device are not installed."));
    EXPECT_THAT(tree, HasSubstr("CM_PROB_FAILED_START (10)"));
    EXPECT_THAT(tree, HasSubstr("STATUS_DEVICE_CONFIGURATION_ERROR (0xC0000182)"));
}

NTSTATUS BuiltinDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WDFDEVICE device;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS BuiltinDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, BuiltinDeviceAdd);
    return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

TEST_F(PnpSystemTest, ARootDeviceOfTheBuiltInDriverNeedsNoInstallationFile)
{
    loader_->RegisterBuiltin("VornBuiltin", BuiltinDriverEntry);
    pnp::RootDeviceConfig root;
    root.deviceId = "ROOT\\VORNBUILTIN";
    root.hardwareIds = {"ROOT\\VORNBUILTIN"};
    root.service = "VornBuiltin";
    std::string path;
    ASSERT_NT_SUCCESS(pnp_->AddRootDevice(root, &path));
    std::optional<DeviceInfo> d = pnp_->Find(path);
    ASSERT_TRUE(d);
    EXPECT_EQ(DeviceState::Started, d->state);
    EXPECT_EQ("VornBuiltin", d->service);
    std::string service;
    EXPECT_NT_SUCCESS(platform().registry().QueryString(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + path, "Service", &service));
    EXPECT_EQ("VornBuiltin", service);
    ASSERT_NT_SUCCESS(pnp_->RequestRemoval(path));
    EXPECT_FALSE(loader_->IsLoaded("VornBuiltin"));
}

TEST_F(PnpSystemTest, ComPortInterfacesAreListedLikeASetupApi)
{
    AddBus();
    Bus(IOCTL_TESTBUS_SCAN, {2, 1, 2});
    std::vector<pnp::InterfaceInfo> ports = pnp_->Interfaces(GUID_DEVINTERFACE_COMPORT);
    ASSERT_EQ(2u, ports.size());
    std::vector<std::string> owners;
    for (auto &p : ports) {
        EXPECT_TRUE(p.enabled);
        owners.push_back(p.instancePath);
    }
    EXPECT_THAT(owners, Contains(Child(1)->instancePath));
    EXPECT_THAT(owners, Contains(Child(2)->instancePath));
    Unplug(2);
    EXPECT_EQ(1u, pnp_->Interfaces(GUID_DEVINTERFACE_COMPORT).size());
}

TEST_F(PnpSystemTest, InterfacesListedWhileTheirDevicesComeAndGo)
{
    // Another thread lists the ports while function 1 is plugged and
    // unplugged: each record names its device or, once that is gone,
    // nothing. (The sanitizer builds catch a device object read after it
    // was freed.)
    AddBus();
    Plug(2);
    std::string stays = Child(2)->instancePath;
    Plug(1);
    std::string comes = Child(1)->instancePath;
    Unplug(1);
    std::atomic<bool> stop{false};
    std::atomic<int> strangers{0};
    std::thread lister([&] {
        do {
            for (const pnp::InterfaceInfo &i : pnp_->Interfaces(GUID_DEVINTERFACE_COMPORT))
                if (i.instancePath != stays && i.instancePath != comes && !i.instancePath.empty()) strangers++;
        } while (!stop.load());
    });
    for (int round = 0; round < 20; ++round) {
        Plug(1);
        Unplug(1);
    }
    stop = true;
    lister.join();
    EXPECT_EQ(0, strangers.load());
    std::vector<pnp::InterfaceInfo> left = pnp_->Interfaces(GUID_DEVINTERFACE_COMPORT);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(stays, left[0].instancePath);
}

} // namespace
} // namespace vorn::test
