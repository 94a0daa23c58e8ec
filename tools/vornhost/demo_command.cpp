#include "vornhost/demo_command.hpp"

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "pnp/driver_store.hpp"
#include "serialcomm/serialcomm.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "usbhost/host_controller.hpp"
#include "usbhost/model_loader.hpp"
#include "wdm/platform.hpp"
#include "wdm/registry.hpp"
#include "wdm/status.hpp"
#include "wdm/wide.hpp"

namespace vornhost {

namespace {

namespace comm = vorn::comm;

// One COM port of the phone, as the demo talks to it.
struct DemoPort {
    std::string name;   // COMn
    std::string device; // \Device\VORNhspt0
    bool modem = false; // the high-speed (modem) port answers AT commands; the diagnostic port echoes
    comm::CommHandle handle;
    NTSTATUS last = STATUS_SUCCESS;       // of the last call on the port
    NTSTATUS afterUnplug = STATUS_SUCCESS; // a write once the phone has gone
    uint64_t sent = 0, received = 0;
    int exchanges = 0, answered = 0;
};

// Reads until `expect` has arrived or a read comes back empty (the port's
// time-outs end each read).
std::string ReadUntil(DemoPort &port, const std::string &expect)
{
    std::string got;
    for (int i = 0; i < 64 && got.find(expect) == std::string::npos; ++i) {
        char buffer[256];
        comm::DWORD n = 0;
        port.last = comm::ReadFile(port.handle, buffer, sizeof buffer, &n);
        if (!NT_SUCCESS(port.last) || n == 0) break;
        port.received += n;
        got.append(buffer, n);
    }
    return got;
}

std::string Printable(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        out += c == '\n' ? ' ' : c;
    }
    while (!out.empty() && out.front() == ' ') out.erase(out.begin());
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// One exchange: the modem port is asked an AT command, the diagnostic port
// gets a line to echo. Returns what came back, for the listing.
std::string Talk(DemoPort &port, const std::string &what)
{
    std::string line = port.modem ? what + "\r" : what;
    comm::DWORD n = 0;
    ++port.exchanges;
    port.last = comm::WriteFile(port.handle, line.data(), static_cast<comm::DWORD>(line.size()), &n);
    if (!NT_SUCCESS(port.last)) return "";
    port.sent += n;
    const std::string expect = port.modem ? "OK\r\n" : what;
    std::string answer = ReadUntil(port, expect);
    if (answer.find(expect) != std::string::npos) ++port.answered;
    return answer;
}

} // namespace

int RunDemo(const GlobalOptions &options, const DemoOptions &demo, std::ostream &out, std::ostream &err)
{
    vorn::PlatformOptions platformOptions;
    platformOptions.registryFile = RegistryFileFor(options);
    std::unique_ptr<vorn::Platform> platform;
    try {
        platform = std::make_unique<vorn::Platform>(platformOptions);
    } catch (const std::exception &e) {
        err << "vornhost demo: " << e.what() << "\n";
        return 1;
    }
    // The device map is volatile: the platform empties it at boot, so the
    // COM ports are listed once the phone has arrived, not here.
    out << "vorn platform up\n"
        << "  registry        " << *platformOptions.registryFile << "\n";

    // Plug and Play: the driver store and the device tree.
    vorn::pnp::DriverStore store;
    std::string infDir = vorn::pnp::DriverStore::DefaultDirectory();
    std::string error;
    NTSTATUS status = store.AddDirectory(infDir, &error);
    if (status == STATUS_OBJECT_PATH_NOT_FOUND) {
        out << "  driver store    no installation files (" << infDir << " does not exist)\n";
    } else if (!NT_SUCCESS(status)) {
        err << "vornhost demo: cannot read the installation files in " << infDir << ": " << error << " ("
            << vorn::StatusText(status) << ")\n";
        return 1;
    } else {
        out << "  driver store    " << store.Files().size() << " installation files in " << infDir << "\n";
    }
    {
        vorn::pnp::DriverLoader loader;
        vorn::pnp::PnpManager pnp(*platform, store, loader);
        std::shared_ptr<vorn::usb::DeviceModel> phone;
        status = vorn::usb::LoadDeviceModel(demo.phone, &phone, &error);
        if (!NT_SUCCESS(status)) {
            err << "vornhost demo: cannot load the phone " << demo.phone << ": " << error << " ("
                << vorn::StatusText(status) << ")\n";
            return 1;
        }
        vorn::usb::HostOptions hostOptions;
        hostOptions.captureFile = demo.captureFile;
        vorn::usb::HostController host(pnp, loader, hostOptions);
        if (!NT_SUCCESS(host.status())) {
            err << "vornhost demo: the USB host controller did not start: " << host.error() << " ("
                << vorn::StatusText(host.status()) << ")\n";
            return 1;
        }
        ULONG port = 0;
        status = host.Attach(phone, &port);
        if (!NT_SUCCESS(status)) {
            err << "vornhost demo: cannot attach " << phone->name() << ": " << vorn::StatusText(status) << "\n";
            return 1;
        }
        out << "  USB             " << phone->name() << " (" << vorn::usb::SpeedName(phone->speed())
            << " speed) on port " << port << "\n";
        if (!demo.captureFile.empty()) out << "  capture         " << demo.captureFile << "\n";
        out << "  device tree\n" << pnp.FormatTree("    ", true);
        std::vector<std::string> driverless;
        for (const vorn::pnp::DeviceInfo &d : pnp.Devices())
            if (d.service.empty()) driverless.push_back(d.instancePath);
        if (driverless.empty()) {
            out << "  every device has a driver\n";
        } else {
            out << "  without a driver (" << driverless.size() << ")\n";
            for (const std::string &path : driverless) out << "    " << path << "\n";
        }
        std::vector<vorn::RegValue> ports;
        const std::string serialComm(vorn::kSerialCommPath);
        status = platform->registry().EnumValues(serialComm, &ports);
        if (!NT_SUCCESS(status)) {
            err << "vornhost demo: cannot read " << vorn::UserPathFromKernelPath(serialComm) << ": "
                << vorn::StatusText(status) << "\n";
            return 1;
        }
        std::vector<DemoPort> comPorts;
        out << "  COM ports       " << ports.size() << "\n";
        for (auto &v : ports) {
            std::u16string data(reinterpret_cast<const char16_t *>(v.data.data()), v.data.size() / 2);
            while (!data.empty() && data.back() == 0) data.pop_back();
            out << "    " << vorn::ToUtf8(data) << "  " << v.name << "\n";
            DemoPort port;
            port.name = vorn::ToUtf8(data);
            port.device = v.name;
            port.modem = v.name.find("VORNhspt") != std::string::npos;
            comPorts.push_back(std::move(port));
        }

        // Talk to every port through the comm library, as an application.
        for (DemoPort &port : comPorts) {
            port.last = comm::OpenComm(port.name, false, &port.handle);
            if (!NT_SUCCESS(port.last)) {
                out << "  " << port.name << "  cannot open: " << vorn::StatusText(port.last) << "\n";
                continue;
            }
            comm::COMMTIMEOUTS timeouts{};
            timeouts.ReadIntervalTimeout = 50;
            timeouts.ReadTotalTimeoutConstant = 1000;
            timeouts.WriteTotalTimeoutConstant = 1000;
            port.last = comm::SetCommTimeouts(port.handle, timeouts);
            std::string what = port.modem ? "ATI" : "vorn diagnostic echo";
            out << "  " << port.name << (port.modem ? "  modem port       " : "  diagnostic port  ") << what
                << "  ->  " << Printable(Talk(port, what)) << "\n";
        }

        // Sleep and wake with the ports open: the same handles go on.
        out << "  sleep (S3)      " << vorn::StatusText(pnp.SetSystemPowerState(PowerSystemSleeping3)) << "\n";
        out << "  wake (S0)       " << vorn::StatusText(pnp.SetSystemPowerState(PowerSystemWorking)) << "\n";
        for (DemoPort &port : comPorts) {
            if (!port.handle.valid()) continue;
            std::string what = port.modem ? "AT+GMM" : "still here after the sleep";
            out << "  " << port.name << "  after wake       " << what << "  ->  " << Printable(Talk(port, what))
                << "\n";
        }

        // Unplug with the ports open: their I/O fails, the handles close.
        out << "  unplug          " << vorn::StatusText(host.Detach(port)) << "\n";
        for (DemoPort &comPort : comPorts) {
            if (!comPort.handle.valid()) continue;
            char c = 0;
            comm::DWORD n = 0;
            comPort.afterUnplug = comm::WriteFile(comPort.handle, &c, 1, &n);
            (void)comm::CloseHandle(comPort.handle);
        }
        pnp.WaitIdle();

        out << "  summary\n";
        for (const DemoPort &comPort : comPorts)
            out << "    " << comPort.name << "  " << comPort.device << "  " << comPort.answered << " of "
                << comPort.exchanges << " exchanges answered, " << comPort.sent << " bytes sent, " << comPort.received
                << " received; a write after the unplug: " << vorn::StatusText(comPort.afterUnplug) << "\n";
    }
    return 0;
}

} // namespace vornhost
