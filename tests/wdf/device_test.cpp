// Devices: what the initialisation record makes of the device object (name,
// security, exclusivity, type), creation outcomes, links, interfaces and
// registry keys, request dispatching, file objects, pre-processing of WDM
// requests, and the device's static stop/remove count and power action.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fx_fixture.hpp"
#include "support/unicode_strings.hpp"
#include "wdf/fx_object.hpp"
#include "wdm/registry.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::test {
namespace {

using io::Handle;
using io::Overlapped;

constexpr ULONG kHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x920, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Interface class that the interface test registers in its configure step with no reference
// string, so it is enabled and disabled together with the device's start and removal.
constexpr GUID kPortInterface = {0x3c0b6e51, 0x2f7a, 0x4d1e, {0x9a, 0x40, 0x51, 0x6b, 0x27, 0x83, 0xc1, 0x0d}};
// Interface class that is registered only after the device has started, under the reference string
// "late", so its one instance stays disabled.
constexpr GUID kLateInterface = {0x8e21d7a4, 0x5b03, 0x4c6f, {0xb1, 0x9e, 0x02, 0x7d, 0x44, 0xa8, 0x6f, 0x13}};

// A counted string that owns its text for the length of a call.
NTSTATUS OpenAs(const std::string &name, security::Identity who, Handle *h)
{
    // Opens the named object for the given identity, so the device's security descriptor is
    // checked against that caller. It returns the open status, and the handle is left in *h.
    return io::Open(name, io::OpenParams{.caller = who}, h);
}

// Active (or all) interfaces of a class, by symbolic link name.
std::vector<std::u16string> Interfaces(const GUID &guid, ULONG flags = 0)
{
    // Starts null so that, if the query fails without filling it, there is nothing to walk or
    // free.
    PZZWSTR list = nullptr;
    std::vector<std::u16string> names;
    // The answer is a double-terminated list: each symbolic link name ends in its own NUL, and an
    // empty name ends the list. Flags 0 lists only enabled interfaces;
    // DEVICE_INTERFACE_INCLUDE_NONACTIVE adds the disabled ones.
    EXPECT_NT_SUCCESS(IoGetDeviceInterfaces(&guid, nullptr, flags, &list));
    if (list == nullptr) return names;
    // Each step skips a name plus its terminator and stops at the empty name. For example,
    // "a\0bc\0\0" yields "a" and then "bc".
    for (PWSTR p = list; *p; p += std::char_traits<char16_t>::length(p) + 1) names.emplace_back(p);
    // The list is pool memory handed to the caller by IoGetDeviceInterfaces, so it is freed here
    // once the names have been copied into the vector.
    ExFreePool(list);
    return names;
}

// Completion routine for the flush test. It undoes the preprocess callback's rewrite so that the
// request completes as the flush it was, and it counts its runs in the atomic passed as context.
NTSTATUS RestoreFlush(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // This routine returns STATUS_SUCCESS rather than stopping completion, so it must carry a
    // lower driver's pending state up to this stack location.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    // At completion time the current location is the one the preprocess callback turned into
    // IRP_MJ_WRITE, so it is set back to the flush code here.
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    // The context is the test's `restored` counter, which the test expects to reach exactly 1 for
    // one flush.
    ++*static_cast<std::atomic<int> *>(context);
    return STATUS_SUCCESS;
}

// Fixture that adds devices through a caller-supplied add routine and keeps a thread-safe log of
// callback events, on top of the probe-device helpers of FxTest.
class DeviceTest : public FxTest {
protected:
    using AddRoutine = std::function<NTSTATUS(PWDFDEVICE_INIT, WDFDEVICE *)>;

    // Adds a device through the test's own add routine (not started); `made`
    // receives what it created, which the fixture removes at the end.
    NTSTATUS AddWith(AddRoutine add, WDFDEVICE *made, PDEVICE_OBJECT onPdo = nullptr)
    {
        *made = nullptr;
        // Only deviceAdd is set, so AddProbe runs the test's routine in place of its own creation.
        ProbeDeviceOptions o;
        // Captures `add` and `made` by reference. This is valid because AddProbe runs the routine
        // before this method returns.
        o.deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) { return add(init, made); };
        WDFDEVICE unused;
        // AddProbe's own out-handle is ignored; what the routine created arrives through `made`.
        NTSTATUS status = AddProbe(o, &unused, false, onPdo);
        // Drops null entries from the fixture's list of devices before the created one is
        // recorded, so that cleanup at the end of the test sees only real handles.
        std::erase(devices_, nullptr);
        // The device is recorded only while it is still live. An add that fails after
        // WdfDeviceCreate leaves a deleted object, as the failed-add test shows, and that object
        // must not be removed again.
        if (wdf::IsLiveObject(*made)) devices_.push_back(*made);
        return status;
    }

    // Guarded by mutex_ because callbacks such as a file close may run on a system worker, not on
    // the test thread.
    void Log(std::string event)
    {
        std::lock_guard g(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy taken under the lock, so a comparison cannot race with a later append from
    // another thread.
    std::vector<std::string> Events()
    {
        std::lock_guard g(mutex_);
        return events_;
    }

    std::mutex mutex_;
    std::vector<std::string> events_;
};

// ------------------------------------------------------ the device object

TEST_F(DeviceTest, NameSecurityExclusivityAndTypeComeFromTheInitialisation)
{
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddWith(
        [](PWDFDEVICE_INIT init, WDFDEVICE *out) {
            // The name is assigned first: the framework refuses a security descriptor on a device
            // without a name, as a later test checks.
            NTSTATUS s = WdfDeviceInitAssignName(init, Us(u"\\Device\\VornSecure"));
            if (!NT_SUCCESS(s)) return s;
            // A protected DACL that grants generic-all only to SYSTEM and to built-in
            // Administrators, so an ordinary user is denied.
            s = WdfDeviceInitAssignSDDLString(init, Us(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"));
            if (!NT_SUCCESS(s)) return s;
            // Exclusive means only one open file object at a time, whoever the caller is.
            WdfDeviceInitSetExclusive(init, TRUE);
            WdfDeviceInitSetDeviceType(init, FILE_DEVICE_SERIAL_PORT);
            return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, out);
        },
        &device));
    // The device type given at initialisation reaches the WDM device object.
    EXPECT_EQ(WdfDeviceWdmGetDeviceObject(device)->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_SERIAL_PORT));

    struct Row {
        security::Identity who;
        NTSTATUS expected;
    };
    // One open per identity: System and Administrator pass the DACL, and User gets
    // STATUS_ACCESS_DENIED.
    for (Row row : {Row{security::Identity::System, STATUS_SUCCESS}, Row{security::Identity::Administrator, STATUS_SUCCESS},
                    Row{security::Identity::User, STATUS_ACCESS_DENIED}}) {
        SCOPED_TRACE(security::IdentityName(row.who));
        Handle h;
        EXPECT_NT(row.expected, OpenAs("\\Device\\VornSecure", row.who, &h));
    }

    Handle first, second;
    ASSERT_NT_SUCCESS(OpenAs("\\Device\\VornSecure", security::Identity::System, &first));
    // Exclusivity refuses even SYSTEM with STATUS_ACCESS_DENIED while the first handle is open.
    EXPECT_NT(STATUS_ACCESS_DENIED, OpenAs("\\Device\\VornSecure", security::Identity::System, &second));
    first.Close();
    // Once the first handle is closed, a new open succeeds again.
    EXPECT_NT_SUCCESS(OpenAs("\\Device\\VornSecure", security::Identity::System, &second));
}

TEST_F(DeviceTest, NameInUseFailsCreationAndAnotherNameMayBeTried)
{
    WDFDEVICE first, refused;
    // The first device takes the name on the fixture's physical device.
    ASSERT_NT_SUCCESS(AddProbe({.name = u"\\Device\\VornTaken"}, &first));
    // A second physical device, because the fixture's own one already has a device attached.
    PDEVICE_OBJECT other = NewPdo();
    // The `true` argument has this add try to start the device as well. Creation fails on the
    // name, so nothing is started.
    EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, AddProbe({.name = u"\\Device\\VornTaken"}, &refused, true, other));
    // Returns the top of the stack with a reference, which is released below. Seeing `other`
    // itself proves the failed creation detached what it had begun.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(other);
    EXPECT_EQ(top, other); // nothing was left attached
    ObDereferenceObject(top);

    // STATUS_PENDING is a sentinel meaning the add routine never reached its first
    // WdfDeviceCreate.
    NTSTATUS firstTry = STATUS_PENDING;
    WDFDEVICE renamed;
    ASSERT_NT_SUCCESS(AddWith(
        [&](PWDFDEVICE_INIT init, WDFDEVICE *out) {
            EXPECT_NT_SUCCESS(WdfDeviceInitAssignName(init, Us(u"\\Device\\VornTaken")));
            firstTry = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, out);
            // Any result other than a collision fails the whole add, so the assertion on `renamed`
            // reports it.
            if (firstTry != STATUS_OBJECT_NAME_COLLISION) return STATUS_UNSUCCESSFUL;
            // The same init is used again after the failed create: a new name is assigned and
            // creation is retried.
            EXPECT_NT_SUCCESS(WdfDeviceInitAssignName(init, Us(u"\\Device\\VornRenamed")));
            return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, out);
        },
        &renamed, other));
    EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, firstTry);
    Handle h;
    // No security descriptor was given, so even User may open the renamed device.
    EXPECT_NT_SUCCESS(OpenAs("\\Device\\VornRenamed", security::Identity::User, &h));
}

TEST_F(DeviceTest, SecurityDescriptorWithoutANameIsRefused)
{
    WDFDEVICE device;
    // A security descriptor with no device name fails the add with STATUS_INVALID_SECURITY_DESCR.
    EXPECT_NT(STATUS_INVALID_SECURITY_DESCR, AddProbe({.sddl = u"D:P(A;;GA;;;SY)"}, &device));
    // Nothing stays attached above the fixture's physical device after the refusal.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo());
    EXPECT_EQ(top, pdo());
    ObDereferenceObject(top);
}

TEST_F(DeviceTest, FailedDeviceAddLeavesNoDevice)
{
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornFailed";
    // Configure runs after WdfDeviceCreate has succeeded, so this failure tests clean-up of a
    // device that already exists.
    o.configure = [](WDFDEVICE) { return STATUS_INSUFFICIENT_RESOURCES; };
    WDFDEVICE device;
    EXPECT_NT(STATUS_INSUFFICIENT_RESOURCES, AddProbe(o, &device));
    WDFDEVICE created = LastProbeDevice(); // made by WdfDeviceCreate before the add failed
    ASSERT_NE(created, nullptr);
    // The framework deletes the device it created when the add routine fails.
    EXPECT_FALSE(wdf::IsLiveObject(created));
    Handle h;
    // The name was released along with the device.
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, OpenAs("\\Device\\VornFailed", security::Identity::User, &h));
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo());
    EXPECT_EQ(top, pdo());
    ObDereferenceObject(top);
    // The name and the physical device are free for the next try.
    EXPECT_NT_SUCCESS(AddProbe({.name = u"\\Device\\VornFailed"}, &device));
}

TEST_F(DeviceTest, RetrieveDeviceNameCopiesTheAssignedName)
{
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe({.name = u"\\Device\\VornNamed"}, &device));
    WDFSTRING s;
    // Starts with an empty string object, which the retrieve call fills with a copy of the name.
    ASSERT_NT_SUCCESS(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &s));
    ASSERT_NT_SUCCESS(WdfDeviceRetrieveDeviceName(device, s));
    UNICODE_STRING u;
    WdfStringGetUnicodeString(s, &u);
    EXPECT_EQ(std::u16string(View(u)), u"\\Device\\VornNamed");
    // The string object has no parent device given, so the test deletes it itself.
    WdfObjectDelete(s);
}

// ---------------------------------------------------- links and interfaces

TEST_F(DeviceTest, SymbolicLinkOpensTheDeviceUntilItIsRemoved)
{
    // Builds options whose configure step creates the same \DosDevices\VornLink for whatever
    // device name is passed in.
    auto linked = [](std::u16string name) {
        ProbeDeviceOptions o;
        o.name = std::move(name);
        o.configure = [](WDFDEVICE d) { return WdfDeviceCreateSymbolicLink(d, Us(u"\\DosDevices\\VornLink")); };
        return o;
    };
    // Runs once with an ordinary removal after the handle is closed, and once with a surprise
    // removal while the handle is still open.
    for (bool surprise : {false, true}) {
        SCOPED_TRACE(surprise ? "surprise removal" : "removal");
        WDFDEVICE device, rival;
        ASSERT_NT_SUCCESS(AddProbe(linked(u"\\Device\\VornLinked"), &device));
        Handle h;
        // "\\.\VornLink" is the user-mode spelling of the \DosDevices link, so this open resolves
        // through the link.
        ASSERT_NT_SUCCESS(OpenAs("\\\\.\\VornLink", security::Identity::User, &h));
        // The file object's device is the named device behind the link.
        EXPECT_EQ(h.fileObject()->DeviceObject, WdfDeviceWdmGetDeviceObject(device));
        // A second device cannot take the link.
        EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, AddProbe(linked(u"\\Device\\VornRival"), &rival, true, NewPdo()));
        if (!surprise) h.Close(); // a surprise removal comes with the handle still open
        // Removal deletes the link, whether or not the removal was a surprise.
        Remove(device, surprise);
        Handle after;
        EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, OpenAs("\\\\.\\VornLink", security::Identity::User, &after));
    }
}

TEST_F(DeviceTest, DeviceInterfaceIsActiveOnlyWhileTheDeviceRuns)
{
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornInterface";
    // The interface is registered during configure with no reference string, one instance per
    // device.
    o.configure = [](WDFDEVICE d) { return WdfDeviceCreateDeviceInterface(d, &kPortInterface, nullptr); };
    WDFDEVICE device;
    // `false` adds the device without starting it, so the interface is registered but not yet
    // enabled.
    ASSERT_NT_SUCCESS(AddProbe(o, &device, false));
    EXPECT_TRUE(Interfaces(kPortInterface).empty());
    EXPECT_EQ(Interfaces(kPortInterface, DEVICE_INTERFACE_INCLUDE_NONACTIVE).size(), 1u);

    // Starting the device enables the interface registered before the start.
    ASSERT_NT_SUCCESS(Start(device));
    auto active = Interfaces(kPortInterface);
    ASSERT_EQ(active.size(), 1u);
    {
        Handle h;
        // Opens through the interface's symbolic link name as returned by IoGetDeviceInterfaces.
        ASSERT_NT_SUCCESS(io::Open(active[0], io::OpenParams{}, &h));
        // The link names the physical device; the open went to the top of its stack.
        EXPECT_EQ(h.fileObject()->DeviceObject, pdo());
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo());
        EXPECT_EQ(top, WdfDeviceWdmGetDeviceObject(device));
        ObDereferenceObject(top);
    }
    // Registered once the device runs: it stays disabled.
    ASSERT_NT_SUCCESS(WdfDeviceCreateDeviceInterface(device, &kLateInterface, Us(u"late")));
    EXPECT_TRUE(Interfaces(kLateInterface).empty());
    EXPECT_EQ(Interfaces(kLateInterface, DEVICE_INTERFACE_INCLUDE_NONACTIVE).size(), 1u);

    Remove(device);
    // Removal disables the interface, so no active instance is left.
    EXPECT_TRUE(Interfaces(kPortInterface).empty());
}

// ----------------------------------------------------------- registry keys

TEST_F(DeviceTest, DeviceKeysAnswerBeforeAndAfterCreation)
{
    struct Row {
        ULONG keyType;
        std::string path;
    };
    // The hardware key of the physical device answers PLUGPLAY_REGKEY_DEVICE, and the software key
    // answers PLUGPLAY_REGKEY_DRIVER.
    const Row rows[] = {{PLUGPLAY_REGKEY_DEVICE, HardwareKey()}, {PLUGPLAY_REGKEY_DRIVER, SoftwareKey()}};
    struct Query {
        const char16_t *name;
        NTSTATUS expected;
    };
    // Answer is a DWORD and reads back. Missing is absent. Text is a string, so reading it as a
    // ULONG fails with STATUS_OBJECT_TYPE_MISMATCH.
    const Query queries[] = {{u"Answer", STATUS_SUCCESS},
                             {u"Missing", STATUS_OBJECT_NAME_NOT_FOUND},
                             {u"Text", STATUS_OBJECT_TYPE_MISMATCH}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        // Differs per key type so that a read from the wrong key shows up. With
        // PLUGPLAY_REGKEY_DEVICE = 1 and PLUGPLAY_REGKEY_DRIVER = 2, the values are 41 and 42.
        const ULONG answer = 40 + row.keyType;
        ASSERT_NT_SUCCESS(platform().registry().SetDword(row.path, "Answer", answer));
        ASSERT_NT_SUCCESS(platform().registry().SetString(row.path, "Text", "forty"));
        // The same checks run on the key opened from the init and on the key opened from the
        // finished device.
        auto check = [&](WDFKEY key) {
            for (const Query &q : queries) {
                SCOPED_TRACE(ToUtf8(q.name));
                // Preset to 0 so that a failed query cannot pass the equality check by leaving an
                // old value.
                ULONG value = 0;
                EXPECT_NT(q.expected, WdfRegistryQueryULong(key, Us(q.name), &value));
                if (q.expected == STATUS_SUCCESS) {
                    EXPECT_EQ(value, answer);
                }
            }
        };
        WDFDEVICE device;
        ASSERT_NT_SUCCESS(AddWith(
            [&](PWDFDEVICE_INIT init, WDFDEVICE *out) {
                WDFKEY key;
                // Opened while the device is still only an init, before WdfDeviceCreate.
                NTSTATUS s = WdfFdoInitOpenRegistryKey(init, row.keyType, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
                if (!NT_SUCCESS(s)) return s;
                check(key);
                // Closed before creation, because this key has no device to belong to yet.
                WdfRegistryClose(key);
                return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, out);
            },
            &device));
        WDFKEY key;
        // Opened from the device, so it is parented to it and deleted with it.
        ASSERT_NT_SUCCESS(WdfDeviceOpenRegistryKey(device, row.keyType, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key));
        check(key);
        Remove(device); // the device's key goes with it
        EXPECT_FALSE(wdf::IsLiveObject(key));
    }
}

TEST_F(DeviceTest, MissingDeviceKeyIsNotFound)
{
    // Deletes the software key together with its subkeys, so the driver key is absent for both
    // kinds of open.
    ASSERT_NT_SUCCESS(platform().registry().DeleteKey(SoftwareKey(), true));
    // Sentinel showing whether the open from the init ran at all.
    NTSTATUS fromInit = STATUS_PENDING;
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddWith(
        [&](PWDFDEVICE_INIT init, WDFDEVICE *out) {
            WDFKEY key;
            // The result is only recorded. Creation goes on regardless, so the device exists for
            // the open after creation.
            fromInit = WdfFdoInitOpenRegistryKey(init, PLUGPLAY_REGKEY_DRIVER, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
            return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, out);
        },
        &device));
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, fromInit);
    WDFKEY key;
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND,
              WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key));
    // The hardware key is untouched by the deletion and still opens.
    ASSERT_NT_SUCCESS(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key));
    WdfRegistryClose(key);
}

TEST_F(DeviceTest, ParametersKeyIsCreatedWhenFirstOpened)
{
    WDFDRIVER driver = WdfGetDriver();
    ASSERT_NE(driver, nullptr);
    // The parameters key lives under the driver's registry path.
    const std::string parameters = ToUtf8(View(WdfDriverGetRegistryPath(driver))) + "\\Parameters";
    Registry &registry = platform().registry();
    // Precondition: the key must be absent, so the open below is the one that creates it.
    ASSERT_FALSE(registry.KeyExists(parameters));
    WDFKEY key;
    // An open with KEY_ALL_ACCESS creates the missing key.
    ASSERT_NT_SUCCESS(WdfDriverOpenParametersRegistryKey(driver, KEY_ALL_ACCESS, WDF_NO_OBJECT_ATTRIBUTES, &key));
    EXPECT_TRUE(registry.KeyExists(parameters));
    ASSERT_NT_SUCCESS(WdfRegistryAssignULong(key, Us(u"Level"), 3));
    WdfRegistryClose(key);
    ULONG level = 0;
    // The value written through WDF is read back straight from the platform registry.
    ASSERT_NT_SUCCESS(registry.QueryDword(parameters, "Level", &level));
    EXPECT_EQ(level, 3u);
    // A second open, now read-only, finds the key and the value that are already there.
    ASSERT_NT_SUCCESS(WdfDriverOpenParametersRegistryKey(driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key));
    level = 0;
    EXPECT_NT_SUCCESS(WdfRegistryQueryULong(key, Us(u"Level"), &level));
    EXPECT_EQ(level, 3u);
    WdfRegistryClose(key);
}

TEST_F(DeviceTest, KeysAreNotOpenedWithoutResources)
{
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddWith([](PWDFDEVICE_INIT init,
                                 WDFDEVICE *out) { return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, out); },
                              &device));
    // Each case names the fault point that the verifier matches with the function of the same
    // name.
    struct Case {
        const char *point;
        std::function<NTSTATUS(WDFKEY *)> open;
    } cases[] = {
        {"WdfDeviceOpenRegistryKey",
         [&](WDFKEY *k) {
             return WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, k);
         }},
        {"WdfDriverOpenParametersRegistryKey",
         [](WDFKEY *k) {
             return WdfDriverOpenParametersRegistryKey(WdfGetDriver(), KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, k);
         }},
        {"WdfRegistryOpenKey",
         [](WDFKEY *k) {
             // A null parent means the path is absolute.
             return WdfRegistryOpenKey(nullptr, Us(u"\\Registry\\Machine\\System"), KEY_READ,
                                       WDF_NO_OBJECT_ATTRIBUTES, k);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.point);
        // Plans are cleared first, so a plan left by an earlier case cannot fire on the wrong
        // call.
        verifier::ClearFaultPlans();
        // The first call at this point fails as if resources were short.
        verifier::AddFaultPlan({c.point, verifier::FaultMode::NthCall, 1});
        // Preset to a non-null value so the test can see a failed open reset the out-key to
        // nullptr.
        WDFKEY key = reinterpret_cast<WDFKEY>(1);
        EXPECT_NT(STATUS_INSUFFICIENT_RESOURCES, c.open(&key));
        EXPECT_EQ(key, nullptr);
        verifier::ClearFaultPlans();
        // With no plan in force, the same open succeeds.
        ASSERT_NT_SUCCESS(c.open(&key));
        WdfRegistryClose(key);
    }
}

// --------------------------------------------------------------- dispatching

TEST_F(DeviceTest, RequestDispatchingTakesOneQueuePerType)
{
    // STATUS_PENDING marks a configuration call that never ran.
    NTSTATUS again = STATUS_PENDING, unsupported = STATUS_PENDING, writes = STATUS_PENDING;
    std::atomic<int> onFirst{0}, onSecond{0};
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornDispatch";
    o.configure = [&](WDFDEVICE d) {
        // Builds hooks whose read and write both count into the given counter and complete at
        // once, so either queue's traffic can be told apart.
        auto counting = [](std::atomic<int> *count) {
            ProbeQueueHooks hooks;
            hooks.read = [count](WDFQUEUE, WDFREQUEST r, size_t) {
                ++*count;
                WdfRequestComplete(r, STATUS_SUCCESS);
            };
            hooks.write = hooks.read;
            return hooks;
        };
        WDFQUEUE first, second;
        NTSTATUS s = MakeProbeQueue(d, {}, counting(&onFirst), &first);
        if (NT_SUCCESS(s)) s = MakeProbeQueue(d, {}, counting(&onSecond), &second);
        // The first queue gets reads. If any setup step fails, the add fails with that status.
        if (NT_SUCCESS(s)) s = WdfDeviceConfigureRequestDispatching(d, first, WdfRequestTypeRead);
        if (!NT_SUCCESS(s)) return s;
        // A request type takes one queue, so giving reads a second queue answers STATUS_WDF_BUSY.
        again = WdfDeviceConfigureRequestDispatching(d, second, WdfRequestTypeRead);
        // Flush is not a type that can be dispatched to a queue, so the call answers
        // STATUS_INVALID_PARAMETER.
        unsupported = WdfDeviceConfigureRequestDispatching(d, second, WdfRequestTypeFlushBuffers);
        writes = WdfDeviceConfigureRequestDispatching(d, second, WdfRequestTypeWrite);
        // Returns success whatever the three answers were, so the add succeeds and the answers are
        // checked afterwards.
        return STATUS_SUCCESS;
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    EXPECT_NT(STATUS_WDF_BUSY, again);
    EXPECT_NT(STATUS_INVALID_PARAMETER, unsupported);
    EXPECT_NT_SUCCESS(writes);
    Handle h = Open("\\Device\\VornDispatch", false);
    char c = 0;
    // The read reaches only the first queue.
    EXPECT_NT_SUCCESS(h.Read(&c, 1));
    EXPECT_EQ(onFirst.load(), 1);
    EXPECT_EQ(onSecond.load(), 0);
    EXPECT_NT_SUCCESS(h.Write("x", 1));
    // The write goes to the second queue, which was still free for writes.
    EXPECT_EQ(onSecond.load(), 1);
}

// -------------------------------------------------------------- file objects

TEST_F(DeviceTest, FileCallbacksFollowOneFileObjectFromCreateToClose)
{
    WDFFILEOBJECT created = nullptr, ofRead = nullptr, cleaned = nullptr, closed = nullptr;
    WDFDEVICE ownerOfFile = nullptr;
    WDFREQUEST heldRead = nullptr;
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornFile";
    o.fileCreate = [&](WDFDEVICE, WDFREQUEST r, WDFFILEOBJECT f) {
        Log("create");
        created = f;
        ownerOfFile = WdfFileObjectGetDevice(f);
        WdfRequestComplete(r, STATUS_SUCCESS);
    };
    o.fileCleanup = [&](WDFFILEOBJECT f) {
        Log("cleanup");
        cleaned = f;
    };
    o.fileClose = [&](WDFFILEOBJECT f) {
        Log("close");
        closed = f;
    };
    o.configure = [&](WDFDEVICE d) {
        ProbeQueueHooks hooks;
        // The read is neither completed nor forwarded; it is held so the handle can be closed
        // while it is outstanding.
        hooks.read = [&](WDFQUEUE, WDFREQUEST r, size_t) {
            ofRead = WdfRequestGetFileObject(r);
            heldRead = r;
        };
        // The default queue takes the read; nullptr means the queue handle is not needed.
        return MakeProbeQueue(d, {.defaultQueue = true}, hooks, nullptr);
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    Handle h = Open("\\Device\\VornFile");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(ownerOfFile, device);
    char c;
    Overlapped read;
    // Issued with an overlapped block, so the call returns STATUS_PENDING while the hook holds the
    // request.
    EXPECT_NT(STATUS_PENDING, h.Read(&c, 1, nullptr, &read));
    // The request carries the same framework file object that create saw.
    EXPECT_EQ(ofRead, created);
    // Closed with a read still out: cleanup now, close once the read is done.
    h.Close();
    // Only cleanup has run: close waits for the outstanding read.
    EXPECT_EQ(Events(), (std::vector<std::string>{"create", "cleanup"}));
    // Completing the held read drops the last use of the file object, which lets close follow.
    WdfRequestComplete(heldRead, STATUS_CANCELLED);
    EXPECT_NT(STATUS_CANCELLED, read.Wait());
    platform().workers().Drain(); // the close follows on a system worker
    EXPECT_EQ(Events(), (std::vector<std::string>{"create", "cleanup", "close"}));
    // Cleanup and close both saw the object made at create.
    EXPECT_EQ(cleaned, created);
    EXPECT_EQ(closed, created);
}

// A close callback already running when the device is deleted (a close
// that a system worker delivers while removal goes on) finishes before the
// device and its objects go; the device's context is still there for it.
TEST_F(DeviceTest, DeletionWaitsForAFileCloseCallbackThatIsRunning)
{
    // Handshake flags shared between the close callback, the closer thread and the remover thread.
    std::atomic<bool> entered{false}, release{false}, removed{false};
    std::atomic<bool> removedBeforeCloseEnded{false};
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornClosing";
    o.fileCreate = [&](WDFDEVICE, WDFREQUEST r, WDFFILEOBJECT) { WdfRequestComplete(r, STATUS_SUCCESS); };
    o.fileClose = [&](WDFFILEOBJECT f) {
        entered = true;
        while (!release) std::this_thread::yield();
        // The device is still whole while its close runs.
        EXPECT_NE(WdfFileObjectGetDevice(f), nullptr);
        // Records whether the removal had already finished when the close callback got to its end.
        removedBeforeCloseEnded = removed.load();
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    Handle h = Open("\\Device\\VornClosing");
    std::thread closer([&] { h.Close(); });
    while (!entered) std::this_thread::yield();
    std::thread remover([&] {
        // A surprise removal, done while the close is in progress.
        Remove(device, true);
        removed = true;
    });
    // The close is released only after the remover thread has been launched.
    release = true;
    closer.join();
    remover.join();
    // Removal finished only after the close callback ended, so deletion waited for it.
    EXPECT_FALSE(removedBeforeCloseEnded.load());
}

TEST_F(DeviceTest, FailedCreateFailsTheOpenAndNoCleanupOrCloseFollows)
{
    // The first open is refused with this status; it is switched to success for the second open.
    NTSTATUS answer = STATUS_DEVICE_BUSY;
    WDFFILEOBJECT created = nullptr, closed = nullptr;
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornRefuses";
    o.fileCreate = [&](WDFDEVICE, WDFREQUEST r, WDFFILEOBJECT f) {
        Log("create");
        created = f;
        // Completing create with a failure status fails the open itself.
        WdfRequestComplete(r, answer);
    };
    o.fileCleanup = [&](WDFFILEOBJECT) { Log("cleanup"); };
    o.fileClose = [&](WDFFILEOBJECT f) {
        Log("close");
        closed = f;
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    Handle h;
    EXPECT_NT(STATUS_DEVICE_BUSY, OpenAs("\\Device\\VornRefuses", security::Identity::User, &h));
    // No handle results from the refused open.
    EXPECT_FALSE(h.valid());
    // No cleanup or close follows a refused create.
    EXPECT_EQ(Events(), (std::vector<std::string>{"create"}));
    // The file object of the refused open is already deleted.
    EXPECT_FALSE(wdf::IsLiveObject(created));

    answer = STATUS_SUCCESS;
    ASSERT_NT_SUCCESS(OpenAs("\\Device\\VornRefuses", security::Identity::User, &h));
    h.Close();
    platform().workers().Drain();
    // The second, successful open goes through create, cleanup and close in that order.
    EXPECT_EQ(Events(), (std::vector<std::string>{"create", "create", "cleanup", "close"}));
    EXPECT_EQ(closed, created);
}

// ------------------------------------------------------------ pre-processing

TEST_F(DeviceTest, FlushPreprocessedAsAZeroLengthWriteSucceedsWithoutTheQueue)
{
    std::atomic<int> restored{0}, writes{0};
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornFlush";
    o.preprocess[IRP_MJ_FLUSH_BUFFERS] = [&](WDFDEVICE d, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        // The flush is rewritten in place as a zero-length write at offset 0 with key 0.
        sp->MajorFunction = IRP_MJ_WRITE;
        sp->Parameters.Write.Length = 0;
        sp->Parameters.Write.Key = 0;
        sp->Parameters.Write.ByteOffset.QuadPart = 0;
        // The framework continues with the next stack location, so the rewritten parameters are
        // copied there. The completion routine restores the flush code on the way back.
        IoCopyCurrentIrpStackLocationToNext(irp);
        // Runs on success, error and cancel, so the flush code is restored whatever the outcome.
        IoSetCompletionRoutine(irp, RestoreFlush, &restored, TRUE, TRUE, TRUE);
        return WdfDeviceWdmDispatchPreprocessedIrp(d, irp);
    };
    o.configure = [&](WDFDEVICE d) {
        ProbeQueueHooks hooks;
        hooks.write = [&](WDFQUEUE, WDFREQUEST r, size_t n) {
            ++writes;
            WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, n);
        };
        // allowZeroLength is false, so the framework completes the zero-length write with success
        // itself and the write hook never sees it.
        return MakeProbeQueue(d, {.defaultQueue = true, .allowZeroLength = false}, hooks, nullptr);
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    Handle h = Open("\\Device\\VornFlush");
    Overlapped flush;
    h.Flush(&flush);
    EXPECT_NT_SUCCESS(flush.Wait());
    // The zero-length write transferred nothing.
    EXPECT_EQ(flush.Information(), 0u);
    // The completion routine ran exactly once.
    EXPECT_EQ(restored.load(), 1);
    EXPECT_EQ(writes.load(), 0);
    // A real write still reaches the queue.
    Overlapped write;
    h.Write("ab", 2, nullptr, &write);
    EXPECT_NT_SUCCESS(write.Wait());
    // The hook reports the requested length n, which is 2 here.
    EXPECT_EQ(write.Information(), 2u);
    EXPECT_EQ(writes.load(), 1);
}

TEST_F(DeviceTest, FileInformationAnsweredByPreprocessCallbacks)
{
    std::vector<FILE_INFORMATION_CLASS> setClasses;
    // Starts at -1 so that a recorded 0 proves the set callback ran.
    LONGLONG position = -1;
    ProbeDeviceOptions o;
    o.name = u"\\Device\\VornInfo";
    // Completes query requests itself, without the framework's queues. Only the standard class is
    // answered, and a buffer shorter than its structure gets STATUS_BUFFER_TOO_SMALL.
    o.preprocess[IRP_MJ_QUERY_INFORMATION] = [](WDFDEVICE, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->Parameters.QueryFile.FileInformationClass != FileStandardInformation)
            return TestDriver::Complete(irp, STATUS_INVALID_PARAMETER);
        if (sp->Parameters.QueryFile.Length < sizeof(FILE_STANDARD_INFORMATION))
            return TestDriver::Complete(irp, STATUS_BUFFER_TOO_SMALL);
        // The query is buffered I/O, so the answer is written into the system buffer.
        auto *info = static_cast<PFILE_STANDARD_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
        *info = {};
        info->NumberOfLinks = 1;
        // Information is set to the structure's size, which the caller receives as the returned
        // byte count.
        return TestDriver::Complete(irp, STATUS_SUCCESS, sizeof *info);
    };
    o.preprocess[IRP_MJ_SET_INFORMATION] = [&](WDFDEVICE, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        // Every set class is recorded before the check, so refused classes show up in the list
        // too.
        setClasses.push_back(sp->Parameters.SetFile.FileInformationClass);
        if (sp->Parameters.SetFile.FileInformationClass != FilePositionInformation)
            return TestDriver::Complete(irp, STATUS_INVALID_PARAMETER);
        // Stores the requested offset so the test can see the callback actually ran.
        position = static_cast<PFILE_POSITION_INFORMATION>(irp->AssociatedIrp.SystemBuffer)->CurrentByteOffset.QuadPart;
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    };
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe(o, &device));
    Handle h = Open("\\Device\\VornInfo");
    FILE_STANDARD_INFORMATION standard{};
    ULONG_PTR returned = 0;
    EXPECT_NT_SUCCESS(h.QueryInformation(FileStandardInformation, &standard, sizeof standard, &returned));
    EXPECT_EQ(returned, sizeof standard);
    EXPECT_EQ(standard.NumberOfLinks, 1u);
    FILE_BASIC_INFORMATION basic{};
    EXPECT_NT(STATUS_INVALID_PARAMETER, h.QueryInformation(FileBasicInformation, &basic, sizeof basic));
    FILE_POSITION_INFORMATION where{};
    where.CurrentByteOffset.QuadPart = 0;
    EXPECT_NT_SUCCESS(h.SetInformation(FilePositionInformation, &where, sizeof where));
    EXPECT_EQ(position, 0);
    EXPECT_NT(STATUS_INVALID_PARAMETER, h.SetInformation(FileBasicInformation, &basic, sizeof basic));
    // Both set requests reached the callback, in the order they were issued.
    EXPECT_EQ(setClasses, (std::vector<FILE_INFORMATION_CLASS>{FilePositionInformation, FileBasicInformation}));
}

// ------------------------------------------------------------ power and PnP

TEST_F(DeviceTest, SystemPowerActionIsSeenInsideTheTransition)
{
    // The same check is run for a sleep and for a hibernate transition.
    for (POWER_ACTION action : {PowerActionSleep, PowerActionHibernate}) {
        SCOPED_TRACE(action);
        std::vector<std::pair<std::string, POWER_ACTION>> seen;
        ProbeDeviceOptions o;
        // Records the system power action as seen from inside each D0 entry and D0 exit.
        o.d0Entry = [&](WDFDEVICE d, WDF_POWER_DEVICE_STATE) {
            seen.emplace_back("entry", WdfDeviceGetSystemPowerAction(d));
            return STATUS_SUCCESS;
        };
        o.d0Exit = [&](WDFDEVICE d, WDF_POWER_DEVICE_STATE) {
            seen.emplace_back("exit", WdfDeviceGetSystemPowerAction(d));
            return STATUS_SUCCESS;
        };
        WDFDEVICE device;
        ASSERT_NT_SUCCESS(AddProbe(o, &device));
        ASSERT_NT_SUCCESS(PowerDown(device, action));
        ASSERT_NT_SUCCESS(PowerUp(device, action));
        Remove(device);
        using P = std::pair<std::string, POWER_ACTION>;
        // The first start and the final removal carry PowerActionNone. The power-down exit and the
        // power-up entry carry the action being tested.
        EXPECT_EQ(seen, (std::vector<P>{P{"entry", PowerActionNone}, P{"exit", action}, P{"entry", action},
                                        P{"exit", PowerActionNone}}));
    }
}

// A prepare that fails is followed by the release (the driver takes back
// what its prepare did), once; the next start prepares again.
TEST_F(DeviceTest, AFailedPrepareHardwareIsFollowedByReleaseHardware)
{
    std::vector<std::string> seen;
    // The first start fails with this status; it is set to success before the retry.
    NTSTATUS prepare = STATUS_DEVICE_CONFIGURATION_ERROR;
    ProbeDeviceOptions o;
    o.prepareHardware = [&](WDFDEVICE) {
        seen.push_back("prepare");
        return prepare;
    };
    o.releaseHardware = [&](WDFDEVICE) {
        seen.push_back("release");
        return STATUS_SUCCESS;
    };
    WDFDEVICE device;
    // The add also starts the device, so it fails with prepare's status, and release still runs
    // after the failed prepare.
    EXPECT_NT(STATUS_DEVICE_CONFIGURATION_ERROR, AddProbe(o, &device));
    EXPECT_EQ(seen, (std::vector<std::string>{"prepare", "release"}));
    prepare = STATUS_SUCCESS;
    // A second start prepares again and succeeds.
    EXPECT_NT(STATUS_SUCCESS, Start(device));
    Remove(device);
    // Removing the started device releases once more, giving exactly two of each.
    EXPECT_EQ(seen, (std::vector<std::string>{"prepare", "release", "prepare", "release"}));
}

using DeviceDeathTest = DeviceTest;

TEST_F(DeviceDeathTest, StaticStopRemoveCountsItsCallsAndAnExtraTrueIsAViolation)
{
    WDFDEVICE device;
    ASSERT_NT_SUCCESS(AddProbe({}, &device));
    // Two FALSE calls followed by two TRUE calls leave the count balanced at zero.
    WdfDeviceSetStaticStopRemove(device, FALSE);
    WdfDeviceSetStaticStopRemove(device, FALSE);
    WdfDeviceSetStaticStopRemove(device, TRUE);
    WdfDeviceSetStaticStopRemove(device, TRUE); // balanced so far
    // A third TRUE has no matching FALSE, so the process dies with a WDF violation. The regex
    // expects the violation tag on one line and the message on the next.
    EXPECT_DEATH(WdfDeviceSetStaticStopRemove(device, TRUE),
                 "WDF_VIOLATION.*\n.*WdfDeviceSetStaticStopRemove\\(TRUE\\) without a matching call");
}

} // namespace
} // namespace vorn::test
