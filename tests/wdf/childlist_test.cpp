// Child lists and child devices from the bus driver's side: descriptions
// reported present or missing, scans, the bus relations that create the
// children's devices, what a child device answers Plug and Play, its
// removal, query interfaces, re-enumeration and requests a child forwards to
// its parent's queue. The tests send the Plug and Play IRPs themselves, the
// way the PnP manager does (initial status STATUS_NOT_SUPPORTED, a
// completion routine that takes the IRP back).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fx_fixture.hpp"
#include "support/unicode_strings.hpp"
#include "wdf/fx_object.hpp"
#include "wdm/driver_objects.hpp"
#include "wdm/wide.hpp"

namespace vorn::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The internal control code every forwarding test sends through a child; the parent's handler
// checks that it arrives unchanged, so a request it sees is one forwarded from a child.
constexpr ULONG kAsk = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x930, METHOD_NEITHER, FILE_ANY_ACCESS);
// Children get device texts in English and German only, with English as their default locale, so
// the Japanese query shows the fallback to the default locale's text.
constexpr LCID kEnglish = 0x409;
constexpr LCID kGerman = 0x407;
constexpr LCID kJapanese = 0x411;
// The bus type GUID handed to WdfDeviceSetBusInformationForChildren; the child's bus information
// answer must carry it back.
constexpr GUID kBusType = {0x5a1c9e02, 0x7d4b, 0x4f38, {0x91, 0x2e, 0x6c, 0x03, 0xb8, 0x47, 0xd5, 0x19}};
// Offered by a child through WdfDeviceAddQueryInterface; only the child answers it.
constexpr GUID kChildInterface = {0x0e7f3b6a, 0x2c19, 0x4a85, {0xa3, 0x5d, 0x18, 0x9b, 0x60, 0xe2, 0x4f, 0x7c}};
// Answered only by BusPdoPnp on the fixture's physical device, so a query for it succeeds only if
// it travels down the parent's stack.
constexpr GUID kBusInterface = {0xc4d2a817, 0x93e0, 0x4b6c, {0x8f, 0x21, 0x7a, 0x55, 0x0d, 0x3e, 0xb9, 0x46}};
// No device registers or answers this one, so queries for it must come back STATUS_NOT_SUPPORTED.
constexpr GUID kUnknownInterface = {0x61b8f0d3, 0x4e27, 0x4c9a, {0xb6, 0x0f, 0x2d, 0x8c, 0x13, 0x75, 0xe4, 0xa1}};
// Written into the magic field of an interface answer, so a test can tell which device filled in
// the buffer.
constexpr ULONG kChildMagic = 0xC41D0001;
constexpr ULONG kBusMagic = 0xB0500002;

// The test bus's identification description: a function number and its
// revision. Three ULONGs, no padding, so equal fields mean equal bytes.
struct ChildId {
    // The header comes first, so a pointer to the header is also a pointer to the whole ChildId;
    // the callbacks' reinterpret_casts depend on this.
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header;
    ULONG function;
    ULONG revision;
};

// Builds a description whose header size is sizeof(ChildId), the size MakeParent configures the
// list with. Id(4, 9) gives function 4, revision 9, and Id(1) gives revision 1.
ChildId Id(ULONG function, ULONG revision = 1)
{
    ChildId id;
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER_INIT(&id.header, sizeof id);
    id.function = function;
    id.revision = revision;
    return id;
}

// One ULONG short of the configured size, so every call that takes an identification description
// rejects it with STATUS_INVALID_DEVICE_REQUEST.
ChildId WrongSize()
{
    ChildId id = Id(1);
    id.header.IdentificationDescriptionSize = sizeof(ChildId) - sizeof(ULONG);
    return id;
}

// An address description is configured only by the test that reports a child back while relations
// are taken; the port field there changes from 7 to 8.
struct ChildAddress {
    WDF_CHILD_ADDRESS_DESCRIPTION_HEADER header;
    ULONG port;
};

// Interfaces exchanged through IRP_MN_QUERY_INTERFACE.
struct TestInterface {
    // INTERFACE comes first, so the header's address is what goes into
    // Parameters.QueryInterface.Interface, and the answering side can fill in magic behind it.
    INTERFACE header;
    ULONG magic;
};

// The context is a std::atomic<int>: each reference adds one and each dereference takes one away,
// so a test reads net references as a difference of two loads.
VOID CountReference(PVOID context) { ++*static_cast<std::atomic<int> *>(context); }
VOID CountDereference(PVOID context) { --*static_cast<std::atomic<int> *>(context); }

// A counted string that owns its text for the length of a call.
std::u16string Hex2(ULONG n)
{
    // Formats at least two uppercase hex digits, e.g. 1 gives "01" and 0x1F gives "1F". A ULONG
    // needs at most eight digits, so sixteen bytes always hold the result and its terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(n));
    return ToUtf16(buf);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion processing, so the IRP stays with
// Send, which reads its status and frees it. The event wakes Send if the call went pending.
NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Copied out of the IRP before it is freed, so callers never touch the IRP itself.
struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};

// Sends an IRP to `device` (as the PnP manager or an upper driver would)
// and waits until it comes back.
Answer Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill = {})
{
    // The stack size comes from the target, so every driver in the target's stack gets a stack
    // location.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    EXPECT_NE(irp, nullptr);
    // An allocation failure has already failed the test; the made-up answer lets the caller carry
    // on without a null dereference.
    if (irp == nullptr) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    // Matches the PnP manager's convention. A minor code no driver handles comes back with this
    // status and information 0, which is how the container ID and unset bus information queries
    // are checked.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    // The IRP has not been sent yet, so the caller's parameters go into the next location;
    // IoCallDriver makes that location current for the target.
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->MinorFunction = minor;
    if (fill) fill(sp);
    // A stack event is enough here: Send only waits on it when the call returned STATUS_PENDING.
    // Otherwise the IRP has already come back through TakeBack before IoCallDriver returned.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The routine is enabled for success, error and cancel, so the IRP returns to Send whatever
    // its outcome.
    IoSetCompletionRoutine(irp, TakeBack, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Read before IoFreeIrp, since the IRP's memory is gone after it.
    Answer a{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    return a;
}

// Every Plug and Play test IRP starts with STATUS_NOT_SUPPORTED and is taken back by TakeBack, as
// Send does.
Answer SendPnp(PDEVICE_OBJECT device, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill = {})
{
    return Send(device, IRP_MJ_PNP, minor, fill);
}

// The pool string an answer carries, freed.
std::string TakeString(ULONG_PTR information)
{
    auto *p = reinterpret_cast<PWCHAR>(information);
    if (p == nullptr) return "<none>";
    std::string s = ToUtf8(p);
    ExFreePool(p);
    return s;
}

// A double-NUL terminated list of pool strings, freed.
std::vector<std::string> TakeMultiString(ULONG_PTR information)
{
    std::vector<std::string> list;
    auto *p = reinterpret_cast<PWCHAR>(information);
    if (p == nullptr) return list;
    // Steps past each string and its NUL and stops at the empty string that the second NUL forms.
    // For example, "A\0B\0\0" yields {"A", "B"}.
    for (PWCHAR s = p; *s; s += std::char_traits<char16_t>::length(s) + 1) list.push_back(ToUtf8(s));
    ExFreePool(p);
    return list;
}

// Device relations an answer carries; the references they hold and the
// pool block are released.
std::vector<PDEVICE_OBJECT> TakeRelations(ULONG_PTR information)
{
    std::vector<PDEVICE_OBJECT> devices;
    auto *r = reinterpret_cast<PDEVICE_RELATIONS>(information);
    if (r == nullptr) return devices;
    // Every object in the relations comes with a reference for the receiver. It is dropped at
    // once, and the pointers are then only compared for identity.
    for (ULONG i = 0; i < r->Count; ++i) {
        devices.push_back(r->Objects[i]);
        ObDereferenceObject(r->Objects[i]);
    }
    ExFreePool(r);
    return devices;
}

// Pairs a description with a device. It records each device MakeChild made and, in reenumerated_,
// each old device the reenumeration callback was asked about.
struct Created {
    ChildId id;
    WDFDEVICE device;
};

class ChildListTest : public FxTest {
protected:
    // Set in SetUp and cleared in TearDown. The static callbacks reach the running test through
    // it, so only one ChildListTest may run at a time.
    static ChildListTest *current; // the framework's callbacks are plain functions

    void SetUp() override
    {
        FxTest::SetUp();
        current = this;
        // The parent's Plug and Play IRPs that are passed down land in BusPdoPnp, which stands in
        // for a bus driver's PDO.
        pdoExt()->handlers[IRP_MJ_PNP] = [this](PDEVICE_OBJECT, PIRP irp) { return BusPdoPnp(irp); };
        // Counts each bus relations invalidation of the parent's physical device. Tests compare
        // the count before and after an action, so only the difference matters.
        platform().SetRelationsHook([this](PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type) {
            if (device == pdo() && type == BusRelations) invalidations_++;
        });
    }

    void TearDown() override
    {
        // Unhooked before the base teardown, which may remove devices, so the hook's captured this
        // is not called during or after teardown.
        platform().SetRelationsHook({});
        FxTest::TearDown();
        // Cleared only after the base teardown, since child callbacks such as OnChildD0Exit may
        // still run while devices are removed there, and they read current.
        current = nullptr;
    }

    // The parent: a function device on the fixture's physical device with a
    // default child list of ChildId descriptions and a queue that takes
    // requests its children forward. Started.
    void MakeParent(std::function<void(WDF_CHILD_LIST_CONFIG &)> adjust = {})
    {
        // The deviceAdd lambda runs inside AddProbe. It configures the default child list with
        // OnCreateDevice and the ChildId size, and lets adjust add compare, copy or reenumeration
        // callbacks before the config is applied.
        ProbeDeviceOptions o;
        o.deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
            WDF_CHILD_LIST_CONFIG config;
            WDF_CHILD_LIST_CONFIG_INIT(&config, sizeof(ChildId), OnCreateDevice);
            if (adjust) adjust(config);
            WdfFdoInitSetDefaultChildListConfig(init, &config, WDF_NO_OBJECT_ATTRIBUTES);
            NTSTATUS s = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &parent_);
            if (!NT_SUCCESS(s)) return s;
            // Internal control requests reach the member parentIoctl_ through the lambda, so a
            // test can replace the handler after the queue exists.
            return MakeProbeQueue(parent_, {.dispatch = WdfIoQueueDispatchParallel},
                                  {.internalIoctl = [this](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG code) {
                                      parentIoctl_(q, r, code);
                                  }},
                                  &parentQueue_);
        };
        // parent_ is set by the lambda; AddProbe's own output is not used.
        WDFDEVICE unused;
        ASSERT_NT_SUCCESS(AddProbe(o, &unused, false));
        // Null entries are dropped from the fixture's device record and parent_ is added. Tests
        // that remove the parent themselves erase it from the record again.
        std::erase(devices_, nullptr);
        ASSERT_NE(parent_, nullptr);
        devices_.push_back(parent_);
        // The default list exists only once WdfDeviceCreate has succeeded, so it is fetched
        // afterwards.
        list_ = WdfFdoGetDefaultChildList(parent_);
        ASSERT_NE(list_, nullptr);
        // The parent is started before any test reports a child or asks for relations.
        ASSERT_NT_SUCCESS(Start(parent_));
    }

    PDEVICE_OBJECT Fdo() const { return WdfDeviceWdmGetDeviceObject(parent_); }

    // There is no address description, since the default config has none. The ChildId copy lives
    // only for this call, so the list must keep its own copy, which the bus relations test checks
    // through createdFrom_.
    NTSTATUS Present(ChildId id)
    {
        return WdfChildListAddOrUpdateChildDescriptionAsPresent(list_, &id.header, nullptr);
    }
    // Returns STATUS_NO_SUCH_DEVICE when no listed child matches; repeat calls on a listed child
    // still succeed.
    NTSTATUS Missing(ChildId id) { return WdfChildListUpdateChildDescriptionAsMissing(list_, &id.header); }

    // A whole scan reporting these functions (revision 1).
    void Scan(std::initializer_list<ULONG> functions)
    {
        // Children listed before this scan that it does not report are marked missing when it
        // ends. Either status is accepted because a function may already be listed.
        WdfChildListBeginScan(list_);
        for (ULONG f : functions) {
            NTSTATUS s = Present(Id(f));
            EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_OBJECT_NAME_EXISTS) << StatusText(s);
        }
        WdfChildListEndScan(list_);
    }

    // The parent's answer to QUERY_DEVICE_RELATIONS(BusRelations).
    std::vector<PDEVICE_OBJECT> Relations()
    {
        // Sent to the parent's FDO as the PnP manager would. This is the call that makes the
        // devices for new children.
        Answer a = SendPnp(Fdo(), IRP_MN_QUERY_DEVICE_RELATIONS,
                           [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = BusRelations; });
        EXPECT_NT_SUCCESS(a.status);
        return TakeRelations(a.information);
    }

    // Bus relations are exactly the latest devices of these functions, in
    // this order.
    void ExpectRelations(std::initializer_list<ULONG> functions)
    {
        // The order matters, and ChildPdo takes each function's latest device, so a recreated
        // child must appear as its new device.
        std::vector<PDEVICE_OBJECT> got = Relations(), expected;
        for (ULONG f : functions) expected.push_back(ChildPdo(f));
        EXPECT_EQ(expected, got);
    }

    // The latest device created for a function.
    WDFDEVICE Child(ULONG function)
    {
        // Searches from newest to oldest, so a function made again after removal or reenumeration
        // yields its latest device. Returns null if none was ever made.
        std::lock_guard g(mutex_);
        for (auto it = created_.rbegin(); it != created_.rend(); ++it)
            if (it->id.function == function) return it->device;
        return nullptr;
    }
    PDEVICE_OBJECT ChildPdo(ULONG function)
    {
        // A missing device fails the test and gives null rather than dereferencing.
        WDFDEVICE child = Child(function);
        EXPECT_NE(child, nullptr) << "no device was made for function " << function;
        return child ? WdfDeviceWdmGetDeviceObject(child) : nullptr;
    }
    // Returns a copy taken under the lock, so callers can read it while callbacks run on other
    // threads.
    std::vector<ChildId> CreateCalls()
    {
        std::lock_guard g(mutex_);
        return createCalls_;
    }

    // The test bus's way of making a child: IDs, texts in two locales,
    // capabilities, D0 callbacks that count, and a default queue whose
    // internal control requests go to childIoctl_.
    NTSTATUS MakeChild(const ChildId &id, PWDFDEVICE_INIT init)
    {
        // For function 1 revision 3 this gives device ID "VORNTEST\FUNC_01", instance ID "01",
        // hardware IDs "VORNTEST\FUNC_01&REV_03" then "VORNTEST\FUNC_01", and compatible ID
        // "VORNTEST\FUNC". Each step runs only while the previous one succeeded, and the first
        // failure is returned.
        const std::u16string fn = Hex2(id.function);
        NTSTATUS s = WdfPdoInitAssignDeviceID(init, Us(u"VORNTEST\\FUNC_" + fn));
        if (NT_SUCCESS(s)) s = WdfPdoInitAssignInstanceID(init, Us(fn));
        if (NT_SUCCESS(s))
            s = WdfPdoInitAddHardwareID(init, Us(u"VORNTEST\\FUNC_" + fn + u"&REV_" + Hex2(id.revision)));
        if (NT_SUCCESS(s)) s = WdfPdoInitAddHardwareID(init, Us(u"VORNTEST\\FUNC_" + fn));
        if (NT_SUCCESS(s)) s = WdfPdoInitAddCompatibleID(init, Us(u"VORNTEST\\FUNC"));
        if (NT_SUCCESS(s)) s = WdfPdoInitAddDeviceText(init, Us(u"Function " + fn), Us(u"Vorn bus"), kEnglish);
        if (NT_SUCCESS(s)) s = WdfPdoInitAddDeviceText(init, Us(u"Funktion " + fn), Us(u"Vorn-Bus"), kGerman);
        if (!NT_SUCCESS(s)) return s;
        // English is the default locale, so a query in a locale with no text, such as Japanese,
        // gets the English text.
        WdfPdoInitSetDefaultLocale(init, kEnglish);
        // Only functions in forwarding_ may forward requests to the parent. This also decides the
        // child's stack size, which the device object test checks.
        if (forwarding_.count(id.function) != 0) WdfPdoInitAllowForwardingRequestToParent(init);
        WDF_PNPPOWER_EVENT_CALLBACKS pnp;
        WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
        // Entries count every start. Exits count only moves to WdfPowerDeviceD3Final, which the
        // removal tests expect once per removed, started child.
        pnp.EvtDeviceD0Entry = OnChildD0Entry;
        pnp.EvtDeviceD0Exit = OnChildD0Exit;
        WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
        WDFDEVICE child;
        // WdfDeviceCreate takes the init structure, so nothing below uses init again.
        s = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &child);
        if (!NT_SUCCESS(s)) return s;
        WDF_DEVICE_PNP_CAPABILITIES caps;
        WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
        // These values are what the capabilities query must return: Address equals the function,
        // UniqueID is 0 and SurpriseRemovalOK is 1. Fields left unset keep what the PnP manager's
        // record held.
        caps.Address = id.function;
        caps.UniqueID = WdfFalse;
        caps.SurpriseRemovalOK = WdfTrue;
        WdfDeviceSetPnpCapabilities(child, &caps);
        // The child's default queue hands internal control requests to childIoctl_. Tests replace
        // that member to forward the requests to the parent.
        s = MakeProbeQueue(child, {.dispatch = WdfIoQueueDispatchParallel, .defaultQueue = true},
                           {.internalIoctl = [this](WDFQUEUE q, WDFREQUEST r, size_t, size_t, ULONG) {
                               childIoctl_(q, r);
                           }},
                           nullptr);
        if (!NT_SUCCESS(s)) return s;
        // The child is recorded only after every step succeeded, so a failed creation leaves no
        // entry and Child still returns the previous device or null.
        std::lock_guard g(mutex_);
        created_.push_back({id, child});
        return STATUS_SUCCESS;
    }

    // Serves as EvtChildListCreateDevice. It records the description and the header pointer it was
    // given (the tests check this is the framework's copy, not the caller's), then lets a test's
    // createChild_ replace MakeChild.
    static NTSTATUS OnCreateDevice(WDFCHILDLIST list, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header,
                                   PWDFDEVICE_INIT init)
    {
        ChildListTest *t = current;
        EXPECT_EQ(list, t->list_);
        EXPECT_NE(init, nullptr);
        const auto &id = *reinterpret_cast<const ChildId *>(header);
        {
            std::lock_guard g(t->mutex_);
            t->createCalls_.push_back(id);
            t->createdFrom_.push_back(header);
        }
        return t->createChild_ ? t->createChild_(id, init) : t->MakeChild(id, init);
    }

    // Matches on function alone, so Id(1, 1) and Id(1, 7) count as the same child; without this
    // callback the list compares bytes.
    static BOOLEAN OnCompareFunction(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER a,
                                     PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER b)
    {
        return reinterpret_cast<ChildId *>(a)->function == reinterpret_cast<ChildId *>(b)->function;
    }

    // The hook runs before the copy, so a test can start another report or take relations while
    // the framework is inside the copy. The copy uses the size the source header declares.
    static NTSTATUS OnCopyId(WDFCHILDLIST, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER from,
                             PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER to)
    {
        if (current->copyHook_) current->copyHook_();
        std::memcpy(to, from, from->IdentificationDescriptionSize);
        return STATUS_SUCCESS;
    }

    // Same as OnCopyId for address descriptions, with the same hook.
    static NTSTATUS OnCopyAddress(WDFCHILDLIST, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER from,
                                  PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER to)
    {
        if (current->copyHook_) current->copyHook_();
        std::memcpy(to, from, from->AddressDescriptionSize);
        return STATUS_SUCCESS;
    }

    // Records the old device and its description for each reenumeration request. Returning TRUE
    // only for functions in allowReenumeration_ lets the framework replace that child; FALSE keeps
    // it.
    static BOOLEAN OnReenumerated(WDFCHILDLIST, WDFDEVICE old, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER,
                                  PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER header)
    {
        ChildListTest *t = current;
        ULONG function = reinterpret_cast<ChildId *>(header)->function;
        std::lock_guard g(t->mutex_);
        t->reenumerated_.push_back({*reinterpret_cast<ChildId *>(header), old});
        return t->allowReenumeration_.count(function) != 0;
    }

    // Entered for each start of any child; the removal test expects 2 after starting two children
    // and 3 after restarting one.
    static NTSTATUS OnChildD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE)
    {
        current->d0Entries_++;
        return STATUS_SUCCESS;
    }
    // Other power-down targets are not counted, so the counter only tracks final exits on removal.
    static NTSTATUS OnChildD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target)
    {
        if (target == WdfPowerDeviceD3Final) current->d0ExitsFinal_++;
        return STATUS_SUCCESS;
    }

    // The fixture's physical device, as a bus driver's PDO: it answers the
    // bus interface and leaves every other Plug and Play IRP as it found it.
    NTSTATUS BusPdoPnp(PIRP irp)
    {
        // Answers only the bus interface, with Version echoed from the request, Context pointing
        // at busReferences_, and magic set to kBusMagic plus the interface-specific data as a
        // number. Data 5 gives kBusMagic + 5, and no data gives kBusMagic.
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MinorFunction == IRP_MN_QUERY_INTERFACE &&
            IsEqualGUID(sp->Parameters.QueryInterface.InterfaceType, &kBusInterface)) {
            // A buffer smaller than TestInterface cannot hold the magic field, so the query is
            // refused before anything is written.
            if (sp->Parameters.QueryInterface.Size < sizeof(TestInterface))
                return TestDriver::Complete(irp, STATUS_INVALID_PARAMETER);
            auto *out = reinterpret_cast<TestInterface *>(sp->Parameters.QueryInterface.Interface);
            out->header.Size = sizeof(TestInterface);
            out->header.Version = sp->Parameters.QueryInterface.Version;
            out->header.Context = &busReferences_;
            out->header.InterfaceReference = CountReference;
            out->header.InterfaceDereference = CountDereference;
            out->magic = kBusMagic + static_cast<ULONG>(reinterpret_cast<uintptr_t>(
                                         sp->Parameters.QueryInterface.InterfaceSpecificData));
            // The provider takes one reference before handing the interface out, and the receiver
            // must release it; the tests check busReferences_ goes back to zero.
            out->header.InterfaceReference(out->header.Context);
            return TestDriver::Complete(irp, STATUS_SUCCESS);
        }
        // Anything else completes with the status and information it arrived with. An unhandled
        // IRP therefore keeps STATUS_NOT_SUPPORTED and 0 from Send.
        return TestDriver::Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }

    WDFDEVICE parent_ = nullptr;
    // Set by MakeProbeQueue in MakeParent; forwarding tests use it as the target queue.
    WDFQUEUE parentQueue_ = nullptr;
    WDFCHILDLIST list_ = nullptr;
    std::set<ULONG> forwarding_;          // functions whose children may forward to the parent
    std::set<ULONG> allowReenumeration_;  // EvtChildListDeviceReenumerated's verdict per function
    std::function<NTSTATUS(const ChildId &, PWDFDEVICE_INIT)> createChild_; // replaces MakeChild
    std::function<void()> copyHook_;      // runs inside the description copy callbacks
    // By default a child turns down internal control requests, so one that is never routed
    // elsewhere completes with STATUS_INVALID_DEVICE_REQUEST.
    std::function<void(WDFQUEUE, WDFREQUEST)> childIoctl_ = [](WDFQUEUE, WDFREQUEST r) {
        WdfRequestComplete(r, STATUS_INVALID_DEVICE_REQUEST);
    };
    std::function<void(WDFQUEUE, WDFREQUEST, ULONG)> parentIoctl_ = [](WDFQUEUE, WDFREQUEST r, ULONG) {
        WdfRequestComplete(r, STATUS_INVALID_DEVICE_REQUEST);
    };
    // These counters are atomic because framework callbacks and the relations hook may run on
    // threads other than the test's.
    std::atomic<int> invalidations_{0};
    std::atomic<int> d0Entries_{0};
    std::atomic<int> d0ExitsFinal_{0};
    std::atomic<int> busReferences_{0};

    std::mutex mutex_; // guards the records below
    std::vector<ChildId> createCalls_;
    // The header pointers OnCreateDevice received, kept only for comparison with caller addresses.
    std::vector<const void *> createdFrom_;
    std::vector<Created> created_;
    // Filled by OnReenumerated, one entry for each reenumeration request.
    std::vector<Created> reenumerated_;
};
// Null until a test's SetUp runs, and null again after its TearDown.
ChildListTest *ChildListTest::current = nullptr;

// Compares every byte, including the header's size, which is sound because ChildId has no padding.
// WrongSize() therefore differs from Id(1) even though its function and revision match.
bool SameId(const ChildId &a, const ChildId &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ------------------------------------------------------------ descriptions

// Byte comparison without a compare callback, the driver's verdict with one.
class ChildDescriptionTest : public ChildListTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChildDescriptionTest, ReportsAreMatchedToListedChildren)
{
    // The step table gives both expected results. With the compare callback, a report for function
    // 1 revision 2 finds function 1 revision 1 already listed; by bytes it is a new child.
    const bool compare = GetParam();
    MakeParent([compare](WDF_CHILD_LIST_CONFIG &c) {
        if (compare) c.EvtChildListIdentificationDescriptionCompare = OnCompareFunction;
    });
    enum Op { AsPresent, AsMissing };
    struct Step {
        const char *what;
        Op op;
        ChildId id;
        NTSTATUS bytes;     // without a compare callback
        NTSTATUS function;  // compare callback: same function, same child
    };
    const Step steps[] = {
        {"a new child", AsPresent, Id(1, 1), STATUS_SUCCESS, STATUS_SUCCESS},
        {"the same description again", AsPresent, Id(1, 1), STATUS_OBJECT_NAME_EXISTS, STATUS_OBJECT_NAME_EXISTS},
        {"another revision", AsPresent, Id(1, 2), STATUS_SUCCESS, STATUS_OBJECT_NAME_EXISTS},
        {"another function", AsPresent, Id(2, 1), STATUS_SUCCESS, STATUS_SUCCESS},
        {"present with a wrong size", AsPresent, WrongSize(), STATUS_INVALID_DEVICE_REQUEST,
         STATUS_INVALID_DEVICE_REQUEST},
        {"missing with a wrong size", AsMissing, WrongSize(), STATUS_INVALID_DEVICE_REQUEST,
         STATUS_INVALID_DEVICE_REQUEST},
        {"missing, never listed", AsMissing, Id(9, 1), STATUS_NO_SUCH_DEVICE, STATUS_NO_SUCH_DEVICE},
        {"missing, unlisted revision", AsMissing, Id(1, 7), STATUS_NO_SUCH_DEVICE, STATUS_SUCCESS},
        {"missing, listed", AsMissing, Id(1, 2), STATUS_SUCCESS, STATUS_SUCCESS},
        {"back before Plug and Play removed it", AsPresent, Id(1, 2), STATUS_OBJECT_NAME_EXISTS,
         STATUS_OBJECT_NAME_EXISTS},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        // Under compare, "missing, unlisted revision" Id(1, 7) matches function 1 and marks it
        // missing, so the later Id(1, 2) missing call still succeeds and Id(1, 2) present finds it
        // listed again.
        EXPECT_NT(compare ? s.function : s.bytes, s.op == AsPresent ? Present(s.id) : Missing(s.id));
    }

    // One device per listed child, made from the description first listed.
    EXPECT_EQ(compare ? 2u : 3u, Relations().size());
    // The compare run makes function 1's device from Id(1, 1), the description first listed, even
    // though Id(1, 2) was reported later. By bytes, 1/1, 1/2 and 2/1 each get a device in listing
    // order.
    std::vector<ChildId> made = CreateCalls();
    std::vector<ChildId> expected = compare ? std::vector<ChildId>{Id(1, 1), Id(2, 1)}
                                            : std::vector<ChildId>{Id(1, 1), Id(1, 2), Id(2, 1)};
    ASSERT_EQ(expected.size(), made.size());
    for (size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(SameId(expected[i], made[i])) << "create call " << i;
}

// Names the two instances after the parameter, so a failure shows which matching rule it ran with.
INSTANTIATE_TEST_SUITE_P(ChildList, ChildDescriptionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "CompareCallback" : "Bytes");
                         });

// Each step records how many bus relations invalidations it caused. Reports inside an open scan
// wait for its end, and reports that change nothing cause none.
TEST_F(ChildListTest, RelationsAreInvalidatedWhenTheSetOfPresentChildrenChanges)
{
    MakeParent();
    struct Step {
        const char *what;
        std::function<void()> act;
        int invalidations;
    };
    const Step steps[] = {
        {"new child outside a scan", [&] { EXPECT_NT_SUCCESS(Present(Id(1))); }, 1},
        {"known child outside a scan", [&] { EXPECT_NT(STATUS_OBJECT_NAME_EXISTS, Present(Id(1))); }, 0},
        {"reports inside an open scan",
         [&] {
             WdfChildListBeginScan(list_);
             EXPECT_NT(STATUS_OBJECT_NAME_EXISTS, Present(Id(1)));
             EXPECT_NT_SUCCESS(Present(Id(2)));
         },
         0},
        {"end of that scan", [&] { WdfChildListEndScan(list_); }, 1},
        {"scan leaving a child unreported", [&] { Scan({2}); }, 1},
        {"scan with nothing new", [&] { Scan({2}); }, 0},
        {"missing outside a scan", [&] { EXPECT_NT_SUCCESS(Missing(Id(2))); }, 1},
        {"missing again", [&] { EXPECT_NT_SUCCESS(Missing(Id(2))); }, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        // Only the difference matters, so invalidations from MakeParent or earlier steps do not
        // count.
        int before = invalidations_.load();
        s.act();
        EXPECT_EQ(s.invalidations, invalidations_.load() - before);
    }
    // After the last step, function 1 was left out of a scan and function 2 was reported missing,
    // so nothing is present.
    EXPECT_THAT(Relations(), IsEmpty());
}

// -------------------------------------------------------- bus relations

TEST_F(ChildListTest, BusRelationsCreateDevicesForNewChildrenAndLeaveMissingOnesOut)
{
    MakeParent();
    // The list belongs to the parent it was configured on.
    EXPECT_EQ(parent_, WdfChildListGetDevice(list_));
    ChildId one = Id(1);
    EXPECT_NT_SUCCESS(Present(one));
    EXPECT_NT_SUCCESS(Present(Id(2)));
    EXPECT_THAT(CreateCalls(), IsEmpty()) << "devices are made when Plug and Play asks, not at the report";

    std::vector<PDEVICE_OBJECT> first = Relations();
    EXPECT_THAT(first, ElementsAre(ChildPdo(1), ChildPdo(2)));
    {
        std::lock_guard g(mutex_);
        ASSERT_EQ(2u, createCalls_.size());
        EXPECT_TRUE(SameId(one, createCalls_[0]));
        // The description was passed by value into Present, so the pointer the framework hands the
        // create callback must differ from the caller's.
        EXPECT_NE(createdFrom_[0], &one.header) << "the driver receives the framework's copy";
    }
    // Asking again reports the same devices without creating any.
    EXPECT_EQ(first, Relations());
    EXPECT_EQ(2u, CreateCalls().size());

    // Child 1 is left out of the next scan; its device is checked after the relations no longer
    // list it.
    WDFDEVICE gone = Child(1);
    Scan({2, 3});
    ExpectRelations({2, 3});
    // Only function 3 is new, so exactly one more create call is made.
    EXPECT_EQ(3u, CreateCalls().size());
    // The missing child's device stays until Plug and Play removes it.
    EXPECT_TRUE(wdf::IsLiveObject(gone));
}

TEST_F(ChildListTest, FailedCreationDropsTheChildUntilItIsReportedAgain)
{
    MakeParent();
    struct Case {
        const char *what;
        ULONG function;
        bool createFirst; // the callback made the device before failing
    };
    // Case 1 fails before WdfDeviceCreate; case 2 fails after it, leaving a device the framework
    // must delete.
    for (Case c : {Case{"failed before creating the device", 1, false}, Case{"failed after creating it", 2, true}}) {
        SCOPED_TRACE(c.what);
        WDFDEVICE made = nullptr;
        // Replaces MakeChild for this case, so nothing is added to created_ and Child keeps
        // returning null.
        createChild_ = [&](const ChildId &, PWDFDEVICE_INIT init) {
            if (c.createFirst) {
                // Consumes init, so returning failure afterwards leaves a made device that the
                // framework must clean up.
                NTSTATUS s = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &made);
                if (!NT_SUCCESS(s)) return s;
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        };
        size_t calls = CreateCalls().size();
        // The report itself succeeds; the failure shows only when relations are asked for and no
        // device comes back.
        ASSERT_NT_SUCCESS(Present(Id(c.function)));
        EXPECT_THAT(Relations(), IsEmpty());
        EXPECT_EQ(calls + 1, CreateCalls().size());
        if (c.createFirst) {
            ASSERT_NE(made, nullptr);
            EXPECT_FALSE(wdf::IsLiveObject(made)) << "the framework deletes the device of a failed creation";
        }
        // Dropped: no new attempt until the bus reports the child again,
        // and then it is a new child.
        EXPECT_THAT(Relations(), IsEmpty());
        EXPECT_EQ(calls + 1, CreateCalls().size());
        // Restores MakeChild, so reporting the same function again makes a device.
        createChild_ = nullptr;
        EXPECT_NT_SUCCESS(Present(Id(c.function)));
        ExpectRelations({c.function});
        // Each case removes its child again, missing first, so that the removal deletes the device
        // and the next case starts with no child listed.
        EXPECT_NT_SUCCESS(Missing(Id(c.function)));
        EXPECT_NT_SUCCESS(SendPnp(ChildPdo(c.function), IRP_MN_REMOVE_DEVICE).status);
    }
}

// ------------------------------------------------------- the child device

TEST_F(ChildListTest, ChildDeviceObjectIsNamedBusEnumeratedAndSizedForForwarding)
{
    // Only function 2 may forward, so only its device needs room for the parent's stack.
    forwarding_ = {2};
    MakeParent();
    Scan({1, 2});
    ASSERT_EQ(2u, Relations().size());
    const CCHAR parentStack = Fdo()->StackSize;
    // This is the parent's value in this fixture, used to derive the forwarding child's size.
    // Function 1 needs 1 and function 2 needs 1 + 2 = 3.
    EXPECT_EQ(2, parentStack); // the parent and the physical device below it
    struct Case {
        ULONG function;
        CCHAR stackSize;
    };
    // A forwarded request continues down the parent's stack in the same IRP.
    for (Case c : {Case{1, 1}, Case{2, static_cast<CCHAR>(1 + parentStack)}}) {
        SCOPED_TRACE(c.function);
        PDEVICE_OBJECT pdo = ChildPdo(c.function);
        EXPECT_EQ(c.stackSize, pdo->StackSize);
        // Both flags are checked as bits, so other flags the device object carries do not matter.
        EXPECT_EQ(ULONG{DO_BUS_ENUMERATED_DEVICE}, pdo->Flags & DO_BUS_ENUMERATED_DEVICE);
        EXPECT_EQ(0u, pdo->Flags & DO_DEVICE_INITIALIZING);
        EXPECT_THAT(ToUtf8(DeviceName(pdo)), ::testing::StartsWith("\\Device\\"));
        // Also covers the parent link WdfPdoGetParent reads from the child.
        EXPECT_EQ(parent_, WdfPdoGetParent(Child(c.function)));
    }
}

TEST_F(ChildListTest, ChildRetrievesItsDescriptionOnlyWithTheListsSize)
{
    // Revision 9 differs from the default, so a round trip that loses a field shows up in SameId.
    MakeParent();
    EXPECT_NT_SUCCESS(Present(Id(4, 9)));
    ASSERT_EQ(1u, Relations().size());

    // Id(0, 0) fills in the right header size, and its fields must all be overwritten by the
    // child's description.
    ChildId got = Id(0, 0);
    EXPECT_NT_SUCCESS(WdfPdoRetrieveIdentificationDescription(Child(4), &got.header));
    EXPECT_TRUE(SameId(Id(4, 9), got));

    // The header declares one ULONG fewer than the list's description size, so nothing is copied.
    ChildId small = WrongSize();
    EXPECT_NT(STATUS_INVALID_DEVICE_REQUEST, WdfPdoRetrieveIdentificationDescription(Child(4), &small.header));
    ChildId fromParent = Id(0, 0);
    // The parent is not a child device, so it has no description to give.
    EXPECT_NT(STATUS_INVALID_PARAMETER, WdfPdoRetrieveIdentificationDescription(parent_, &fromParent.header));
}

TEST_F(ChildListTest, ChildAnswersIdTextCapabilityAndRelationQueries)
{
    // Revision 3 shows up as "&REV_03" in the first hardware ID.
    MakeParent();
    EXPECT_NT_SUCCESS(Present(Id(1, 3)));
    ASSERT_EQ(1u, Relations().size());
    PDEVICE_OBJECT child = ChildPdo(1);

    struct IdCase {
        BUS_QUERY_ID_TYPE type;
        bool multi;
        std::vector<std::string> expected;
    };
    // Single IDs are plain pool strings; hardware and compatible IDs are multi-strings in the
    // order MakeChild added them.
    for (const IdCase &c : {IdCase{BusQueryDeviceID, false, {"VORNTEST\\FUNC_01"}},
                            IdCase{BusQueryInstanceID, false, {"01"}},
                            IdCase{BusQueryHardwareIDs, true, {"VORNTEST\\FUNC_01&REV_03", "VORNTEST\\FUNC_01"}},
                            IdCase{BusQueryCompatibleIDs, true, {"VORNTEST\\FUNC"}}}) {
        SCOPED_TRACE(c.type);
        Answer a =
            SendPnp(child, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = c.type; });
        EXPECT_NT_SUCCESS(a.status);
        EXPECT_EQ(c.expected,
                  c.multi ? TakeMultiString(a.information) : std::vector<std::string>{TakeString(a.information)});
    }
    // MakeChild assigns no container ID, so nobody handles this query and Send's initial status
    // and information come back.
    Answer container = SendPnp(child, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION sp) {
        sp->Parameters.QueryId.IdType = BusQueryContainerID;
    });
    EXPECT_NT(STATUS_NOT_SUPPORTED, container.status);
    EXPECT_EQ(0u, container.information);

    struct TextCase {
        DEVICE_TEXT_TYPE type;
        LCID locale;
        const char *expected;
    };
    for (const TextCase &c : {TextCase{DeviceTextDescription, kEnglish, "Function 01"},
                              TextCase{DeviceTextLocationInformation, kEnglish, "Vorn bus"},
                              TextCase{DeviceTextDescription, kGerman, "Funktion 01"},
                              TextCase{DeviceTextLocationInformation, kGerman, "Vorn-Bus"},
                              // A locale the child has no text for gets the default locale's.
                              TextCase{DeviceTextDescription, kJapanese, "Function 01"}}) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.locale));
        Answer a = SendPnp(child, IRP_MN_QUERY_DEVICE_TEXT, [&](PIO_STACK_LOCATION sp) {
            sp->Parameters.QueryDeviceText.DeviceTextType = c.type;
            sp->Parameters.QueryDeviceText.LocaleId = c.locale;
        });
        EXPECT_NT_SUCCESS(a.status);
        EXPECT_EQ(c.expected, TakeString(a.information));
    }

    // Capabilities: the PnP manager's record, filled in by the child.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.UniqueID = 1;
    caps.Address = static_cast<ULONG>(-1);
    caps.UINumber = static_cast<ULONG>(-1);
    EXPECT_NT_SUCCESS(SendPnp(child, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION sp) {
                          sp->Parameters.DeviceCapabilities.Capabilities = &caps;
                      }).status);
    EXPECT_EQ(1u, caps.Address);
    EXPECT_EQ(0u, caps.UniqueID);
    EXPECT_EQ(1u, caps.SurpriseRemovalOK);
    EXPECT_EQ(static_cast<ULONG>(-1), caps.UINumber) << "left as it was: the driver did not set it";
    // The child sets no power mapping, so these entries come from the framework's own answer.
    EXPECT_EQ(PowerDeviceD0, caps.DeviceState[PowerSystemWorking]);
    EXPECT_EQ(PowerDeviceD3, caps.DeviceState[PowerSystemSleeping3]);

    // Target device relation answers with the device itself, with the one reference TakeRelations
    // drops.
    Answer target = SendPnp(child, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION sp) {
        sp->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    });
    EXPECT_NT_SUCCESS(target.status);
    EXPECT_THAT(TakeRelations(target.information), ElementsAre(child));
}

TEST_F(ChildListTest, BusInformationIsTheParentsOnceSet)
{
    MakeParent();
    EXPECT_NT_SUCCESS(Present(Id(1)));
    ASSERT_EQ(1u, Relations().size());
    // Asked twice, before and after the parent sets bus information, with the same child.
    auto query = [&] { return SendPnp(ChildPdo(1), IRP_MN_QUERY_BUS_INFORMATION); };

    Answer before = query();
    EXPECT_NT(STATUS_NOT_SUPPORTED, before.status);
    EXPECT_EQ(0u, before.information);

    // Bus number 7 must come back, not the 99 written into the local copy afterwards.
    PNP_BUS_INFORMATION info{kBusType, PNPBus, 7};
    WdfDeviceSetBusInformationForChildren(parent_, &info);
    info.BusNumber = 99; // the framework keeps its own copy
    Answer after = query();
    ASSERT_NT_SUCCESS(after.status);
    // The answer is a pool block the receiver frees.
    auto *got = reinterpret_cast<PPNP_BUS_INFORMATION>(after.information);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(IsEqualGUID(&got->BusTypeGuid, &kBusType));
    EXPECT_EQ(PNPBus, got->LegacyBusType);
    EXPECT_EQ(7u, got->BusNumber);
    ExFreePool(got);
}

// -------------------------------------------------------- query interfaces

TEST_F(ChildListTest, ChildAnswersItsQueryInterfaceWithACopyItReferences)
{
    // A child device exists only after a relations query, so that comes before the interface is
    // added.
    MakeParent();
    EXPECT_NT_SUCCESS(Present(Id(1)));
    ASSERT_EQ(1u, Relations().size());
    // Passed as the interface's context, so CountReference and CountDereference update this
    // counter.
    std::atomic<int> references{0};
    TestInterface offered{};
    offered.header.Size = sizeof offered;
    offered.header.Version = 1;
    offered.header.Context = &references;
    offered.header.InterfaceReference = CountReference;
    offered.header.InterfaceDereference = CountDereference;
    offered.magic = kChildMagic;
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, &offered.header, &kChildInterface, nullptr);
    ASSERT_NT_SUCCESS(WdfDeviceAddQueryInterface(Child(1), &config));
    // The same GUID added twice is refused, so each child holds one entry per interface type.
    EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, WdfDeviceAddQueryInterface(Child(1), &config));
    // The success case must still read kChildMagic, so the answer is built from the copy made when
    // the interface was added.
    offered.magic = 0; // the framework answers from its own copy

    struct Case {
        const char *what;
        const GUID *type;
        USHORT size;
        NTSTATUS expected;
        int references;
    };
    // A buffer sized for INTERFACE alone is too small for the registered TestInterface, so it is
    // refused without taking a reference.
    for (const Case &c : {Case{"its interface", &kChildInterface, sizeof(TestInterface), STATUS_SUCCESS, 1},
                          Case{"a buffer too small", &kChildInterface, sizeof(INTERFACE), STATUS_INVALID_PARAMETER, 0},
                          Case{"an interface nobody has", &kUnknownInterface, sizeof(TestInterface),
                               STATUS_NOT_SUPPORTED, 0}}) {
        SCOPED_TRACE(c.what);
        // Zeroed per case, so a failed query leaves no stale values from a previous one.
        TestInterface got{};
        int before = references.load();
        Answer a = SendPnp(ChildPdo(1), IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION sp) {
            sp->Parameters.QueryInterface.InterfaceType = c.type;
            sp->Parameters.QueryInterface.Size = c.size;
            sp->Parameters.QueryInterface.Version = 1;
            sp->Parameters.QueryInterface.Interface = &got.header;
        });
        EXPECT_NT(c.expected, a.status);
        EXPECT_EQ(c.references, references.load() - before);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(kChildMagic, got.magic);
            EXPECT_EQ(&references, got.header.Context);
            // Releases the reference the successful answer took, so the next case starts from the
            // same count.
            got.header.InterfaceDereference(got.header.Context);
        }
    }
}

TEST_F(ChildListTest, InterfacesOfTheStackBelowAreFoundFromTheParentAndItsChild)
{
    // No child is needed for the first half; the query starts at the parent and travels down to
    // BusPdoPnp.
    MakeParent();
    struct Case {
        const char *what;
        const GUID *type;
        NTSTATUS expected;
    };
    for (const Case &c : {Case{"answered below", &kBusInterface, STATUS_SUCCESS},
                          Case{"answered by nobody", &kUnknownInterface, STATUS_NOT_SUPPORTED}}) {
        SCOPED_TRACE(c.what);
        TestInterface got{};
        int before = busReferences_.load();
        // Version 3 and specific data 5 are echoed by BusPdoPnp, which proves both crossed the
        // stack.
        EXPECT_NT(c.expected, WdfFdoQueryForInterface(parent_, c.type, &got.header, sizeof got, 3,
                                                      reinterpret_cast<PVOID>(uintptr_t{5})));
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(kBusMagic + 5, got.magic) << "the specific data reached the device below";
            EXPECT_EQ(3, got.header.Version);
            EXPECT_EQ(1, busReferences_.load() - before);
            got.header.InterfaceDereference(got.header.Context);
        }
    }

    // A child's interface sent on to its parent's stack is answered there.
    EXPECT_NT_SUCCESS(Present(Id(1)));
    ASSERT_EQ(1u, Relations().size());
    // The placeholder only names the interface type and a size. With SendQueryToParentStack set,
    // the answer comes from the parent's stack, not from this buffer.
    TestInterface placeholder{};
    placeholder.header.Size = sizeof placeholder;
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, &placeholder.header, &kBusInterface, nullptr);
    config.SendQueryToParentStack = TRUE;
    ASSERT_NT_SUCCESS(WdfDeviceAddQueryInterface(Child(1), &config));
    TestInterface got{};
    // No specific data is sent, so the magic must be exactly kBusMagic.
    Answer a = SendPnp(ChildPdo(1), IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION sp) {
        sp->Parameters.QueryInterface.InterfaceType = &kBusInterface;
        sp->Parameters.QueryInterface.Size = sizeof got;
        sp->Parameters.QueryInterface.Version = 1;
        sp->Parameters.QueryInterface.Interface = &got.header;
    });
    EXPECT_NT_SUCCESS(a.status);
    EXPECT_EQ(kBusMagic, got.magic);
    EXPECT_EQ(&busReferences_, got.header.Context);
    // Called only if the answer supplied a dereference routine; afterwards no bus reference may
    // remain.
    if (got.header.InterfaceDereference) got.header.InterfaceDereference(got.header.Context);
    EXPECT_EQ(0, busReferences_.load());
}

// ----------------------------------------------------------------- removal

TEST_F(ChildListTest, RemovalKeepsAPresentChildAndDeletesAMissingOne)
{
    // Both children are started so that each removal below leaves D0 with a final exit.
    MakeParent();
    Scan({1, 2});
    ASSERT_EQ(2u, Relations().size());
    for (ULONG f : {1u, 2u}) EXPECT_NT_SUCCESS(SendPnp(ChildPdo(f), IRP_MN_START_DEVICE).status);
    EXPECT_EQ(2, d0Entries_.load());
    // Function 2 is unreported and now missing, though its device stays until it is removed.
    Scan({1});
    ExpectRelations({1});

    struct Case {
        ULONG function;
        bool stays;
    };
    // Function 1 is still present, so its removal keeps the device for another start. Function 2
    // is missing, so its removal deletes it.
    for (Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.function);
        WDFDEVICE child = Child(c.function);
        int exits = d0ExitsFinal_.load();
        EXPECT_NT_SUCCESS(SendPnp(WdfDeviceWdmGetDeviceObject(child), IRP_MN_REMOVE_DEVICE).status);
        EXPECT_EQ(1, d0ExitsFinal_.load() - exits);
        EXPECT_EQ(c.stays, wdf::IsLiveObject(child));
    }

    // The present child starts again; the deleted one is not made again
    // until the bus reports it anew.
    EXPECT_NT_SUCCESS(SendPnp(ChildPdo(1), IRP_MN_START_DEVICE).status);
    EXPECT_EQ(3, d0Entries_.load());
    ExpectRelations({1});
    // Reporting the deleted child is what brings a new create call, making three in all.
    EXPECT_EQ(2u, CreateCalls().size());
    EXPECT_NT_SUCCESS(Present(Id(2)));
    ExpectRelations({1, 2});
    EXPECT_EQ(3u, CreateCalls().size());
}

TEST_F(ChildListTest, AChildBackAfterPlugAndPlayWasToldItWentIsANewChild)
{
    // Two children are listed and their devices made before the missing and present reports.
    MakeParent();
    Scan({1, 2});
    ASSERT_EQ(2u, Relations().size());

    // Missing and back before the next bus relations: the same child.
    WDFDEVICE first = Child(1);
    // Missing and reported again before the next relations query cancel out, and the device stays
    // the same.
    ASSERT_NT_SUCCESS(Missing(Id(1)));
    EXPECT_NT(STATUS_OBJECT_NAME_EXISTS, Present(Id(1)));
    ExpectRelations({1, 2});
    EXPECT_EQ(first, Child(1));

    // Left out of an answer, its device is on its way out (Plug and Play
    // surprise-removes it; an open handle may keep it waiting): the same
    // description reported again is a new child with a new device.
    ASSERT_NT_SUCCESS(Missing(Id(1)));
    ExpectRelations({2});
    EXPECT_NT(STATUS_SUCCESS, Present(Id(1)));
    // Relations are taken before Child(1) is read, because that query makes the second device.
    std::vector<PDEVICE_OBJECT> now = Relations();
    WDFDEVICE second = Child(1);
    ASSERT_NE(first, second);
    EXPECT_THAT(now, ElementsAre(ChildPdo(2), WdfDeviceWdmGetDeviceObject(second)));
    // Reports reach the new child, never the departed one.
    EXPECT_NT(STATUS_OBJECT_NAME_EXISTS, Present(Id(1)));
    EXPECT_EQ(3u, CreateCalls().size());

    // The old device's removal deletes it alone; the new one stays listed.
    EXPECT_NT_SUCCESS(SendPnp(WdfDeviceWdmGetDeviceObject(first), IRP_MN_REMOVE_DEVICE).status);
    EXPECT_FALSE(wdf::IsLiveObject(first));
    EXPECT_TRUE(wdf::IsLiveObject(second));
    EXPECT_THAT(Relations(), ElementsAre(ChildPdo(2), WdfDeviceWdmGetDeviceObject(second)));
    // Reported missing, the new one goes the same way.
    ASSERT_NT_SUCCESS(Missing(Id(1)));
    ExpectRelations({2});
    EXPECT_NT_SUCCESS(SendPnp(WdfDeviceWdmGetDeviceObject(second), IRP_MN_REMOVE_DEVICE).status);
    EXPECT_FALSE(wdf::IsLiveObject(second));
    // Nothing is listed for function 1 any more, so a further missing report finds no child.
    EXPECT_NT(STATUS_NO_SUCH_DEVICE, Missing(Id(1)));
}

TEST_F(ChildListTest, RemovingTheParentDeletesItsChildren)
{
    // Only child 1 is started, so exactly one final D0 exit is expected when everything goes.
    MakeParent();
    Scan({1, 2, 3});
    ASSERT_EQ(3u, Relations().size());
    EXPECT_NT_SUCCESS(SendPnp(ChildPdo(1), IRP_MN_START_DEVICE).status);
    Scan({1, 2}); // 3 is missing but not removed yet: its device still exists
    // Devices are captured before the parent's removal, since Child reads created_, which still
    // names them afterwards.
    std::vector<WDFDEVICE> children = {Child(1), Child(2), Child(3)};

    EXPECT_NT_SUCCESS(SendPnp(Fdo(), IRP_MN_REMOVE_DEVICE).status);
    EXPECT_FALSE(wdf::IsLiveObject(parent_));
    // The parent is gone, so it is dropped from the fixture's record to keep teardown from using
    // it again.
    std::erase(devices_, parent_);
    for (WDFDEVICE child : children) EXPECT_FALSE(wdf::IsLiveObject(child));
    EXPECT_EQ(1, d0ExitsFinal_.load()) << "the started child left D0 on its way out";
}

TEST_F(ChildListTest, ReenumerationReplacesTheChildWhenTheDriverAllowsIt)
{
    // Only function 1's reenumeration is accepted; function 2 is refused by OnReenumerated.
    allowReenumeration_ = {1};
    MakeParent([](WDF_CHILD_LIST_CONFIG &c) { c.EvtChildListDeviceReenumerated = OnReenumerated; });
    Scan({1, 2});
    ASSERT_EQ(2u, Relations().size());

    struct Case {
        ULONG function;
        bool replaced;
    };
    for (Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.function);
        WDFDEVICE old = Child(c.function);
        REENUMERATE_SELF_INTERFACE_STANDARD self{};
        // The reenumerate-self interface is obtained from the child's own device, as a driver
        // above it would.
        ASSERT_NT_SUCCESS(SendPnp(WdfDeviceWdmGetDeviceObject(old), IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION sp) {
                              sp->Parameters.QueryInterface.InterfaceType = &GUID_REENUMERATE_SELF_INTERFACE_STANDARD;
                              sp->Parameters.QueryInterface.Size = sizeof self;
                              sp->Parameters.QueryInterface.Version = 1;
                              sp->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&self);
                          }).status);
        // Without the routine the test cannot go on, so it stops here.
        ASSERT_NE(self.SurpriseRemoveAndReenumerateSelf, nullptr);
        int before = invalidations_.load();
        self.SurpriseRemoveAndReenumerateSelf(self.Context);
        // Releases the reference the query took.
        self.InterfaceDereference(self.Context);
        {
            std::lock_guard g(mutex_);
            ASSERT_FALSE(reenumerated_.empty());
            EXPECT_EQ(old, reenumerated_.back().device);
            EXPECT_TRUE(SameId(Id(c.function), reenumerated_.back().id));
        }
        // An accepted reenumeration invalidates bus relations once; a refused one causes none.
        EXPECT_EQ(c.replaced ? 1 : 0, invalidations_.load() - before);
    }

    // Function 1 comes back as a new device; the old one goes as missing.
    WDFDEVICE old = Child(1);
    // The bus reporting function 1 meanwhile finds the new entry, not the
    // replaced one (which never comes back).
    EXPECT_NT(STATUS_OBJECT_NAME_EXISTS, Present(Id(1)));
    // This query makes function 1's replacement device, which therefore comes after function 2 in
    // the answer.
    std::vector<PDEVICE_OBJECT> now = Relations();
    EXPECT_NE(old, Child(1));
    EXPECT_THAT(now, ElementsAre(ChildPdo(2), ChildPdo(1)));
    // The three create calls are functions 1 and 2, then function 1's replacement.
    EXPECT_EQ(3u, CreateCalls().size());
    // The old device leaves as a missing child, so its removal deletes it while the replacement
    // stays live.
    EXPECT_NT_SUCCESS(SendPnp(WdfDeviceWdmGetDeviceObject(old), IRP_MN_REMOVE_DEVICE).status);
    EXPECT_FALSE(wdf::IsLiveObject(old));
    EXPECT_TRUE(wdf::IsLiveObject(Child(1)));
}

// -------------------------------------------------- forwarding to the parent

TEST_F(ChildListTest, ForwardingToTheParentsQueue)
{
    // Only function 1 may forward; function 2 shows the refusal for a child without that
    // permission.
    forwarding_ = {1};
    MakeParent();
    Scan({1, 2});
    ASSERT_EQ(2u, Relations().size());
    for (ULONG f : {1u, 2u}) ASSERT_NT_SUCCESS(SendPnp(ChildPdo(f), IRP_MN_START_DEVICE).status);

    enum Destination { ParentQueue, OwnQueue, SiblingQueue };
    struct Case {
        const char *what;
        ULONG from;
        ULONG size;
        ULONG flags;
        Destination to;
        bool parentDrained;
        NTSTATUS expected; // also the status the request completes with
        ULONG_PTR information;
    };
    // One size too big and one with flags 0 show that the options' size is checked and
    // send-and-forget is required.
    constexpr ULONG kSize = sizeof(WDF_REQUEST_FORWARD_OPTIONS);
    constexpr ULONG kForget = WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET;
    const Case cases[] = {
        {"options of the wrong size", 1, kSize + 4, kForget, ParentQueue, false, STATUS_INFO_LENGTH_MISMATCH, 0},
        {"without send-and-forget", 1, kSize, 0, ParentQueue, false, STATUS_INVALID_PARAMETER, 0},
        {"to the child's own queue", 1, kSize, kForget, OwnQueue, false, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"to a sibling's queue", 1, kSize, kForget, SiblingQueue, false, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"from a child not allowed to forward", 2, kSize, kForget, ParentQueue, false, STATUS_INVALID_DEVICE_REQUEST,
         0},
        {"to a parent queue that accepts nothing", 1, kSize, kForget, ParentQueue, true, STATUS_WDF_BUSY, 0},
        {"forwarded", 1, kSize, kForget, ParentQueue, false, STATUS_SUCCESS, 42},
    };

    // Points at the case being run; the child's handler reads it to build the forward options and
    // pick the target queue.
    const Case *now = nullptr;
    childIoctl_ = [&](WDFQUEUE q, WDFREQUEST r) {
        WDF_REQUEST_FORWARD_OPTIONS options;
        WDF_REQUEST_FORWARD_OPTIONS_INIT(&options);
        options.Size = now->size;
        options.Flags = now->flags;
        // The sibling is the other child's default queue; function 1's sibling is 2, and 2's is 1.
        WDFQUEUE to = now->to == ParentQueue ? parentQueue_
                      : now->to == OwnQueue  ? q
                                             : WdfDeviceGetDefaultQueue(Child(now->from == 1 ? 2 : 1));
        // Every refused forward completes the request with the refusal status, so the IRP returns
        // with it and expected doubles as the completion status.
        NTSTATUS s = WdfRequestForwardToParentDeviceIoQueue(r, to, &options);
        // A refused request is still the child's to complete.
        if (!NT_SUCCESS(s)) WdfRequestComplete(r, s);
    };
    std::vector<WDFQUEUE> parentSaw;
    // Checks that the code arrives unchanged and the request belongs to the queue that dispatched
    // it. It then completes with information 42, which only the successful case must see.
    parentIoctl_ = [&](WDFQUEUE q, WDFREQUEST r, ULONG code) {
        EXPECT_EQ(kAsk, code);
        EXPECT_EQ(q, WdfRequestGetIoQueue(r));
        parentSaw.push_back(q);
        WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 42);
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        now = &c;
        // A drained queue accepts no new requests, so the forward is refused with STATUS_WDF_BUSY.
        // The queue is restarted afterwards for the remaining cases.
        if (c.parentDrained) WdfIoQueueDrainSynchronously(parentQueue_);
        // The IRP goes straight to the child's device object with no handle, which is how the next
        // test sends too.
        Answer a = Send(ChildPdo(c.from), IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, [](PIO_STACK_LOCATION sp) {
            sp->Parameters.DeviceIoControl.IoControlCode = kAsk;
        });
        if (c.parentDrained) WdfIoQueueStart(parentQueue_);
        EXPECT_NT(c.expected, a.status);
        EXPECT_EQ(c.information, a.information);
    }
    // Only the last case reached the parent, so the handler ran once.
    EXPECT_THAT(parentSaw, ElementsAre(parentQueue_));
}

// I/O that arrives on a child without a handle while the parent is removed:
// several threads send requests straight to the child's device object; the
// child forwards each to the parent's queue and the parent passes it down
// with send-and-forget, until the parent's removal (which deletes the child)
// cuts in. Each request ends once, passed down or turned away with a removal
// status, and no queue, target or device is used after it was freed (the
// sanitizer builds see to that).
TEST_F(ChildListTest, RemovalRacesABurstOfRequestsForwardedToTheParentAndSentAndForgotten)
{
    forwarding_ = {1};
    MakeParent();
    Scan({1});
    ASSERT_EQ(1u, Relations().size());
    // The child is started so that its queue dispatches requests.
    ASSERT_NT_SUCCESS(SendPnp(ChildPdo(1), IRP_MN_START_DEVICE).status);
    PDEVICE_OBJECT child = ChildPdo(1);
    // Keeps the device object's memory valid for the senders after the parent's removal deletes
    // the child; released after all senders have joined.
    ObReferenceObject(child); // the senders go on using it after its removal

    // Requests the parent sends down end at the fixture's physical device with STATUS_SUCCESS and
    // information 7.
    pdoExt()->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 7;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    // A forward that is refused, for example once the parent's queue stops accepting, completes
    // the request with that status.
    childIoctl_ = [this](WDFQUEUE, WDFREQUEST r) {
        WDF_REQUEST_FORWARD_OPTIONS options;
        WDF_REQUEST_FORWARD_OPTIONS_INIT(&options);
        options.Flags = WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET;
        NTSTATUS s = WdfRequestForwardToParentDeviceIoQueue(r, parentQueue_, &options);
        if (!NT_SUCCESS(s)) WdfRequestComplete(r, s);
    };
    parentIoctl_ = [this](WDFQUEUE, WDFREQUEST r, ULONG) {
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
        // With send-and-forget the request is not completed by this driver on success. If sending
        // fails, it is completed with the status the request holds.
        if (!WdfRequestSend(r, WdfDeviceGetIoTarget(parent_), &options)) WdfRequestComplete(r, WdfRequestGetStatus(r));
    };

    std::mutex mutex;
    // Counts how each request ended, by status, under mutex; count is separate and atomic so the
    // waiting loop can read it without the lock.
    std::map<NTSTATUS, int> ended; // mutex
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        // Each sender loops until stop, sending one IRP at a time and waiting for it through Send.
        senders.emplace_back([&] {
            while (!stop.load()) {
                Answer a = Send(child, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, [](PIO_STACK_LOCATION sp) {
                    sp->Parameters.DeviceIoControl.IoControlCode = kAsk;
                });
                std::lock_guard g(mutex);
                ++ended[a.status];
                ++count;
            }
        });
    }
    auto waitFor = [&](int n) {
        while (count.load() < n) std::this_thread::yield();
    };
    // At least 300 requests end before the removal, so some must have succeeded, and 300 more
    // after it, so some meet the removed child.
    waitFor(300);
    EXPECT_NT_SUCCESS(SendPnp(Fdo(), IRP_MN_REMOVE_DEVICE).status);
    std::erase(devices_, parent_);
    // Counts taken at the moment of removal, so the second wait is relative to it.
    const int atRemoval = count.load();
    waitFor(atRemoval + 300);
    stop = true;
    for (std::thread &t : senders) t.join();
    // The senders are joined, so nothing uses the child's device object after this.
    ObDereferenceObject(child);

    std::lock_guard g(mutex);
    EXPECT_GT(ended[STATUS_SUCCESS], 0);
    // After the removal the child's device object turns requests away.
    EXPECT_GT(ended[STATUS_NO_SUCH_DEVICE] + ended[STATUS_DELETE_PENDING], 0);
    // Any request may end in one of these, depending on where the removal cut in: passed down,
    // refused by the child's device object, refused by a queue, or cancelled.
    const std::set<NTSTATUS> allowed = {STATUS_SUCCESS,       STATUS_NO_SUCH_DEVICE,       STATUS_DELETE_PENDING,
                                        STATUS_WDF_BUSY,      STATUS_INVALID_DEVICE_STATE, STATUS_CANCELLED};
    for (const auto &[status, n] : ended)
        EXPECT_TRUE(allowed.count(status) != 0) << n << " requests ended with " << StatusText(status);
}

// ------------------------------------------------------ concurrent reports

TEST_F(ChildListTest, OneNewChildReportedFromTwoThreadsAtOnceIsListedOnce)
{
    // Only the identification copy callback is installed; it is where the second report is
    // started.
    MakeParent([](WDF_CHILD_LIST_CONFIG &c) { c.EvtChildListIdentificationDescriptionCopy = OnCopyId; });
    // While the first report copies the description, another thread
    // reports the same child.
    std::atomic<bool> raced{false};
    // Set by the other thread; the hook joins that thread before returning, so the read after the
    // first report sees it.
    NTSTATUS other = STATUS_PENDING;
    // Runs once: the nested report calls the copy callback too and returns at once. Because of the
    // join, the first report cannot finish until the second one has, so the copy must not block
    // another report.
    copyHook_ = [&] {
        if (raced.exchange(true)) return;
        std::thread t([&] { other = Present(Id(1)); });
        t.join();
    };
    NTSTATUS first = Present(Id(1));
    copyHook_ = nullptr;
    ASSERT_TRUE(raced.load());
    // Whichever came second found the child listed.
    EXPECT_EQ((std::multiset<NTSTATUS>{STATUS_SUCCESS, STATUS_OBJECT_NAME_EXISTS}),
              (std::multiset<NTSTATUS>{first, other}))
        << StatusText(first) << " / " << StatusText(other);
    // However the two reports interleaved, one child is listed and one device is made.
    EXPECT_EQ(1u, Relations().size());
}

TEST_F(ChildListTest, ChildReportedBackWhileRelationsAreTakenStaysListed)
{
    // An address description makes the list copy addresses too, and the copy callback is where
    // relations are taken.
    MakeParent([](WDF_CHILD_LIST_CONFIG &c) {
        c.AddressDescriptionSize = sizeof(ChildAddress);
        c.EvtChildListAddressDescriptionCopy = OnCopyAddress;
    });
    ChildId id = Id(1);
    ChildAddress address{{sizeof(ChildAddress)}, 7};
    // Reported with port 7, then missing before any relations query made a device.
    ASSERT_NT_SUCCESS(WdfChildListAddOrUpdateChildDescriptionAsPresent(list_, &id.header, &address.header));
    ASSERT_NT_SUCCESS(Missing(id)); // missing before Plug and Play ever made its device

    // Plug and Play takes the bus relations while the bus driver, copying
    // the new address, reports the child back.
    bool taken = false;
    // Runs only on the first copy, since the relations query may copy descriptions again and
    // re-enter the hook on this thread.
    copyHook_ = [&] {
        if (std::exchange(taken, true)) return;
        (void)Relations();
    };
    // A new address makes the report copy an address description, and OnCopyAddress runs the hook.
    address.port = 8;
    NTSTATUS back = WdfChildListAddOrUpdateChildDescriptionAsPresent(list_, &id.header, &address.header);
    copyHook_ = nullptr;
    // Either the report came first (the child stayed listed) or the
    // relations did (the child is listed anew): both end with it present.
    EXPECT_TRUE(back == STATUS_OBJECT_NAME_EXISTS || back == STATUS_SUCCESS) << StatusText(back);
    // Either way one child is listed, and this query makes its device.
    EXPECT_EQ(1u, Relations().size());
}

} // namespace
} // namespace vorn::test
