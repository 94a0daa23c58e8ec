// The parent's start under faults: a lower stack that cannot give the
// parent's capabilities, allocations and queries of the enumeration that
// fail at a first start and at a start whose enumeration waits for the
// children of an earlier one, and the memory a restart leaves behind.
#include <dlfcn.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus_fixture.hpp"
#include "wdm/verifier.hpp"

namespace vorn {
int64_t OutstandingPoolBlocks(); // the platform's pool (every tag)
} // namespace vorn

namespace vorn::test {
namespace {

using ::testing::ElementsAre;

std::string ImageName(const void *address)
{
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "?";
    return info.dli_fname;
}
// Whether an address lies in the bus driver's image.
bool InBusImage(const void *address)
{
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    return Upper(std::filesystem::path(info.dli_fname).filename().string()).find("VORNBUS") != std::string::npos;
}

class BusStartFaultTest : public BusSystemTest {
protected:
    // A phone without functions keeps the bus driver loaded: no driver entry
    // runs among the counted calls, and the driver's image is still there to
    // name the site of a fault.
    void SetUp() override
    {
        BusSystemTest::SetUp();
        if (HasFatalFailure()) return;
        ULONG keeper = Attach("bus-data-only");
        ASSERT_EQ(Parent(keeper).state, pnp::DeviceState::Started) << pnp_->FormatTree();
        ASSERT_THAT(ChildInterfaces(keeper), ElementsAre());
    }
    void TearDown() override
    {
        verifier::ClearFaultPlans();
        BusSystemTest::TearDown();
    }

    static void FailCall(const char *point, uint64_t call)
    {
        verifier::ClearFaultPlans();
        verifier::AddFaultPlan({.point = point, .mode = verifier::FaultMode::NthCall, .n = call});
    }
    // The one fault injected since FailCall hit the bus driver (the call
    // numbers below count every driver's calls).
    static void ExpectTheBusFailed(const char *point)
    {
        std::vector<verifier::InjectedFault> injected = verifier::InjectedFaults();
        verifier::ClearFaultPlans();
        ASSERT_EQ(injected.size(), 1u) << point;
        EXPECT_EQ(injected[0].point, point);
        // The child list decides its fault below its entry point: unless the
        // compiler folded the two, the site is the framework's own.
        if (std::string_view(point) == "WdfChildListAddOrUpdateChildDescriptionAsPresent") return;
        EXPECT_TRUE(InBusImage(injected[0].site))
            << point << " failed outside the bus driver: " << ImageName(injected[0].site);
    }

    void ExpectFailedStart(ULONG port, NTSTATUS status)
    {
        pnp::DeviceInfo parent = Parent(port);
        EXPECT_EQ(parent.state, pnp::DeviceState::NotStarted) << pnp_->FormatTree();
        EXPECT_EQ(parent.problem, pnp::CM_PROB_FAILED_START);
        EXPECT_NT(status, parent.problemStatus);
        EXPECT_THAT(ChildInterfaces(port), ElementsAre()) << pnp_->FormatTree();
    }
    // The phone plugged in again after a failure enumerates all it has.
    void ExpectReplugWorks(ULONG port)
    {
        ASSERT_NT_SUCCESS(host_->Detach(port));
        Settle();
        port = Attach("default-phone");
        EXPECT_EQ(Parent(port).state, pnp::DeviceState::Started) << pnp_->FormatTree();
        EXPECT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
        ASSERT_NT_SUCCESS(host_->Detach(port));
        Settle();
    }
};

// ------------------------------------------------------------ capabilities

// The phone's stack below the parent (the hub's device object) answers
// IRP_MN_QUERY_CAPABILITIES its own way while this lives: with `status`,
// or, for STATUS_PENDING, by completing the IRP with the status it came
// with, as a driver that does not handle the query does. The test thread
// swaps the hub driver's dispatch routine while Plug and Play is idle.
class CapabilitiesAnswer {
public:
    CapabilitiesAnswer(PDEVICE_OBJECT pdo, NTSTATUS status) : driver_(pdo->DriverObject)
    {
        answer_ = status;
        original_ = driver_->MajorFunction[IRP_MJ_PNP];
        driver_->MajorFunction[IRP_MJ_PNP] = Dispatch;
    }
    ~CapabilitiesAnswer() { driver_->MajorFunction[IRP_MJ_PNP] = original_; }
    CapabilitiesAnswer(const CapabilitiesAnswer &) = delete;
    CapabilitiesAnswer &operator=(const CapabilitiesAnswer &) = delete;

private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
    {
        if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_QUERY_CAPABILITIES)
            return original_(device, irp);
        if (answer_ != STATUS_PENDING) irp->IoStatus.Status = answer_;
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }

    PDRIVER_OBJECT driver_;
    static inline PDRIVER_DISPATCH original_ = nullptr;
    static inline NTSTATUS answer_ = STATUS_SUCCESS;
};

// A parent whose lower stack does not give its capabilities fails its
// start with the stack's status: capabilities left as the query found them
// would, among other things, change the form of the children's instance
// identifiers. A stack that leaves the query alone answers with the status
// a Plug and Play request starts with; an IRP the parent cannot allocate is
// a lack of resources.
TEST_F(BusStartFaultTest, CapabilitiesTheLowerStackDoesNotGiveFailTheStart)
{
    struct Case {
        const char *what;
        NTSTATUS answer; // STATUS_PENDING: the status is left as it came
        NTSTATUS start;
    };
    const Case cases[] = {
        {"the stack fails the query", STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY},
        {"the stack leaves the query alone", STATUS_PENDING, STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ULONG port = Attach("default-phone");
        ASSERT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2));
        {
            CapabilitiesAnswer answer(host_->DevicePdo(port), c.answer);
            (void)pnp_->StopAndRestart(Parent(port).instancePath);
            Settle();
        }
        ExpectFailedStart(port, c.start);
        ExpectReplugWorks(port);
    }

    SCOPED_TRACE("no IRP for the query");
    // The deconfiguration of the stopping parent and its children's own
    // requests allocate IRPs before the parent's query, in an order the
    // threads decide: the failing call is moved on until it is the bus
    // driver's first.
    bool hit = false;
    for (uint64_t call = 1; call <= 8 && !hit; ++call) {
        SCOPED_TRACE(::testing::Message() << "IoAllocateIrp call " << call);
        ULONG port = Attach("default-phone");
        FailCall("IoAllocateIrp", call);
        (void)pnp_->StopAndRestart(Parent(port).instancePath);
        Settle();
        std::vector<verifier::InjectedFault> injected = verifier::InjectedFaults();
        verifier::ClearFaultPlans();
        hit = injected.size() == 1 && InBusImage(injected[0].site);
        if (hit) ExpectFailedStart(port, STATUS_INSUFFICIENT_RESOURCES);
        ExpectReplugWorks(port);
    }
    EXPECT_TRUE(hit) << "none of the first 8 IoAllocateIrp calls was the bus driver's";
}

// ------------------------------------------------------------ enumeration

// A call of the enumeration that fails, by its number among the calls of
// its kind in a first start of the default phone (modem, diagnostic and ACM
// functions; only the ACM function has a Union descriptor), and in a restart
// of a parent that already started once (with the modem port open); the
// status the start fails with;
// and whether a start whose children's report waits meets it while it runs
// (everything but the report itself).
struct EnumerationFault {
    const char *what;
    const char *point;
    uint64_t firstStartCall;
    uint64_t restartCall;
    NTSTATUS status;
    bool beforeTheReport = true;
};
const EnumerationFault kEnumerationFaults[] = {
    {"the collection of descriptions", "WdfCollectionCreate", 1, 1, STATUS_INSUFFICIENT_RESOURCES},
    // The framework's own memory for the three strings the parent reads
    // comes first, then the configuration descriptor, then per function its
    // configuration, device descriptor, record and the framework's memory
    // for its interface string.
    {"the ACM function's Union table", "WdfMemoryCreate", 13, 13, STATUS_DEVICE_ENUMERATION_ERROR},
    {"the diagnostic function's record", "WdfMemoryCreate", 11, 11, STATUS_DEVICE_ENUMERATION_ERROR},
    // After the language table, the product and the serial number.
    {"the modem interface's string", "WdfUsbTargetDeviceAllocAndQueryString", 4, 4, STATUS_DEVICE_ENUMERATION_ERROR},
    // A first start adds the parent to the driver's list first; in a
    // restart with the modem port open, that port's driver makes four adds
    // to its own collection first.
    {"adding the modem function's description", "WdfCollectionAdd", 2, 5, STATUS_DEVICE_ENUMERATION_ERROR},
    {"reporting the first child", "WdfChildListAddOrUpdateChildDescriptionAsPresent", 1, 1,
     STATUS_INSUFFICIENT_RESOURCES, false},
};

// Each failure of the enumeration fails the first start with its status and
// leaves no child (a function is never silently left out, and a report that
// fails is not hidden by the ones after it); plugged in again, the phone
// enumerates everything.
TEST_F(BusStartFaultTest, EnumerationFailuresFailTheFirstStart)
{
    for (const EnumerationFault &f : kEnumerationFaults) {
        SCOPED_TRACE(f.what);
        FailCall(f.point, f.firstStartCall);
        ULONG port = Attach("default-phone");
        ExpectTheBusFailed(f.point);
        ExpectFailedStart(port, f.status);
        ExpectReplugWorks(port);
    }
}

// A start whose enumeration must wait for the children of an earlier start
// (the parent restarted, or the phone plugged in again, while a port of the
// earlier children is open) fails the same way as a first start when its
// enumeration fails: with a problem code and the status, not as a started
// parent without children. Once the port closes, the phone plugged in again
// enumerates everything.
TEST_F(BusStartFaultTest, EnumerationFailuresFailAStartThatWaitsForEarlierChildren)
{
    for (bool replug : {false, true}) {
        for (const EnumerationFault &f : kEnumerationFaults) {
            if (!f.beforeTheReport) continue;
            SCOPED_TRACE(std::string(replug ? "replugged: " : "restarted: ") + f.what);
            ULONG port = Attach("default-phone");
            comm::CommHandle old = OpenPort("COM1");
            ASSERT_TRUE(old.valid());
            if (replug) {
                ASSERT_NT_SUCCESS(host_->Detach(port));
                Settle();
                FailCall(f.point, f.firstStartCall);
                port = Attach("default-phone");
            } else {
                FailCall(f.point, f.restartCall);
                (void)pnp_->StopAndRestart(Parent(port).instancePath);
                Settle();
            }
            EXPECT_NT_SUCCESS(comm::CloseHandle(old));
            Settle();
            ExpectTheBusFailed(f.point);
            ExpectFailedStart(port, f.status);
            ExpectReplugWorks(port);
        }
    }
}

// ------------------------------------------------------------ memory

// What a start allocates (descriptors, strings, the children's
// descriptions) is given back once a later start replaced it and the
// children that pointed into it are gone: restarts, also with a port held
// open across them, do not grow the system's memory.
TEST_F(BusStartFaultTest, RestartsDoNotGrowThePoolBehindTheParent)
{
    ULONG port = Attach("default-phone");
    const std::string parent = Parent(port).instancePath;
    for (bool portOpen : {false, true}) {
        SCOPED_TRACE(portOpen ? "a port open across each restart" : "plain restarts");
        auto restart = [&] {
            comm::CommHandle held;
            if (portOpen) held = OpenPort("COM1");
            ASSERT_NT_SUCCESS(pnp_->StopAndRestart(parent));
            Settle();
            if (portOpen) {
                EXPECT_NT_SUCCESS(comm::CloseHandle(held));
            }
            Settle();
            ASSERT_THAT(ChildInterfaces(port), ElementsAre(0, 1, 2)) << pnp_->FormatTree();
        };
        restart();
        const int64_t blocks = OutstandingPoolBlocks();
        for (int i = 0; i < 3; ++i) restart();
        EXPECT_EQ(OutstandingPoolBlocks(), blocks);
    }
}

} // namespace
} // namespace vorn::test
