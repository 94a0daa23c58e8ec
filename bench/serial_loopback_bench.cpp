// The serial port end to end: an application's writes and reads through the
// comm library, the I/O manager, the serial port driver (diagnostic build),
// the receive pump and the USB stack, against the phone's echo function;
// side by side with a Linux pty pair doing the same work.
//
//   SerialLoopback64K / PtyLoopback64K   64 KiB written, read back whole
//   SerialRoundTrip1 / PtyRoundTrip1     one byte there and back
//   SerialLoopback64B / PtyLoopback64B   64-byte writes read back
//   SerialPacedPump                      the paced high-speed wire while the
//                                        pump takes a device's endless
//                                        stream; counter "utilisation" is the
//                                        share of the 53.248 MB/s bulk limit
//
// Compare each Serial* figure with its Pty* twin in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "serialcomm/serialcomm.hpp"
#include "usbhost/host_controller.hpp"
#include "usbhost/model_loader.hpp"
#include "wdm/platform.hpp"
#include "wdm/status.hpp"
#include "wdm/system_worker.hpp"

namespace {

using namespace vorn;

// A single-function phone: its MDLM interface is certified for the
// diagnostic port build, which binds to it by hardware identifier.
std::string PhoneJson(const char *behaviour)
{
    return std::string(R"({ "name": "bench-serial-phone", "speed": "high", "languages": ["0x0409"],
      "device": { "usb": "0x0200", "class": 2, "maxPacketSize0": 64, "vendorId": "0x1209",
                  "productId": "0x0011", "revision": "0x0100", "product": "Vorn Bench Phone",
                  "serialNumber": "BENCH0001" },
      "configuration": { "value": 1, "attributes": "0xC0", "maxPowerMilliamps": 100,
        "interfaces": [ { "number": 0, "class": 2, "subClass": 10, "protocol": 0,
          "functional": [ { "type": "header", "bcdCDC": "0x0110" },
                          { "type": "mdlm", "bcdVersion": "0x0100", "guid": "{D3B1F0A7-5E62-4C9B-8A14-6F2E0C7D9B35}" } ],
          "endpoints": [ { "address": "0x81", "type": "bulk", "maxPacketSize": 512 },
                         { "address": "0x01", "type": "bulk", "maxPacketSize": 512 } ],
          "behaviour": ")") + behaviour + R"(" } ] } })";
}

// The whole system with one phone and its COM port open.
class SerialSystem {
public:
    SerialSystem(usb::WireMode wire, const char *behaviour)
    {
        PlatformOptions options; // real clock, in-memory registry
        platform_ = std::make_unique<Platform>(options);
        std::string error;
        if (!NT_SUCCESS(store_.AddDirectory(pnp::DriverStore::DefaultDirectory(), &error)))
            throw std::runtime_error("driver store: " + error);
        pnp_ = std::make_unique<pnp::PnpManager>(*platform_, store_, loader_);
        usb::HostOptions host;
        host.wire = wire;
        host_ = std::make_unique<usb::HostController>(*pnp_, loader_, host);
        std::shared_ptr<usb::DeviceModel> model;
        if (!NT_SUCCESS(usb::ParseDeviceModel(PhoneJson(behaviour), "bench-serial-phone", &model, &error)))
            throw std::runtime_error("phone: " + error);
        if (!NT_SUCCESS(host_->Attach(model, &port_))) throw std::runtime_error("attach failed");
        pnp_->WaitIdle();
        std::optional<pnp::DeviceInfo> node = pnp_->Find(host_->InstancePath(port_));
        if (!node || node->portName.empty()) throw std::runtime_error("no COM port for the phone");
        NTSTATUS status = comm::OpenComm(node->portName, false, &handle_);
        if (!NT_SUCCESS(status)) throw std::runtime_error("open: " + StatusText(status));
        comm::COMMTIMEOUTS timeouts{}; // reads wait for their whole length
        (void)comm::SetCommTimeouts(handle_, timeouts);
    }
    ~SerialSystem()
    {
        (void)comm::CloseHandle(handle_);
        platform_->workers().Drain();
        pnp_->WaitIdle();
        host_.reset();
        pnp_.reset();
    }
    comm::CommHandle &handle() { return handle_; }
    usb::HostController &host() { return *host_; }

private:
    std::unique_ptr<Platform> platform_;
    pnp::DriverStore store_;
    pnp::DriverLoader loader_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<usb::HostController> host_;
    ULONG port_ = 0;
    comm::CommHandle handle_;
};

void SerialLoopback(benchmark::State &state, size_t length)
{
    SerialSystem system(usb::WireMode::Unpaced, "echo");
    std::vector<char> out(length, 'v'), in(length);
    for (auto _ : state) {
        comm::DWORD n = 0;
        if (!NT_SUCCESS(comm::WriteFile(system.handle(), out.data(), comm::DWORD(length), &n)) || n != length)
            state.SkipWithError("write failed");
        if (!NT_SUCCESS(comm::ReadFile(system.handle(), in.data(), comm::DWORD(length), &n)) || n != length)
            state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

// A pty pair in raw mode: written on the master, read back on the slave.
struct PtyPair {
    int master = -1, slave = -1;
    PtyPair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("posix_openpt");
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) throw std::runtime_error("pty slave");
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~PtyPair()
    {
        close(slave);
        close(master);
    }
};

bool ReadAll(int fd, char *buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(fd, buffer + got, length - got);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

void PtyLoopback(benchmark::State &state, size_t length)
{
    PtyPair pty;
    std::vector<char> out(length, 'v'), in(length);
    for (auto _ : state) {
        // The pty's buffer is smaller than 64 KiB: write and read in turns.
        size_t done = 0;
        while (done < length) {
            size_t chunk = std::min<size_t>(length - done, 2048);
            if (write(pty.master, out.data() + done, chunk) != ssize_t(chunk) || !ReadAll(pty.slave, in.data(), chunk)) {
                state.SkipWithError("pty failed");
                break;
            }
            done += chunk;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}

void SerialLoopback64K(benchmark::State &state) { SerialLoopback(state, 64 * 1024); }
void PtyLoopback64K(benchmark::State &state) { PtyLoopback(state, 64 * 1024); }
void SerialRoundTrip1(benchmark::State &state) { SerialLoopback(state, 1); }
void PtyRoundTrip1(benchmark::State &state) { PtyLoopback(state, 1); }
void SerialLoopback64B(benchmark::State &state) { SerialLoopback(state, 64); }
void PtyLoopback64B(benchmark::State &state) { PtyLoopback(state, 64); }

// The pump alone on the paced wire: the device sends without end, the
// application reads 64 KiB at a time.
void SerialPacedPump(benchmark::State &state)
{
    SerialSystem system(usb::WireMode::Paced, "source");
    std::vector<char> in(64 * 1024);
    comm::DWORD n = 0;
    (void)comm::ReadFile(system.handle(), in.data(), comm::DWORD(in.size()), &n); // the pump is under way
    system.host().ResetStats();
    for (auto _ : state) {
        if (!NT_SUCCESS(comm::ReadFile(system.handle(), in.data(), comm::DWORD(in.size()), &n)) || n != in.size())
            state.SkipWithError("read failed");
    }
    usb::WireStats s = system.host().Stats();
    state.counters["utilisation"] = s.highSpeedUtilisation;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

} // namespace

BENCHMARK(SerialLoopback64K)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PtyLoopback64K)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SerialRoundTrip1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PtyRoundTrip1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SerialLoopback64B)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PtyLoopback64B)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SerialPacedPump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
