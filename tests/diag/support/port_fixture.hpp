// The port fixture: a platform (manual clock, in-memory registry, verifier
// on), a driver store with the port tests' installation file, the PnP
// manager and a host controller with one single-function test phone, bound
// to one build of the serial port driver; the port opened through the I/O
// manager by its device name. Every test runs against both builds.
//
// Header only: the test program is built from the folder's .cpp files
// outside support/.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ntddser.h>
#include <wdf.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "support/platform_fixture.hpp"
#include "usbhost/functions.hpp"
#include "usbhost/host_controller.hpp"
#include "usbhost/model_loader.hpp"
#include "wdm/debug_print.hpp"
#include "wdm/io_manager.hpp"
#include "wdm/status.hpp"
#include "wdm/system_worker.hpp"

namespace vorn::test {

// Generous: a request that never ends makes the test fail rather than hang.
inline constexpr std::chrono::seconds kRequestWait{120};

struct PortBuild {
    const char *name;   // for test names
    const char *phone;  // tests/diag/data/<phone>.json
    const char *device; // the port's NT device name (first instance)
    const char *service;
};

inline const PortBuild kHspt{"Hspt", "diag-hspt-phone", "\\Device\\VORNhspt0", "VORNhspt"};
inline const PortBuild kDiag{"Diag", "diag-diag-phone", "\\Device\\VORNdiag0", "VORNdiag"};
// The high-speed port build on an echoing function.
inline const PortBuild kHsptEcho{"HsptEcho", "diag-hspt-echo-phone", "\\Device\\VORNhspt0", "VORNhspt"};

inline std::string BuildName(const ::testing::TestParamInfo<PortBuild> &info) { return info.param.name; }

// One control request's outcome.
struct Reply {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// One overlapped request in flight on a handle, with its own buffers; the
// object stays put (no copy, no move) while the request may write to them.
class PendingRequest {
public:
    // A device-control request: `in` goes down, `outLength` bytes come back
    // (0xA5 until the driver writes them).
    PendingRequest(io::Handle &h, ULONG code, std::vector<UCHAR> in = {}, ULONG outLength = 4)
        : in_(std::move(in)), out_(outLength, 0xA5)
    {
        (void)h.DeviceIoControl(code, in_.empty() ? nullptr : in_.data(), ULONG(in_.size()),
                                out_.empty() ? nullptr : out_.data(), outLength, nullptr, &ov_);
    }
    PendingRequest(const PendingRequest &) = delete;
    PendingRequest &operator=(const PendingRequest &) = delete;

    static std::unique_ptr<PendingRequest> Read(io::Handle &h, ULONG length)
    {
        std::unique_ptr<PendingRequest> p(new PendingRequest(length));
        (void)h.Read(p->out_.data(), length, nullptr, &p->ov_);
        return p;
    }

    bool Done() const { return ov_.Done(); }
    Reply Wait()
    {
        Reply r;
        r.status = ov_.Wait(kRequestWait);
        if (r.status == STATUS_TIMEOUT) {
            ADD_FAILURE() << "a request did not end";
            std::abort(); // the request still owns the buffers
        }
        r.information = ov_.Information();
        return r;
    }
    const std::vector<UCHAR> &out() const { return out_; }
    // The first four bytes of the output, little-endian.
    ULONG Value() const { return ULONG(out_[0]) | ULONG(out_[1]) << 8 | ULONG(out_[2]) << 16 | ULONG(out_[3]) << 24; }
    io::Overlapped &overlapped() { return ov_; }

private:
    explicit PendingRequest(ULONG outLength) : out_(outLength, 0xA5) {}

    std::vector<UCHAR> in_;
    std::vector<UCHAR> out_;
    io::Overlapped ov_;
};

// The fixture without its choice of build (below: PortTest for both images,
// FocusedPortTest for the statically linked high-speed port build).
class PortFixture : public PlatformTest {
protected:
    virtual const PortBuild &Build() const = 0;
    // Called with the loader made, before the phone arrives.
    virtual void BeforeAttach() {}
    // The host controller the phone is attached to.
    virtual usb::HostOptions HostOptions() const { return {}; }

    static std::string TestsDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }

    void SetUp() override
    {
        PlatformTest::SetUp();
        capture_ = std::make_unique<dbg::ScopedCapture>(TRACE_LEVEL_VERBOSE);
        store_ = std::make_unique<pnp::DriverStore>();
        std::string error;
        ASSERT_NT_SUCCESS(store_->AddDirectory(TestsDir() + "/inf", &error)) << error;
        loader_ = std::make_unique<pnp::DriverLoader>(std::vector<std::string>{VORN_TEST_DRIVER_DIR});
        pnp_ = std::make_unique<pnp::PnpManager>(platform(), *store_, *loader_);
        host_ = std::make_unique<usb::HostController>(*pnp_, *loader_, HostOptions());
        ASSERT_NT_SUCCESS(host_->status()) << host_->error();
        BeforeAttach();
        ASSERT_NO_FATAL_FAILURE(AttachPhone());
    }

    void TearDown() override
    {
        port_.Close();
        // A handle whose last request completed on another thread is closed
        // by a system worker; let every such close finish before the phones
        // and the PnP manager go (the manager removes what is left by force).
        platform().workers().Drain();
        pnp_->WaitIdle();
        host_.reset();
        pnp_.reset();
        loader_.reset();
        capture_.reset();
        store_.reset();
        PlatformTest::TearDown();
    }

    void AttachPhone()
    {
        std::shared_ptr<usb::DeviceModel> model;
        std::string error;
        std::string path = TestsDir() + "/data/" + Build().phone + ".json";
        ASSERT_NT_SUCCESS(usb::LoadDeviceModel(path, &model, &error)) << path << ": " << error;
        model_ = model;
        ASSERT_NT_SUCCESS(host_->Attach(model, &usbPort_));
        pnp_->WaitIdle();
        std::optional<pnp::DeviceInfo> node = pnp_->Find(host_->InstancePath(usbPort_));
        ASSERT_TRUE(node.has_value());
        ASSERT_EQ(node->service, Build().service);
        ASSERT_EQ(node->state, pnp::DeviceState::Started) << pnp_->FormatTree();
    }

    // Opens the port on port_ (overlapped, as serial applications do).
    NTSTATUS Open(io::Handle *handle)
    {
        io::OpenParams params;
        params.overlapped = true;
        return io::Open(std::string_view(Build().device), params, handle);
    }
    void OpenPort() { ASSERT_NT_SUCCESS(Open(&port_)); }

    // A device-control request on `h`, waited for.
    static Reply Control(io::Handle &h, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength)
    {
        io::Overlapped ov;
        (void)h.DeviceIoControl(code, in, inLength, out, outLength, nullptr, &ov);
        Reply r;
        r.status = ov.Wait(kRequestWait);
        if (r.status == STATUS_TIMEOUT) {
            ADD_FAILURE() << "a control request did not end";
            std::abort(); // the pending request still owns the buffers
        }
        r.information = ov.Information();
        return r;
    }
    Reply Control(ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength)
    {
        return Control(port_, code, in, inLength, out, outLength);
    }
    template <class T> Reply Set(ULONG code, const T &value) { return Control(code, &value, sizeof value, nullptr, 0); }
    template <class T> T Get(ULONG code)
    {
        T value{};
        Reply r = Control(code, nullptr, 0, &value, sizeof value);
        EXPECT_NT_SUCCESS(r.status) << std::hex << code;
        return value;
    }

    // An internal serial request from a kernel-mode client, sent to the top
    // of the port's stack with the port's file object.
    Reply Internal(ULONG code, void *in, ULONG inLength, void *out, ULONG outLength)
    {
        PFILE_OBJECT file = port_.fileObject();
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, in, inLength, out, outLength, TRUE, &event, &iosb);
        Reply r;
        if (irp == nullptr) {
            ObDereferenceObject(top);
            r.status = STATUS_INSUFFICIENT_RESOURCES;
            return r;
        }
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(top);
        r.status = iosb.Status;
        r.information = iosb.Information;
        return r;
    }

    std::string InstancePath() const { return host_->InstancePath(usbPort_); }

    // The phone's function behind the port (interface 0): scripted on the
    // high-speed test phone, echo on the diagnostic one.
    template <class F> F *Function() const { return dynamic_cast<F *>(model_->FunctionFor(0)); }
    // The phone's endpoints of the port's pipes.
    static constexpr UCHAR kBulkIn = 0x81, kBulkOut = 0x01;

    // Trace lines of the driver (the prefix and line feed stripped).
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

    std::unique_ptr<dbg::ScopedCapture> capture_;
    std::unique_ptr<pnp::DriverStore> store_;
    std::unique_ptr<pnp::DriverLoader> loader_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<usb::HostController> host_;
    std::shared_ptr<usb::DeviceModel> model_;
    ULONG usbPort_ = 0;
    io::Handle port_;
};

// Both builds, each as its loadable image.
class PortTest : public PortFixture, public ::testing::WithParamInterface<PortBuild> {
protected:
    const PortBuild &Build() const override { return GetParam(); }
};

MATCHER_P2(Replied, status, information,
           std::string("completed with ") + vorn::StatusText(status) + " and Information " +
               ::testing::PrintToString(information))
{
    *result_listener << "completed with " << vorn::StatusText(arg.status) << " and Information " << arg.information;
    return arg.status == NTSTATUS(status) && arg.information == ULONG_PTR(information);
}

} // namespace vorn::test
