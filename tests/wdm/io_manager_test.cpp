// The I/O manager seen from an application: names, security, exclusivity,
// buffers, overlapped requests, cancellation and close.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "support/wdm_test_driver.hpp"
#include "support/platform_fixture.hpp"
#include "support/unicode_strings.hpp"
#include "wdm/io_manager.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"

namespace vorn::test {
namespace {

using io::Handle;
using io::OpenParams;
using io::Overlapped;
using security::Identity;

constexpr ULONG kIoctlEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

void Link(const char16_t *link, const char16_t *target)
{
    UNICODE_STRING l = Str(link), t = Str(target);
    ASSERT_NT_SUCCESS(IoCreateSymbolicLink(&l, &t));
}

OpenParams Overlapping(Identity who = Identity::User)
{
    OpenParams p;
    p.overlapped = true;
    p.caller = who;
    return p;
}

// Keeps reads pending with a cancel routine, like a serial port with no data.
struct PendingReads {
    static PendingReads *self;
    std::mutex mutex;
    std::list<PIRP> irps;
    std::atomic<int> closes{0};
    std::atomic<int> cleanups{0};

    PendingReads() { self = this; }
    ~PendingReads() { self = nullptr; }

    static VOID Cancel(PDEVICE_OBJECT, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        {
            std::lock_guard g(self->mutex);
            self->irps.remove(irp);
        }
        TestDriver::Complete(irp, STATUS_CANCELLED);
    }

    NTSTATUS Read(PDEVICE_OBJECT, PIRP irp)
    {
        std::lock_guard g(mutex);
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, Cancel);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            IoGetCurrentIrpStackLocation(irp)->Control &= ~SL_PENDING_RETURNED;
            irp->IoStatus.Status = STATUS_CANCELLED;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_CANCELLED;
        }
        irps.push_back(irp);
        return STATUS_PENDING;
    }

    // Completes the oldest held read with `data`, if its cancel routine has not run.
    bool CompleteOne(const char *data)
    {
        PIRP irp = nullptr;
        {
            std::lock_guard g(mutex);
            for (auto it = irps.begin(); it != irps.end(); ++it) {
                if (IoSetCancelRoutine(*it, nullptr) != nullptr) {
                    irp = *it;
                    irps.erase(it);
                    break;
                }
            }
        }
        if (irp == nullptr) return false;
        ULONG n = static_cast<ULONG>(std::strlen(data));
        std::memcpy(irp->AssociatedIrp.SystemBuffer, data, n);
        TestDriver::Complete(irp, STATUS_SUCCESS, n);
        return true;
    }

    // Cleanup: cancel what this file object still has pending.
    NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP irp)
    {
        cleanups++;
        PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
        std::list<PIRP> mine;
        {
            std::lock_guard g(mutex);
            for (auto it = irps.begin(); it != irps.end();) {
                if (IoGetCurrentIrpStackLocation(*it)->FileObject == fo && IoSetCancelRoutine(*it, nullptr)) {
                    mine.push_back(*it);
                    it = irps.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (PIRP p : mine) TestDriver::Complete(p, STATUS_CANCELLED);
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    }
};
PendingReads *PendingReads::self = nullptr;

class IoManagerTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        driver_ = std::make_unique<TestDriver>();
    }
    void TearDown() override
    {
        driver_.reset();
        PlatformTest::TearDown();
    }

    PDEVICE_OBJECT Port(TestDeviceOptions options = {})
    {
        if (options.name.empty()) options.name = u"\\Device\\VornTest0";
        PDEVICE_OBJECT d = driver_->CreateDevice(options);
        Link(u"\\DosDevices\\COM5", options.name.c_str());
        return d;
    }
    void HoldReads(PDEVICE_OBJECT d)
    {
        TestExt(d)->handlers[IRP_MJ_READ] = [this](PDEVICE_OBJECT dev, PIRP irp) { return reads_.Read(dev, irp); };
        TestExt(d)->handlers[IRP_MJ_CLEANUP] = [this](PDEVICE_OBJECT dev, PIRP irp) {
            return reads_.Cleanup(dev, irp);
        };
        TestExt(d)->handlers[IRP_MJ_CLOSE] = [this](PDEVICE_OBJECT, PIRP irp) {
            reads_.closes++;
            return TestDriver::Complete(irp, STATUS_SUCCESS);
        };
    }

    std::unique_ptr<TestDriver> driver_;
    PendingReads reads_;
};

TEST_F(IoManagerTest, DeviceControlRoundTripsThroughTheStackByName)
{
    PDEVICE_OBJECT port = Port();
    PDEVICE_OBJECT filter = driver_->CreateDevice({.attachTo = port, .tag = u"filter"});
    std::vector<std::string> seen;
    TestExt(filter)->handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT d, PIRP irp) {
        seen.push_back("filter create");
        return TestDriver::PassDown(d, irp);
    };
    TestExt(filter)->handlers[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT d, PIRP irp) {
        seen.push_back("filter ioctl");
        return TestDriver::PassDown(d, irp);
    };
    TestExt(port)->handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        seen.push_back("port create");
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    };
    TestExt(port)->handlers[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        auto *sp = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, kIoctlEcho);
        EXPECT_EQ(sp->Parameters.DeviceIoControl.InputBufferLength, 4u);
        EXPECT_EQ(sp->Parameters.DeviceIoControl.OutputBufferLength, 8u);
        auto *buf = static_cast<ULONG *>(irp->AssociatedIrp.SystemBuffer);
        buf[1] = buf[0] * 2;
        seen.push_back("port ioctl");
        return TestDriver::Complete(irp, STATUS_SUCCESS, 8);
    };

    Handle h;
    ASSERT_NT_SUCCESS(io::Open("\\\\.\\COM5", {}, &h));
    ULONG in = 21, out[2] = {0, 0};
    ULONG_PTR returned = 0;
    EXPECT_NT_SUCCESS(h.DeviceIoControl(kIoctlEcho, &in, sizeof in, out, sizeof out, &returned));
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(out[0], 21u);
    EXPECT_EQ(out[1], 42u);
    EXPECT_EQ(seen, (std::vector<std::string>{"filter create", "port create", "filter ioctl", "port ioctl"}));
    EXPECT_NT_SUCCESS(h.Close());
    EXPECT_NT(STATUS_INVALID_HANDLE, h.DeviceIoControl(kIoctlEcho, &in, sizeof in, out, sizeof out));
}

TEST_F(IoManagerTest, BufferedControlCopiesBackAtMostTheOutputLength)
{
    PDEVICE_OBJECT port = Port();
    ULONG_PTR information = 0;
    TestExt(port)->handlers[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
        if (out) std::memset(irp->AssociatedIrp.SystemBuffer, 0xAB, out); // no system buffer without one
        return TestDriver::Complete(irp, STATUS_SUCCESS, information);
    };
    Handle h;
    ASSERT_NT_SUCCESS(io::Open("COM5", {}, &h));

    struct Case {
        ULONG outLength;
        ULONG_PTR information;
        size_t bytesWritten;
    } cases[] = {{16, 3, 3}, {16, 16, 16}, {0, 4, 0}, {4, 0, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "out " << c.outLength << " info " << c.information);
        information = c.information;
        UCHAR out[16];
        std::memset(out, 0x11, sizeof out);
        ULONG_PTR returned = 99;
        EXPECT_NT_SUCCESS(h.DeviceIoControl(kIoctlEcho, nullptr, 0, c.outLength ? out : nullptr, c.outLength,
                                            &returned));
        EXPECT_EQ(returned, c.information);
        for (size_t i = 0; i < sizeof out; ++i) EXPECT_EQ(out[i], i < c.bytesWritten ? 0xAB : 0x11) << i;
    }
}

TEST_F(IoManagerTest, ReadsAndWritesUseTheDevicesBufferMethod)
{
    for (ULONG flags : {ULONG(DO_BUFFERED_IO), ULONG(DO_DIRECT_IO), ULONG(0)}) {
        SCOPED_TRACE(flags);
        TestDriver driver(u"VornRw");
        PDEVICE_OBJECT d = driver.CreateDevice({.name = u"\\Device\\VornRw", .flags = flags});
        std::string written;
        auto buffer = [flags](PIRP irp) -> char * {
            if (flags == DO_BUFFERED_IO) return static_cast<char *>(irp->AssociatedIrp.SystemBuffer);
            if (flags == DO_DIRECT_IO) return static_cast<char *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0));
            return static_cast<char *>(irp->UserBuffer);
        };
        TestExt(d)->handlers[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT, PIRP irp) {
            ULONG n = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
            written.assign(buffer(irp), n);
            return TestDriver::Complete(irp, STATUS_SUCCESS, n);
        };
        TestExt(d)->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
            std::memcpy(buffer(irp), "pong", 4);
            return TestDriver::Complete(irp, STATUS_SUCCESS, 4);
        };
        Handle h;
        ASSERT_NT_SUCCESS(io::Open("\\Device\\VornRw", {}, &h));
        ULONG_PTR n = 0;
        EXPECT_NT_SUCCESS(h.Write("ping", 4, &n));
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(written, "ping");
        char in[8] = {};
        EXPECT_NT_SUCCESS(h.Read(in, sizeof in, &n));
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(std::string(in, 4), "pong");
    }
}

TEST_F(IoManagerTest, PendingReadIsCancelledByItsApplication)
{
    HoldReads(Port());
    Handle h;
    ASSERT_NT_SUCCESS(io::Open("COM5", Overlapping(), &h));
    char buf[8];
    Overlapped first, second;
    EXPECT_NT(STATUS_PENDING, h.Read(buf, sizeof buf, nullptr, &first));
    EXPECT_NT(STATUS_PENDING, h.Read(buf, sizeof buf, nullptr, &second));
    EXPECT_NT_SUCCESS(h.CancelIoEx(&first));
    EXPECT_NT(STATUS_CANCELLED, first.Wait());
    EXPECT_EQ(first.Information(), 0u);
    EXPECT_FALSE(second.Done());
    ASSERT_TRUE(reads_.CompleteOne("abc"));
    EXPECT_NT_SUCCESS(second.Wait());
    EXPECT_EQ(second.Information(), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_NT(STATUS_NOT_FOUND, h.CancelIoEx());
}

TEST_F(IoManagerTest, CancelIoCancelsOnlyTheCallingThreadsRequests)
{
    HoldReads(Port());
    Handle h;
    ASSERT_NT_SUCCESS(io::Open("COM5", Overlapping(), &h));
    char a[4], b[4];
    Overlapped mine, theirs;
    std::thread([&] { EXPECT_NT(STATUS_PENDING, h.Read(b, sizeof b, nullptr, &theirs)); }).join();
    EXPECT_NT(STATUS_PENDING, h.Read(a, sizeof a, nullptr, &mine));
    EXPECT_NT_SUCCESS(h.CancelIo());
    EXPECT_NT(STATUS_CANCELLED, mine.Wait());
    EXPECT_FALSE(theirs.Done());
    EXPECT_NT_SUCCESS(h.CancelIoEx());
    EXPECT_NT(STATUS_CANCELLED, theirs.Wait());
}

TEST_F(IoManagerTest, ClosingAHandleCancelsItsPendingReadThroughCleanupThenCloses)
{
    HoldReads(Port());
    Handle h;
    ASSERT_NT_SUCCESS(io::Open("COM5", Overlapping(), &h));
    char buf[4];
    Overlapped ov;
    EXPECT_NT(STATUS_PENDING, h.Read(buf, sizeof buf, nullptr, &ov));
    EXPECT_NT_SUCCESS(h.Close());
    EXPECT_NT(STATUS_CANCELLED, ov.Wait());
    EXPECT_EQ(reads_.cleanups.load(), 1);
    EXPECT_EQ(reads_.closes.load(), 1);
    EXPECT_NT(STATUS_INVALID_HANDLE, h.Close());
}

TEST_F(IoManagerTest, CloseRequestWaitsForTheLastPendingRequest)
{
    PDEVICE_OBJECT port = Port();
    HoldReads(port);
    // This driver's cleanup leaves reads alone: the close must wait for them.
    TestExt(port)->handlers[IRP_MJ_CLEANUP] = [](PDEVICE_OBJECT, PIRP irp) {
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    };
    Handle h;
    ASSERT_NT_SUCCESS(io::Open("COM5", Overlapping(), &h));
    char buf[4];
    Overlapped ov;
    EXPECT_NT(STATUS_PENDING, h.Read(buf, sizeof buf, nullptr, &ov));
    EXPECT_NT_SUCCESS(h.Close());
    EXPECT_EQ(reads_.closes.load(), 0);
    ASSERT_TRUE(reads_.CompleteOne("xy"));
    EXPECT_NT_SUCCESS(ov.Wait());
    platform().workers().Drain();
    EXPECT_EQ(reads_.closes.load(), 1);
}

TEST_F(IoManagerTest, SecurityDescriptorDecidesWhoMayOpen)
{
    const char16_t *serialPort = u"D:P(A;;GA;;;SY)(A;;GRGW;;;BA)(A;;GRGW;;;WD)";
    const char16_t *noUsers = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    struct Case {
        const char16_t *sddl;
        Identity who;
        ACCESS_MASK access;
        NTSTATUS expected;
    } cases[] = {
        {serialPort, Identity::System, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {serialPort, Identity::System, GENERIC_ALL, STATUS_SUCCESS},
        {serialPort, Identity::Administrator, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {serialPort, Identity::User, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {serialPort, Identity::User, GENERIC_ALL, STATUS_ACCESS_DENIED},
        {noUsers, Identity::System, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {noUsers, Identity::Administrator, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {noUsers, Identity::User, GENERIC_READ | GENERIC_WRITE, STATUS_ACCESS_DENIED},
        {noUsers, Identity::User, GENERIC_READ, STATUS_ACCESS_DENIED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << security::IdentityName(c.who) << " " << std::hex << c.access);
        TestDriver driver(u"VornSec");
        driver.CreateDevice({.name = u"\\Device\\VornSec", .sddl = c.sddl});
        OpenParams p;
        p.caller = c.who;
        p.desiredAccess = c.access;
        Handle h;
        EXPECT_NT(c.expected, io::Open("\\Device\\VornSec", p, &h));
        EXPECT_EQ(h.valid(), c.expected == STATUS_SUCCESS);
    }
}

TEST_F(IoManagerTest, ExclusiveDeviceRefusesASecondOpenWithoutDisturbingTheFirst)
{
    PDEVICE_OBJECT port = Port({.exclusive = true});
    TestExt(port)->handlers[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    };
    Handle first, second;
    ASSERT_NT_SUCCESS(io::Open("COM5", {}, &first));
    EXPECT_NT(STATUS_ACCESS_DENIED, io::Open("COM5", {}, &second));
    EXPECT_NT(STATUS_ACCESS_DENIED, io::Open("\\Device\\VornTest0", {}, &second));
    EXPECT_NT_SUCCESS(first.DeviceIoControl(kIoctlEcho, nullptr, 0, nullptr, 0));
    EXPECT_NT_SUCCESS(first.Close());
    EXPECT_NT_SUCCESS(io::Open("COM5", {}, &second));
}

TEST_F(IoManagerTest, FailedCreateLeavesNoFileBehind)
{
    PDEVICE_OBJECT port = Port({.exclusive = true});
    std::atomic<int> cleanups{0}, closes{0};
    NTSTATUS createStatus = STATUS_DEVICE_NOT_READY;
    TestExt(port)->handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        return TestDriver::Complete(irp, createStatus);
    };
    TestExt(port)->handlers[IRP_MJ_CLEANUP] = [&](PDEVICE_OBJECT, PIRP irp) {
        cleanups++;
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    };
    TestExt(port)->handlers[IRP_MJ_CLOSE] = [&](PDEVICE_OBJECT, PIRP irp) {
        closes++;
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    };
    Handle h;
    EXPECT_NT(STATUS_DEVICE_NOT_READY, io::Open("COM5", {}, &h));
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(cleanups + closes, 0);
    createStatus = STATUS_SUCCESS;
    ASSERT_NT_SUCCESS(io::Open("COM5", {}, &h)); // the failed open did not count as open
    h.Close();
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_EQ(closes.load(), 1);
}

TEST_F(IoManagerTest, OpenNamesThatDoNotResolve)
{
    Port();
    Handle h;
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, io::Open("COM6", {}, &h));
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, io::Open("\\Device\\Nothing", {}, &h));
    EXPECT_NT_SUCCESS(io::Open("\\\\.\\com5", {}, &h)); // names are case-insensitive
}

TEST_F(IoManagerTest, FileRequestsCarryTheirParameters)
{
    PDEVICE_OBJECT port = Port();
    TestExt(port)->handlers[IRP_MJ_QUERY_INFORMATION] = [](PDEVICE_OBJECT, PIRP irp) {
        auto *sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->Parameters.QueryFile.FileInformationClass != FilePositionInformation)
            return TestDriver::Complete(irp, STATUS_INVALID_PARAMETER);
        if (sp->Parameters.QueryFile.Length < sizeof(FILE_POSITION_INFORMATION))
            return TestDriver::Complete(irp, STATUS_BUFFER_TOO_SMALL);
        static_cast<PFILE_POSITION_INFORMATION>(irp->AssociatedIrp.SystemBuffer)->CurrentByteOffset.QuadPart = 7;
        return TestDriver::Complete(irp, STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
    };
    TestExt(port)->handlers[IRP_MJ_SET_INFORMATION] = [](PDEVICE_OBJECT, PIRP irp) {
        auto *sp = IoGetCurrentIrpStackLocation(irp);
        bool ok = sp->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation &&
                  static_cast<PFILE_END_OF_FILE_INFORMATION>(irp->AssociatedIrp.SystemBuffer)->EndOfFile.QuadPart ==
                      5;
        return TestDriver::Complete(irp, ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    };
    std::atomic<int> flushes{0};
    TestExt(port)->handlers[IRP_MJ_FLUSH_BUFFERS] = [&](PDEVICE_OBJECT, PIRP irp) {
        flushes++;
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    };
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped);
        Handle h;
        OpenParams p;
        p.overlapped = overlapped;
        ASSERT_NT_SUCCESS(io::Open("COM5", p, &h));
        FILE_POSITION_INFORMATION pos{};
        ULONG_PTR n = 0;
        EXPECT_NT_SUCCESS(h.QueryInformation(FilePositionInformation, &pos, sizeof pos, &n));
        EXPECT_EQ(n, sizeof pos);
        EXPECT_EQ(pos.CurrentByteOffset.QuadPart, 7);
        EXPECT_NT(STATUS_BUFFER_TOO_SMALL, h.QueryInformation(FilePositionInformation, &pos, 7, &n));
        EXPECT_NT(STATUS_INVALID_PARAMETER, h.QueryInformation(FileBasicInformation, &pos, sizeof pos, &n));
        FILE_END_OF_FILE_INFORMATION eof{};
        eof.EndOfFile.QuadPart = 5;
        EXPECT_NT_SUCCESS(h.SetInformation(FileEndOfFileInformation, &eof, sizeof eof));
        Overlapped ov;
        NTSTATUS flush = h.Flush(overlapped ? &ov : nullptr);
        EXPECT_NT_SUCCESS(flush);
    }
    EXPECT_EQ(flushes.load(), 2);
}

TEST_F(IoManagerTest, DeletedDeviceKeepsServingOpenHandlesAndRefusesNewOpens)
{
    auto driver = std::make_unique<TestDriver>(u"VornGone");
    PDEVICE_OBJECT d = driver->CreateDevice({.name = u"\\Device\\VornGone"});
    TestExt(d)->handlers[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        return TestDriver::Complete(irp, STATUS_NO_SUCH_DEVICE);
    };
    Handle h, again;
    ASSERT_NT_SUCCESS(io::Open("\\Device\\VornGone", {}, &h));
    // The device object stays alive while the handle is open, although its
    // name is gone at once.
    [[maybe_unused]] auto handlers = std::move(TestExt(d)->handlers); // kept alive past the deletion
    driver->DeleteDevice(d);
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, io::Open("\\Device\\VornGone", {}, &again));
    EXPECT_NT_SUCCESS(h.Close());
    driver.reset();
}

TEST_F(IoManagerTest, ARequestWithoutPoolForItsBufferFailsAtOnceWithoutReachingTheDriver)
{
    PDEVICE_OBJECT port = Port();
    std::atomic<int> dispatched{0};
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL}) {
        TestExt(port)->handlers[major] = [&](PDEVICE_OBJECT, PIRP irp) {
            dispatched++;
            return TestDriver::Complete(irp, STATUS_SUCCESS);
        };
    }
    struct Case {
        const char *name;
        std::function<NTSTATUS(Handle &, Overlapped *)> call;
    } cases[] = {
        {"read", [](Handle &h, Overlapped *ov) { char b[8]; return h.Read(b, sizeof b, nullptr, ov); }},
        {"write", [](Handle &h, Overlapped *ov) { return h.Write("abc", 3, nullptr, ov); }},
        {"ioctl", [](Handle &h, Overlapped *ov) {
             ULONG v = 1;
             return h.DeviceIoControl(kIoctlEcho, &v, sizeof v, &v, sizeof v, nullptr, ov);
         }},
    };
    for (bool overlapped : {false, true}) {
        Handle h;
        ASSERT_NT_SUCCESS(io::Open("COM5", overlapped ? Overlapping() : OpenParams{}, &h));
        for (auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (overlapped ? " overlapped" : ""));
            Overlapped ov;
            dispatched = 0;
            verifier::ClearFaultPlans();
            verifier::AddFaultPlan({"ExAllocatePoolWithTag", verifier::FaultMode::NthCall, 1});
            EXPECT_NT(STATUS_INSUFFICIENT_RESOURCES, c.call(h, overlapped ? &ov : nullptr));
            verifier::ClearFaultPlans();
            EXPECT_EQ(dispatched.load(), 0);
            EXPECT_FALSE(ov.Done()); // a call that failed at once leaves its Overlapped alone
            // The handle is unharmed: the same call now goes through.
            NTSTATUS status = c.call(h, overlapped ? &ov : nullptr);
            EXPECT_NT_SUCCESS(overlapped ? ov.Wait() : status);
            EXPECT_EQ(dispatched.load(), 1);
        }
    }
}

// Requests a kernel-mode sender builds: the device control and synchronous
// forms are waited for on the sender's event; an asynchronous one is taken
// back by the sender's completion routine and freed with IoFreeIrp.
TEST_F(IoManagerTest, KernelBuiltRequestsCarryTheirBuffersBothWays)
{
    static constexpr ULONG kInternal = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
    PDEVICE_OBJECT port = Port();
    bool pendRead = false;
    TestExt(port)->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        auto *sp = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sp->Parameters.DeviceIoControl.IoControlCode, kInternal);
        auto *buf = static_cast<ULONG *>(irp->AssociatedIrp.SystemBuffer);
        buf[1] = buf[0] + 1;
        return TestDriver::Complete(irp, STATUS_SUCCESS, 2 * sizeof(ULONG));
    };
    TestExt(port)->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
        std::memcpy(irp->AssociatedIrp.SystemBuffer, "data", 4);
        if (!pendRead) return TestDriver::Complete(irp, STATUS_SUCCESS, 4);
        IoMarkIrpPending(irp);
        QueueSystemWork([irp] { TestDriver::Complete(irp, STATUS_SUCCESS, 4); });
        return STATUS_PENDING;
    };

    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    auto callAndWait = [&](PIRP irp) {
        NTSTATUS status = IoCallDriver(port, irp);
        if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    };

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ULONG control[2] = {41, 0};
    PIRP irp = IoBuildDeviceIoControlRequest(kInternal, port, control, sizeof(ULONG), control, sizeof control, TRUE,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    callAndWait(irp);
    EXPECT_NT_SUCCESS(iosb.Status);
    EXPECT_EQ(iosb.Information, 2 * sizeof(ULONG));
    EXPECT_EQ(control[1], 42u);

    for (bool pend : {false, true}) {
        SCOPED_TRACE(pend ? "pending" : "at once");
        pendRead = pend;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        char in[8] = {};
        irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, port, in, sizeof in, nullptr, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        callAndWait(irp);
        EXPECT_NT_SUCCESS(iosb.Status);
        EXPECT_EQ(iosb.Information, 4u);
        EXPECT_EQ(std::string(in, 4), "data");
    }

    struct Taken {
        KEVENT done;
        NTSTATUS status = STATUS_PENDING;
        ULONG_PTR information = 0;
    } taken;
    KeInitializeEvent(&taken.done, NotificationEvent, FALSE);
    char in[8] = {};
    irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, port, in, sizeof in, nullptr, nullptr);
    ASSERT_NE(irp, nullptr);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP irp, PVOID context) -> NTSTATUS {
            auto *t = static_cast<Taken *>(context);
            t->status = irp->IoStatus.Status;
            t->information = irp->IoStatus.Information;
            IoFreeIrp(irp);
            KeSetEvent(&t->done, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &taken, TRUE, TRUE, TRUE);
    IoCallDriver(port, irp);
    KeWaitForSingleObject(&taken.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_NT_SUCCESS(taken.status);
    EXPECT_EQ(taken.information, 4u);
    EXPECT_EQ(std::string(in, 4), "data"); // read data is not lost when the sender frees the IRP
}

TEST_F(IoManagerTest, KernelBuildersReturnNullWhenThePoolHasNoBuffer)
{
    PDEVICE_OBJECT port = Port();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    char buffer[8] = {};
    verifier::ClearFaultPlans();
    verifier::AddFaultPlan({"ExAllocatePoolWithTag", verifier::FaultMode::EveryNth, 1});
    EXPECT_EQ(IoBuildDeviceIoControlRequest(kIoctlEcho, port, buffer, 4, buffer, 8, FALSE, &event, &iosb), nullptr);
    EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, port, buffer, 8, nullptr, &event, &iosb), nullptr);
    EXPECT_EQ(IoBuildAsynchronousFsdRequest(IRP_MJ_READ, port, buffer, 8, nullptr, &iosb), nullptr);
    verifier::ClearFaultPlans();
}

// One thread keeps calling while another closes the handle: every call
// either ran or saw the closed handle; nothing touches a released file.
TEST_F(IoManagerTest, ClosingAHandleWhileAnotherThreadUsesItIsSafe)
{
    PDEVICE_OBJECT port = Port();
    TestExt(port)->handlers[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    };
    for (bool overlapped : {false, true}) {
        for (int round = 0; round < 20; ++round) {
            Handle h;
            ASSERT_NT_SUCCESS(io::Open("COM5", overlapped ? Overlapping() : OpenParams{}, &h));
            std::atomic<bool> started{false};
            std::atomic<int> unexpected{0};
            std::thread user([&] {
                for (int i = 0; i < 200; ++i) {
                    Overlapped ov;
                    NTSTATUS status = h.DeviceIoControl(kIoctlEcho, nullptr, 0, nullptr, 0, nullptr,
                                                        overlapped ? &ov : nullptr);
                    started = true;
                    if (status == STATUS_PENDING) status = ov.Wait();
                    if (status != STATUS_SUCCESS && status != STATUS_INVALID_HANDLE) unexpected++;
                    if (status == STATUS_INVALID_HANDLE) break;
                }
            });
            while (!started) std::this_thread::yield();
            EXPECT_NT_SUCCESS(h.Close());
            user.join();
            EXPECT_EQ(unexpected.load(), 0);
            EXPECT_NT(STATUS_INVALID_HANDLE, h.Close());
        }
    }
}

} // namespace
} // namespace vorn::test
