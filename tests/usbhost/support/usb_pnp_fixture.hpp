// The USB integration tests' system: a platform (manual clock, in-memory
// registry), a driver store holding the test function driver's installation
// file, a driver loader searching the build's drivers, a PnP manager and a
// host controller. Simulated phones come from description files and bind
// to the framework test driver (images/fn_usb_test_driver.h), which the
// tests command through its private control codes on an overlapped handle.
//
// Header only: the test program is built from the folder's .cpp files
// outside support/, so this file needs no library of its own.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <usbdi.h>
#include <wdf.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "support/fn_client.hpp"
#include "support/platform_fixture.hpp"
#include "usbhost/device_model.hpp"
#include "usbhost/functions.hpp"
#include "usbhost/host_controller.hpp"
#include "usbhost/model_loader.hpp"
#include "usbhost/usbd_status.hpp"
#include "wdm/debug_print.hpp"
#include "wdm/io_manager.hpp"
#include "wdm/status.hpp"
#include "wdm/system_worker.hpp"

namespace vorn::test {

// The test phone's interfaces, as the driver indexes them (all in setting 0).
inline constexpr ULONG kEchoInterface = 0;   // pipes: 0 = IN 0x81, 1 = OUT 0x01
inline constexpr ULONG kScriptInterface = 1; // pipes: 0 = IN 0x82, 1 = OUT 0x02
inline constexpr ULONG kStuckInterface = 2;  // pipes: 0 = interrupt IN 0x83, 1 = IN 0x84 (never completes), 2 = OUT 0x04
inline constexpr ULONG kInPipe = 0, kOutPipe = 1;

class UsbPnpTest : public PlatformTest {
protected:
    static std::string TestsDir() { return std::filesystem::path(__FILE__).parent_path().parent_path().string(); }
    static std::string InfDir() { return TestsDir() + "/images/inf"; }
    static std::string DataDir()
    {
        const char *env = std::getenv("VORN_TEST_DATA");
        return env != nullptr && *env != 0 ? std::string(env) : TestsDir() + "/data";
    }

    void SetUp() override
    {
        PlatformTest::SetUp();
        capture_ = std::make_unique<dbg::ScopedCapture>(TRACE_LEVEL_VERBOSE);
        store_ = std::make_unique<pnp::DriverStore>();
        std::string error;
        ASSERT_NT_SUCCESS(store_->AddDirectory(InfDir(), &error)) << error;
        loader_ = std::make_unique<pnp::DriverLoader>(std::vector<std::string>{VORN_TEST_DRIVER_DIR});
        pnp_ = std::make_unique<pnp::PnpManager>(platform(), *store_, *loader_);
        host_ = std::make_unique<usb::HostController>(*pnp_, *loader_, Options());
        ASSERT_NT_SUCCESS(host_->status()) << host_->error();
    }
    // The host controller's options; a fixture may choose others.
    virtual usb::HostOptions Options() { return {}; }

    void TearDown() override
    {
        host_.reset();
        pnp_.reset();
        loader_.reset();
        capture_.reset();
        PlatformTest::TearDown();
    }

    // A description: "fn-..." from the tests' data, any other name built in.
    std::shared_ptr<usb::DeviceModel> Load(const std::string &name)
    {
        std::string path = name.rfind("fn-", 0) == 0 ? DataDir() + "/" + name + ".json" : name;
        std::shared_ptr<usb::DeviceModel> model;
        std::string error;
        NTSTATUS status = usb::LoadDeviceModel(path, &model, &error);
        // Nothing after this can work: end the test here (GoogleTest
        // reports the exception as the test's failure) rather than crash.
        if (!NT_SUCCESS(status)) throw std::runtime_error(path + ": " + error + " (" + StatusText(status) + ")");
        return model;
    }
    ULONG Attach(const std::shared_ptr<usb::DeviceModel> &model)
    {
        ULONG port = 0;
        NTSTATUS status = host_->Attach(model, &port);
        if (!NT_SUCCESS(status)) throw std::runtime_error("attaching a phone failed: " + StatusText(status));
        return port;
    }

    std::optional<pnp::DeviceInfo> Node(ULONG port) { return pnp_->Find(host_->InstancePath(port)); }
    // A device in the tree or waiting for its removal.
    std::optional<pnp::DeviceInfo> AnyNode(const std::string &path)
    {
        for (pnp::DeviceInfo &d : pnp_->Devices())
            if (d.instancePath == path) return d;
        return std::nullopt;
    }

    // The test driver's device on `port`, opened overlapped.
    io::Handle OpenFn(ULONG port)
    {
        std::string path = host_->InstancePath(port);
        io::Handle h;
        for (const pnp::InterfaceInfo &i : pnp_->Interfaces(GUID_VORN_USBFN_INTERFACE)) {
            if (i.instancePath != path || !i.enabled) continue;
            io::OpenParams params;
            params.overlapped = true;
            EXPECT_NT_SUCCESS(io::Open(i.symbolicLink, params, &h)) << i.symbolicLink;
            return h;
        }
        throw std::runtime_error("no test function device on " + path);
    }

    // A control request waited for.
    static NTSTATUS Call(io::Handle &h, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength)
    {
        io::Overlapped ov;
        NTSTATUS s = h.DeviceIoControl(code, in, inLength, out, outLength, nullptr, &ov);
        return s == STATUS_PENDING ? ov.Wait() : s;
    }
    template <class T> static T Query(io::Handle &h, ULONG code)
    {
        T out{};
        EXPECT_NT_SUCCESS(Call(h, code, nullptr, 0, &out, sizeof out));
        return out;
    }
    static NTSTATUS Pipe(io::Handle &h, ULONG iface, ULONG pipe, USBFN_PIPE_OPERATION op,
                         WDF_IO_TARGET_SENT_IO_ACTION action = WdfIoTargetCancelSentIo)
    {
        USBFN_PIPE_OP o{iface, pipe, static_cast<ULONG>(op), static_cast<ULONG>(action)};
        return Call(h, IOCTL_USBFN_PIPE, &o, sizeof o, nullptr, 0);
    }
    // IOCTL_USBFN_CANCEL's status; *cancelled what WdfRequestCancelSentRequest returned.
    static NTSTATUS Cancel(io::Handle &h, ULONG tag, ULONG *cancelled)
    {
        *cancelled = 0;
        return Call(h, IOCTL_USBFN_CANCEL, &tag, sizeof tag, cancelled, sizeof *cancelled);
    }

    static FnTransfer Read(io::Handle &h, ULONG iface, ULONG pipe, ULONG length)
    {
        return FnPending(h, true, iface, pipe, length, 0).Wait();
    }
    static FnTransfer Write(io::Handle &h, ULONG iface, ULONG pipe, const std::vector<UCHAR> &bytes)
    {
        return FnPending(h, false, iface, pipe, static_cast<ULONG>(bytes.size()), 0, bytes).Wait();
    }

    // Deferred work of the bus (a device that left on its own) has reached
    // Plug and Play and Plug and Play is idle.
    void Settle()
    {
        platform().workers().Drain();
        pnp_->WaitIdle();
    }

    std::vector<std::string> FnLines() const
    {
        std::vector<std::string> out;
        for (const std::string &l : capture_->Lines())
            if (l.rfind(USBFN_TRACE_PREFIX, 0) == 0) out.push_back(l.substr(std::strlen(USBFN_TRACE_PREFIX)));
        return out;
    }

    std::unique_ptr<dbg::ScopedCapture> capture_;
    std::unique_ptr<pnp::DriverStore> store_;
    std::unique_ptr<pnp::DriverLoader> loader_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<usb::HostController> host_;
};

// Bytes 0, 1, 2, ... of a pattern that repeats every 251 bytes (a prime, so
// that no packet boundary lines up with it).
inline std::vector<UCHAR> Pattern(size_t length, size_t from = 0)
{
    std::vector<UCHAR> v(length);
    for (size_t i = 0; i < length; ++i) v[i] = static_cast<UCHAR>((from + i) % 251);
    return v;
}

// Matches a FnTransfer that went down and ended with these statuses and length.
MATCHER_P3(Ended, status, usbd, length,
           std::string("ended with ") + ::testing::PrintToString(status) + ", USBD " +
               ::testing::PrintToString(usbd) + ", " + ::testing::PrintToString(length) + " bytes")
{
    *result_listener << "control request " << std::hex << arg.ioctl << ", sent " << int(arg.result.Sent) << ", status "
                     << arg.result.Status << ", USBD " << arg.result.Usbd << ", type " << std::dec << arg.result.Type
                     << ", " << arg.result.Length << " bytes";
    return arg.ioctl == STATUS_SUCCESS && arg.result.Sent && arg.result.Status == NTSTATUS(status) &&
           arg.result.Usbd == USBD_STATUS(usbd) && arg.result.Length == ULONG(length);
}

} // namespace vorn::test
