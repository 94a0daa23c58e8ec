// The wire tests' fixture: Plug and Play with a host controller and one
// device plugged in, driven through the device's PDO with IRPs carrying
// URBs (no function driver: the PDO stays in the tree without one).
//
// Transfers are sent with UrbRequest, an IrpCall: an IRP from IoAllocateIrp
// whose completion routine records the status, the IRQL and the thread it
// ran on and signals a host condition variable, so that tests wait in real
// time (the platform clock is a manual one).
#pragma once

#include <usbdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "support/platform_fixture.hpp"
#include "usbhost/functions.hpp"
#include "usbhost/host_controller.hpp"
#include "usbhost/model_loader.hpp"
#include "wdm/irql.hpp"

namespace vorn::test {

inline constexpr auto kWireTimeout = std::chrono::seconds(30);

// A string descriptor holding `text` (UTF-16LE, no terminator).
inline std::vector<UCHAR> StringDescriptor(std::u16string_view text)
{
    std::vector<UCHAR> d{static_cast<UCHAR>(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t c : text) d.insert(d.end(), {static_cast<UCHAR>(c & 0xFF), static_cast<UCHAR>(c >> 8)});
    return d;
}

// One IRP for a device object, reusable once it has completed. Its
// completion routine records the IRQL and thread it ran on and signals a
// host condition variable; a request that completes at once is done when
// Send returns.
class IrpCall {
public:
    explicit IrpCall(PDEVICE_OBJECT target) : target_(target), irp_(IoAllocateIrp(target->StackSize, FALSE)) {}
    ~IrpCall()
    {
        if (sent_ && !Wait()) {
            ADD_FAILURE() << "an IRP was still pending at the end of the test";
            return; // the PDO still owns it
        }
        IoFreeIrp(irp_);
    }
    IrpCall(const IrpCall &) = delete;
    IrpCall &operator=(const IrpCall &) = delete;

    // The stack location to fill; the IRP starts with `initial` as its
    // status, as Plug and Play sends its queries.
    PIO_STACK_LOCATION Prepare(UCHAR major, UCHAR minor = 0, NTSTATUS initial = STATUS_NOT_SUPPORTED)
    {
        IoReuseIrp(irp_, initial);
        irp_->IoStatus.Information = 0;
        irp_->AssociatedIrp.SystemBuffer = nullptr;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp_);
        std::memset(&sp->Parameters, 0, sizeof sp->Parameters);
        sp->MajorFunction = major;
        sp->MinorFunction = minor;
        return sp;
    }
    // A METHOD_NEITHER internal code with its two arguments.
    void Internal(ULONG code, PVOID argument1 = nullptr, PVOID argument2 = nullptr)
    {
        PIO_STACK_LOCATION sp = Prepare(IRP_MJ_INTERNAL_DEVICE_CONTROL);
        sp->Parameters.Others.Argument1 = argument1;
        sp->Parameters.Others.Argument2 = argument2;
        sp->Parameters.DeviceIoControl.IoControlCode = code;
    }
    // A METHOD_BUFFERED code (internal or not) on `buffer`.
    void Buffered(UCHAR major, ULONG code, void *buffer, ULONG inLength, ULONG outLength)
    {
        PIO_STACK_LOCATION sp = Prepare(major);
        sp->Parameters.DeviceIoControl.IoControlCode = code;
        sp->Parameters.DeviceIoControl.InputBufferLength = inLength;
        sp->Parameters.DeviceIoControl.OutputBufferLength = outLength;
        irp_->AssociatedIrp.SystemBuffer = buffer;
    }

    NTSTATUS Send()
    {
        {
            std::lock_guard g(lock_);
            done_ = false;
        }
        IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
        sent_ = true;
        return IoCallDriver(target_, irp_);
    }
    bool Wait(std::chrono::milliseconds timeout = kWireTimeout)
    {
        std::unique_lock g(lock_);
        bool done = changed_.wait_for(g, timeout, [this] { return done_; });
        if (done) sent_ = false;
        return done;
    }
    bool done() const
    {
        std::lock_guard g(lock_);
        return done_;
    }
    NTSTATUS Call()
    {
        (void)Send();
        return Wait() ? status() : STATUS_TIMEOUT;
    }
    void Cancel() { IoCancelIrp(irp_); }

    PIRP irp() const { return irp_; }
    NTSTATUS status() const { return irp_->IoStatus.Status; }
    ULONG_PTR information() const { return irp_->IoStatus.Information; }
    KIRQL completionIrql() const { return irql_; }
    std::thread::id completionThread() const { return thread_; }

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context)
    {
        auto *self = static_cast<IrpCall *>(context);
        self->irql_ = CurrentIrql();
        self->thread_ = std::this_thread::get_id();
        std::lock_guard g(self->lock_);
        self->done_ = true;
        self->changed_.notify_all();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT target_;
    PIRP irp_;
    bool sent_ = false;
    KIRQL irql_ = PASSIVE_LEVEL; // written by the completion routine before done_
    std::thread::id thread_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false; // lock_
};

// One URB on its own IRP, reusable once it has completed.
class UrbRequest : public IrpCall {
public:
    explicit UrbRequest(PDEVICE_OBJECT pdo) : IrpCall(pdo) {}

    URB urb{};
    std::vector<UCHAR> buffer;

    void Bulk(USBD_PIPE_HANDLE pipe, ULONG length, ULONG flags = USBD_SHORT_TRANSFER_OK)
    {
        buffer.assign(length, 0);
        std::memset(&urb, 0, sizeof urb);
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                               length ? buffer.data() : nullptr, nullptr, length, flags, nullptr);
    }
    void BulkOut(USBD_PIPE_HANDLE pipe, std::vector<UCHAR> data)
    {
        Bulk(pipe, static_cast<ULONG>(data.size()));
        buffer = std::move(data);
        urb.UrbBulkOrInterruptTransfer.TransferBuffer = buffer.empty() ? nullptr : buffer.data();
    }

    // Sends the URB; returns what IoCallDriver returned.
    NTSTATUS Send()
    {
        Internal(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
        return IrpCall::Send();
    }
    // Sends and waits; the IRP's final status.
    NTSTATUS Call()
    {
        (void)Send();
        return Wait() ? status() : STATUS_TIMEOUT;
    }

    USBD_STATUS usbd() const { return urb.UrbHeader.Status; }
    ULONG length() const { return urb.UrbBulkOrInterruptTransfer.TransferBufferLength; }
    std::vector<UCHAR> data() const { return {buffer.begin(), buffer.begin() + length()}; }
};

// A device for the wire: interface 0 a scripted function, interface 1 a
// source-sink, each on a bulk IN and OUT pair (0x81/0x01, 0x82/0x02).
inline std::string WireDeviceJson(usb::Speed speed)
{
    const bool high = speed == usb::Speed::High;
    const std::string packet = high ? "512" : "64";
    auto endpoints = [&](int n) {
        return R"([ { "address": "0x8)" + std::to_string(n) + R"(", "type": "bulk", "maxPacketSize": )" + packet +
               R"( }, { "address": "0x0)" + std::to_string(n) + R"(", "type": "bulk", "maxPacketSize": )" + packet +
               " } ]";
    };
    return std::string(R"({ "name": "wire-device", "speed": ")") + (high ? "high" : "full") + R"(",
      "device": { "usb": "0x0200", "class": 255, "maxPacketSize0": 64, "vendorId": "0x1209",
                  "productId": "0x7E57", "revision": "0x0100", "product": "Wire Device", "serialNumber": "W1" },
      "configuration": { "value": 1, "attributes": "0x80", "maxPowerMilliamps": 100,
        "interfaces": [
          { "number": 0, "class": 255, "endpoints": )" +
           endpoints(1) + R"(, "behaviour": "scripted" },
          { "number": 1, "class": 255, "endpoints": )" +
           endpoints(2) + R"(, "behaviour": "source-sink" } ] } })";
}

class WireTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        pnp_ = std::make_unique<pnp::PnpManager>(platform(), store_, loader_);
    }
    void TearDown() override
    {
        host_.reset();
        pnp_.reset();
        PlatformTest::TearDown();
    }

    // A controller with the wire device (or `json`) plugged in and its
    // configuration selected; the statistics start from zero.
    void Start(usb::WireMode mode, usb::Speed speed = usb::Speed::High, const std::string &json = {})
    {
        std::string error;
        ASSERT_NT_SUCCESS(usb::ParseDeviceModel(json.empty() ? WireDeviceJson(speed) : json, "wire-device", &model_, &error))
            << error;
        usb::HostOptions options;
        options.wire = mode;
        options.captureFile = captureFile_;
        options.completionThreads = completionThreads_;
        host_ = std::make_unique<usb::HostController>(*pnp_, loader_, options);
        ASSERT_NT_SUCCESS(host_->status()) << host_->error();
        ASSERT_NT_SUCCESS(host_->Attach(model_, &port_));
        pdo_ = host_->DevicePdo(port_);
        ASSERT_NE(pdo_, nullptr);
        SelectConfiguration();
        host_->ResetStats();
    }

    void SelectConfiguration()
    {
        std::vector<UCHAR> config = model_->layout().configurations.at(0).bytes;
        auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list(cd->bNumInterfaces + 1);
        for (UCHAR i = 0; i < cd->bNumInterfaces; ++i)
            list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1);
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
        ASSERT_NE(urb, nullptr);
        ASSERT_NT_SUCCESS(SendUrb(urb));
        for (UCHAR i = 0; i < cd->bNumInterfaces; ++i)
            for (ULONG k = 0; k < list[i].Interface->NumberOfPipes; ++k)
                pipes_[list[i].Interface->Pipes[k].EndpointAddress] = list[i].Interface->Pipes[k].PipeHandle;
        ExFreePool(urb);
    }

    // Sends one URB that lives elsewhere and waits for it.
    NTSTATUS SendUrb(PURB urb)
    {
        struct Done {
            std::mutex lock;
            std::condition_variable cv;
            bool done = false;
        } done;
        PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sp->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
                auto *d = static_cast<Done *>(context);
                std::lock_guard g(d->lock);
                d->done = true;
                d->cv.notify_all();
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        (void)IoCallDriver(pdo_, irp);
        std::unique_lock g(done.lock);
        bool finished = done.cv.wait_for(g, kWireTimeout, [&] { return done.done; });
        NTSTATUS status = finished ? irp->IoStatus.Status : STATUS_TIMEOUT;
        g.unlock();
        if (finished) IoFreeIrp(irp);
        return status;
    }

    USBD_PIPE_HANDLE Pipe(UCHAR endpoint) { return pipes_.at(endpoint); }
    usb::ScriptedFunction &Scripted() { return *model_->FunctionAs<usb::ScriptedFunction>(0); }
    usb::StreamFunction &Stream() { return *model_->FunctionAs<usb::StreamFunction>(1); }
    usb::WireStats Stats() const { return host_->Stats(); }

    pnp::DriverStore store_;
    pnp::DriverLoader loader_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::shared_ptr<usb::DeviceModel> model_;
    std::unique_ptr<usb::HostController> host_;
    ULONG port_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::map<UCHAR, USBD_PIPE_HANDLE> pipes_;
    std::string captureFile_; // Start() captures to it when set
    unsigned completionThreads_ = 1; // the controller Start() makes delivers on this many threads
};

} // namespace vorn::test
