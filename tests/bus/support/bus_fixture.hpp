// The bus tests' system: a platform (manual clock, in-memory registry), a
// driver store holding the repository's installation files (the composite
// bus driver and both serial port builds) and, for fixtures that ask for
// it, the tests' own file binding the USB test function driver to the ACM
// function of the built-in phones; a loader on the build's driver images, a
// PnP manager and a host controller. Phones are attached by built-in name or
// from tests/bus/data ("bus-..."). Helpers find the parent and its children
// in the tree, a child's physical device object, and open COM ports through
// the comm library.
//
// Header only: the test program is built from the folder's .cpp files
// outside support/.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ntddser.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "serialcomm/serialcomm.hpp"
#include "support/platform_fixture.hpp"
#include "usbhost/device_model.hpp"
#include "usbhost/functions.hpp"
#include "usbhost/host_controller.hpp"
#include "usbhost/model_loader.hpp"
#include "usbhost/support/fn_client.hpp"
#include "wdm/debug_print.hpp"
#include "wdm/io_manager.hpp"
#include "wdm/object_namespace.hpp"
#include "wdm/registry.hpp"
#include "wdm/status.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/wide.hpp"

namespace vorn::test {

// Generous: a request that never ends makes the test fail rather than hang.
inline constexpr std::chrono::seconds kBusWait{120};

// The default phone's functions as the bus driver numbers its children.
inline constexpr UCHAR kModemMi = 0, kDiagMi = 1, kAcmMi = 2;

// Upper-case copy, for comparing identifiers the way Plug and Play does.
inline std::string Upper(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The end of an overlapped request that must end: its status.
inline NTSTATUS Finish(const io::Overlapped &ov)
{
    NTSTATUS status = ov.Wait(kBusWait);
    if (status == STATUS_TIMEOUT) {
        ADD_FAILURE() << "an overlapped request did not end";
        std::abort(); // the request still owns the caller's buffers
    }
    return status;
}

// One IRP sent straight to a device object and waited for in real time; its
// completion routine hands the IRP back, so the caller reads the outcome.
class DirectIrp {
public:
    explicit DirectIrp(PDEVICE_OBJECT target) : target_(target), irp_(IoAllocateIrp(target->StackSize, FALSE)) {}
    ~DirectIrp()
    {
        if (sent_ && !Wait()) {
            ADD_FAILURE() << "an IRP was still pending at the end of the test";
            std::abort(); // the device still owns it and our buffers
        }
        IoFreeIrp(irp_);
    }
    DirectIrp(const DirectIrp &) = delete;
    DirectIrp &operator=(const DirectIrp &) = delete;

    // An internal code with its two arguments (METHOD_NEITHER).
    NTSTATUS Internal(ULONG code, PVOID argument1 = nullptr, PVOID argument2 = nullptr)
    {
        PIO_STACK_LOCATION sp = Prepare(IRP_MJ_INTERNAL_DEVICE_CONTROL);
        sp->Parameters.DeviceIoControl.IoControlCode = code;
        sp->Parameters.Others.Argument1 = argument1;
        sp->Parameters.Others.Argument2 = argument2;
        return Call();
    }
    NTSTATUS Urb(PURB urb) { return Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }
    // A METHOD_BUFFERED code on `buffer` (input and output share it).
    NTSTATUS Buffered(UCHAR major, ULONG code, void *buffer, ULONG inLength, ULONG outLength)
    {
        PIO_STACK_LOCATION sp = Prepare(major);
        sp->Parameters.DeviceIoControl.IoControlCode = code;
        sp->Parameters.DeviceIoControl.InputBufferLength = inLength;
        sp->Parameters.DeviceIoControl.OutputBufferLength = outLength;
        irp_->AssociatedIrp.SystemBuffer = buffer;
        return Call();
    }

    ULONG_PTR information() const { return irp_->IoStatus.Information; }

private:
    PIO_STACK_LOCATION Prepare(UCHAR major)
    {
        IoReuseIrp(irp_, STATUS_NOT_SUPPORTED);
        irp_->IoStatus.Information = 0;
        irp_->AssociatedIrp.SystemBuffer = nullptr;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp_);
        std::memset(&sp->Parameters, 0, sizeof sp->Parameters);
        sp->MajorFunction = major;
        sp->MinorFunction = 0;
        return sp;
    }
    NTSTATUS Call()
    {
        {
            std::lock_guard g(lock_);
            done_ = false;
        }
        IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
        sent_ = true;
        (void)IoCallDriver(target_, irp_);
        if (!Wait()) {
            ADD_FAILURE() << "a request sent to a device object did not end";
            std::abort();
        }
        return irp_->IoStatus.Status;
    }
    bool Wait()
    {
        std::unique_lock g(lock_);
        bool done = changed_.wait_for(g, kBusWait, [this] { return done_; });
        if (done) sent_ = false;
        return done;
    }
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        auto *self = static_cast<DirectIrp *>(context);
        std::lock_guard g(self->lock_);
        self->done_ = true;
        self->changed_.notify_all();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT target_;
    PIRP irp_;
    bool sent_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false; // lock_
};

class BusSystemTest : public PlatformTest {
protected:
    static std::string BusTestsDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }
    // The repository's installation files, beside the tests folder.
    static std::string RepoInfDir()
    {
        return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "inf")
            .lexically_normal()
            .string();
    }
    static std::string TestInfDir() { return BusTestsDir() + "/inf"; }
    static std::string DataDir()
    {
        const char *env = std::getenv("VORN_TEST_DATA");
        return env != nullptr && *env != 0 ? std::string(env) : BusTestsDir() + "/data";
    }

    // Whether the tests' installation file (the USB test function driver on
    // the ACM function) is in the driver store.
    virtual bool WithTestFunctionDriver() const { return false; }

    void SetUp() override
    {
        PlatformTest::SetUp();
        capture_ = std::make_unique<dbg::ScopedCapture>(TRACE_LEVEL_VERBOSE, 0xFFFFFFFFu, 65536);
        store_ = std::make_unique<pnp::DriverStore>();
        std::string error;
        ASSERT_NT_SUCCESS(store_->AddDirectory(RepoInfDir(), &error)) << error;
        if (WithTestFunctionDriver()) {
            ASSERT_NT_SUCCESS(store_->AddDirectory(TestInfDir(), &error)) << error;
        }
        loader_ = std::make_unique<pnp::DriverLoader>(std::vector<std::string>{VORN_TEST_DRIVER_DIR});
        pnp_ = std::make_unique<pnp::PnpManager>(platform(), *store_, *loader_);
        host_ = std::make_unique<usb::HostController>(*pnp_, *loader_, usb::HostOptions{});
        ASSERT_NT_SUCCESS(host_->status()) << host_->error();
    }

    void TearDown() override
    {
        // A handle whose last request completed on another thread is closed
        // by a system worker; let such closes finish before the phones go.
        platform().workers().Drain();
        if (pnp_) pnp_->WaitIdle();
        host_.reset();
        pnp_.reset();
        loader_.reset();
        store_.reset();
        capture_.reset();
        PlatformTest::TearDown();
    }

    // A phone: "bus-..." from the tests' data, any other name built in.
    static std::shared_ptr<usb::DeviceModel> Load(const std::string &name)
    {
        std::string path = name.rfind("bus-", 0) == 0 ? DataDir() + "/" + name + ".json" : name;
        std::shared_ptr<usb::DeviceModel> model;
        std::string error;
        NTSTATUS status = usb::LoadDeviceModel(path, &model, &error);
        if (!NT_SUCCESS(status)) throw std::runtime_error(path + ": " + error + " (" + StatusText(status) + ")");
        return model;
    }
    // The text of a phone of the tests' data, for variants built from it.
    static std::string PhoneText(const std::string &name)
    {
        std::ifstream in(DataDir() + "/" + name + ".json");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Replaces the one occurrence of `what` in `text`.
    static void Replace(std::string &text, const std::string &what, const std::string &with)
    {
        size_t at = text.find(what);
        ASSERT_NE(at, std::string::npos) << what;
        text.replace(at, what.size(), with);
    }

    ULONG Attach(const std::shared_ptr<usb::DeviceModel> &model)
    {
        ULONG port = 0;
        NTSTATUS status = host_->Attach(model, &port);
        if (!NT_SUCCESS(status)) throw std::runtime_error("attaching a phone failed: " + StatusText(status));
        Settle();
        return port;
    }
    ULONG Attach(const std::string &name) { return Attach(Load(name)); }

    // Deferred work (closes, relations the bus invalidated) has reached
    // Plug and Play and Plug and Play is idle.
    void Settle()
    {
        platform().workers().Drain();
        pnp_->WaitIdle();
    }

    pnp::DeviceInfo Parent(ULONG port)
    {
        std::optional<pnp::DeviceInfo> node = pnp_->Find(host_->InstancePath(port));
        if (!node) throw std::runtime_error("no device on USB port " + std::to_string(port));
        return *node;
    }
    // The children of a device that are in the tree (not removal pending).
    std::vector<pnp::DeviceInfo> ChildrenOf(const std::string &parentPath)
    {
        std::vector<pnp::DeviceInfo> out;
        for (pnp::DeviceInfo &d : pnp_->Devices())
            if (d.parent == parentPath && d.state != pnp::DeviceState::RemovalPending) out.push_back(d);
        return out;
    }
    std::vector<pnp::DeviceInfo> Children(ULONG port) { return ChildrenOf(host_->InstancePath(port)); }
    // The interface numbers of the children, in tree order.
    std::vector<int> ChildInterfaces(ULONG port)
    {
        std::vector<int> out;
        for (const pnp::DeviceInfo &d : Children(port)) out.push_back(MiOf(d));
        return out;
    }
    static int MiOf(const pnp::DeviceInfo &d)
    {
        std::string id = Upper(d.deviceId);
        size_t at = id.rfind("&MI_");
        return at == std::string::npos ? -1 : std::stoi(id.substr(at + 4, 2), nullptr, 16);
    }
    pnp::DeviceInfo Child(ULONG port, UCHAR mi)
    {
        for (pnp::DeviceInfo &d : Children(port))
            if (MiOf(d) == mi) return d;
        throw std::runtime_error("no child for interface " + std::to_string(mi) + "\n" + pnp_->FormatTree());
    }

    // The physical device object of a device that registered a device
    // interface (its function driver did).
    PDEVICE_OBJECT PdoOf(const std::string &instancePath)
    {
        for (const DeviceInterfaceInfo &i : platform().names().Interfaces(nullptr, nullptr, true))
            for (const pnp::InterfaceInfo &p : pnp_->Interfaces(i.classGuid))
                if (p.instancePath == instancePath && ToUtf16(p.symbolicLink) == i.linkName) return i.pdo;
        throw std::runtime_error("no device interface of " + instancePath);
    }

    // Opens a COM port by name, overlapped, as serial applications do.
    static comm::CommHandle OpenPort(const std::string &name)
    {
        comm::CommHandle h;
        EXPECT_NT_SUCCESS(comm::OpenComm(name, true, &h)) << name;
        return h;
    }

    // Writes `text` and reads exactly `expect` bytes back (the port's
    // default time-outs: a read waits for its whole length).
    static std::string Exchange(comm::CommHandle &h, const std::string &text, size_t expect)
    {
        io::Overlapped wrote;
        comm::DWORD n = 0;
        NTSTATUS status = comm::WriteFile(h, text.data(), static_cast<comm::DWORD>(text.size()), &n, &wrote);
        if (status == STATUS_PENDING) status = Finish(wrote);
        EXPECT_NT_SUCCESS(status) << "writing " << text;
        if (!NT_SUCCESS(status)) return ""; // nothing would come back
        std::string got(expect, '\0');
        io::Overlapped read;
        status = comm::ReadFile(h, got.data(), static_cast<comm::DWORD>(expect), &n, &read);
        if (status == STATUS_PENDING) {
            status = Finish(read);
            n = static_cast<comm::DWORD>(read.Information());
        }
        EXPECT_NT_SUCCESS(status) << "reading after " << text;
        got.resize(n);
        return got;
    }
    // The modem port's answer to an AT command (it echoes the command).
    static std::string Ask(comm::CommHandle &h, const std::string &command, const std::string &answer)
    {
        return Exchange(h, command + "\r", command.size() + 1 + answer.size());
    }

    // The trace lines of the drivers (prefix and line feed stripped).
    std::vector<std::string> Traces() const
    {
        std::vector<std::string> out;
        for (std::string l : capture_->Lines()) {
            if (l.rfind("   ", 0) == 0) l = l.substr(3);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            out.push_back(l);
        }
        return out;
    }
    size_t CountTrace(const std::string &line) const
    {
        std::vector<std::string> lines = Traces();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    std::unique_ptr<dbg::ScopedCapture> capture_;
    std::unique_ptr<pnp::DriverStore> store_;
    std::unique_ptr<pnp::DriverLoader> loader_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<usb::HostController> host_;
};

// The same system with the USB test function driver on the ACM child.
class BusFunctionTest : public BusSystemTest {
protected:
    bool WithTestFunctionDriver() const override { return true; }

    // The test function driver's device on the child `instancePath`, opened
    // overlapped.
    io::Handle OpenFn(const std::string &instancePath)
    {
        for (const pnp::InterfaceInfo &i : pnp_->Interfaces(GUID_VORN_USBFN_INTERFACE)) {
            if (i.instancePath != instancePath || !i.enabled) continue;
            io::Handle h;
            io::OpenParams params;
            params.overlapped = true;
            EXPECT_NT_SUCCESS(io::Open(i.symbolicLink, params, &h)) << i.symbolicLink;
            return h;
        }
        throw std::runtime_error("no test function device on " + instancePath + "\n" + pnp_->FormatTree());
    }
    static NTSTATUS Call(io::Handle &h, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength)
    {
        io::Overlapped ov;
        NTSTATUS s = h.DeviceIoControl(code, in, inLength, out, outLength, nullptr, &ov);
        return s == STATUS_PENDING ? Finish(ov) : s;
    }
    // Records the driver fills (large ones live on the heap).
    template <class T> static std::unique_ptr<T> Query(io::Handle &h, ULONG code)
    {
        auto out = std::make_unique<T>();
        std::memset(out.get(), 0, sizeof(T));
        EXPECT_NT_SUCCESS(Call(h, code, nullptr, 0, out.get(), sizeof(T)));
        return out;
    }
    static FnTransfer Read(io::Handle &h, ULONG iface, ULONG pipe, ULONG length)
    {
        return FnPending(h, true, iface, pipe, length, 0).Wait();
    }
    static FnTransfer Write(io::Handle &h, ULONG iface, ULONG pipe, const std::vector<UCHAR> &bytes)
    {
        return FnPending(h, false, iface, pipe, static_cast<ULONG>(bytes.size()), 0, bytes).Wait();
    }
};

} // namespace vorn::test
