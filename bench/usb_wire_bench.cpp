// The USB wire under load: a device with a source-sink function, an IN and
// an OUT bulk transfer kept in flight (each resubmitted from its own
// completion routine, as a continuous reader does), driven straight into the
// device's PDO with URBs.
//
//   PacedHighSpeed     the paced wire at high speed with two 6656-byte
//                      transfers (one microframe's worth each) in flight;
//                      counter "utilisation" is the share of the bulk
//                      bandwidth (13 x 512 bytes per 125 us) the wire used
//   PacedFullSpeed     the same at full speed (19 x 64 bytes per 1 ms frame)
//                      with 1216-byte transfers
//   UnpacedThroughput  the unpaced wire moving 64 KiB transfers as fast as
//                      the host runs; counter "MB/s" is payload per second
#include <benchmark/benchmark.h>

#include <usbdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "usbhost/host_controller.hpp"
#include "usbhost/model_loader.hpp"
#include "wdm/platform.hpp"

namespace {

using namespace vorn;

std::string DeviceJson(bool high)
{
    std::string packet = high ? "512" : "64";
    return std::string(R"({ "name": "bench-device", "speed": ")") + (high ? "high" : "full") + R"(",
      "device": { "usb": "0x0200", "class": 255, "maxPacketSize0": 64, "vendorId": "0x1209",
                  "productId": "0x00BE", "revision": "0x0100", "product": "Vorn Bench Device" },
      "configuration": { "value": 1, "attributes": "0x80", "maxPowerMilliamps": 100,
        "interfaces": [ { "number": 0, "class": 255, "subClass": 0, "protocol": 0,
          "endpoints": [ { "address": "0x81", "type": "bulk", "maxPacketSize": )" +
           packet + R"( },
                         { "address": "0x01", "type": "bulk", "maxPacketSize": )" +
           packet + R"( } ],
          "behaviour": "source-sink" } ] } })";
}

// Sends one URB down the PDO and waits for it.
NTSTATUS SendUrb(PDEVICE_OBJECT pdo, PURB urb)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

// One bulk pipe kept busy: each completion resubmits the same IRP and URB
// until Stop().
class Stream {
public:
    Stream(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, ULONG length)
        : pdo_(pdo), pipe_(pipe), buffer_(length), irp_(IoAllocateIrp(pdo->StackSize, FALSE))
    {
    }
    ~Stream() { IoFreeIrp(irp_); }

    void Start()
    {
        running_ = true;
        idle_ = false;
        Submit();
    }
    // Returns once the transfer in flight has come back.
    void Stop()
    {
        running_ = false;
        std::unique_lock g(lock_);
        idleChanged_.wait(g, [this] { return idle_; });
    }
    NTSTATUS failure() const { return failure_; }

private:
    void Submit()
    {
        IoReuseIrp(irp_, STATUS_NOT_SUPPORTED);
        std::memset(&urb_, 0, sizeof urb_);
        UsbBuildInterruptOrBulkTransferRequest(&urb_, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe_,
                                               buffer_.data(), nullptr, static_cast<ULONG>(buffer_.size()),
                                               USBD_SHORT_TRANSFER_OK, nullptr);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp_);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        sp->Parameters.Others.Argument1 = &urb_;
        IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
        (void)IoCallDriver(pdo_, irp_);
    }

    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context)
    {
        auto *self = static_cast<Stream *>(context);
        if (NT_SUCCESS(irp->IoStatus.Status) && self->running_) {
            self->Submit();
        } else {
            if (!NT_SUCCESS(irp->IoStatus.Status)) self->failure_ = irp->IoStatus.Status;
            std::lock_guard g(self->lock_);
            self->idle_ = true;
            self->idleChanged_.notify_all();
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT pdo_;
    USBD_PIPE_HANDLE pipe_;
    std::vector<UCHAR> buffer_;
    PIRP irp_;
    URB urb_{};
    std::atomic<bool> running_{false};
    std::atomic<NTSTATUS> failure_{STATUS_SUCCESS};
    std::mutex lock_;
    std::condition_variable idleChanged_;
    bool idle_ = true; // lock_
};

// A platform, Plug and Play, a controller and the bench device on port 1
// with its configuration selected.
class Bench {
public:
    Bench(usb::WireMode mode, bool highSpeed)
        : platform_(std::make_unique<Platform>()),
          pnp_(std::make_unique<pnp::PnpManager>(*platform_, store_, loader_))
    {
        std::string error;
        if (!NT_SUCCESS(usb::ParseDeviceModel(DeviceJson(highSpeed), "bench-device", &model_, &error)))
            throw std::runtime_error("bench device: " + error);
        usb::HostOptions options;
        options.wire = mode;
        host_ = std::make_unique<usb::HostController>(*pnp_, loader_, options);
        if (!NT_SUCCESS(host_->status())) throw std::runtime_error("host controller: " + host_->error());
        ULONG port = 0;
        if (!NT_SUCCESS(host_->Attach(model_, &port))) throw std::runtime_error("attach failed");
        pdo_ = host_->DevicePdo(port);

        std::vector<UCHAR> config = model_->layout().configurations.at(0).bytes;
        auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        USBD_INTERFACE_LIST_ENTRY list[2] = {};
        list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
        if (urb == nullptr || !NT_SUCCESS(SendUrb(pdo_, urb))) throw std::runtime_error("select configuration failed");
        for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) {
            const USBD_PIPE_INFORMATION &p = list[0].Interface->Pipes[i];
            (USB_ENDPOINT_DIRECTION_IN(p.EndpointAddress) ? in_ : out_) = p.PipeHandle;
        }
        ExFreePool(urb);
    }
    ~Bench()
    {
        host_.reset();
        pnp_.reset();
        platform_.reset();
    }

    // Runs both streams with `length`-byte transfers while the benchmark loop
    // sleeps, and reports the wire's statistics.
    void Run(benchmark::State &state, ULONG length, bool highSpeed)
    {
        Stream in(pdo_, in_, length), out(pdo_, out_, length);
        in.Start();
        out.Start();
        // Let both streams settle into their rhythm before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host_->ResetStats();
        for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        usb::WireStats s = host_->Stats();
        in.Stop();
        out.Stop();
        if (in.failure() != STATUS_SUCCESS || out.failure() != STATUS_SUCCESS) state.SkipWithError("a transfer failed");
        state.counters["utilisation"] = highSpeed ? s.highSpeedUtilisation : s.fullSpeedUtilisation;
        state.counters["MB/s"] = static_cast<double>(s.bytesIn + s.bytesOut) / s.seconds / 1e6;
        state.counters["transfers"] = static_cast<double>(s.transfers);
        if (s.microframes) {
            state.counters["busy_share"] = static_cast<double>(s.busyMicroframes) / static_cast<double>(s.microframes);
            state.counters["microframes_per_s"] = static_cast<double>(s.microframes) / s.seconds;
        }
    }

private:
    std::unique_ptr<Platform> platform_;
    pnp::DriverStore store_;
    pnp::DriverLoader loader_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::shared_ptr<usb::DeviceModel> model_;
    std::unique_ptr<usb::HostController> host_;
    PDEVICE_OBJECT pdo_ = nullptr;
    USBD_PIPE_HANDLE in_ = nullptr, out_ = nullptr;
};

void RunBench(benchmark::State &state, usb::WireMode mode, bool highSpeed, ULONG length)
{
    std::unique_ptr<Bench> bench;
    try {
        bench = std::make_unique<Bench>(mode, highSpeed);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    bench->Run(state, length, highSpeed);
}

void PacedHighSpeed(benchmark::State &state) { RunBench(state, usb::WireMode::Paced, true, 13 * 512); }
BENCHMARK(PacedHighSpeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void PacedFullSpeed(benchmark::State &state) { RunBench(state, usb::WireMode::Paced, false, 19 * 64); }
BENCHMARK(PacedFullSpeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void UnpacedThroughput(benchmark::State &state) { RunBench(state, usb::WireMode::Unpaced, true, 64 * 1024); }
BENCHMARK(UnpacedThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace
