#include "vornhost/demo_command.hpp"

#include <algorithm>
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
    DemoPortReport report;
    bool modem = false; // the high-speed (modem) port answers AT commands; the diagnostic port echoes
    comm::CommHandle handle;
    uint64_t sent = 0, received = 0;
};

// Plain words for the statuses the demo meets; "" for one without, whose
// name alone then says it (every outcome carries the exact name after its
// words).
std::string StatusWords(NTSTATUS status)
{
    switch (status) {
    case STATUS_TIMEOUT:
    case STATUS_IO_TIMEOUT: return "timed out";
    case STATUS_DELETE_PENDING:
    case STATUS_DEVICE_REMOVED: return "device removed";
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_DEVICE_DOES_NOT_EXIST: return "no such device";
    case STATUS_DEVICE_NOT_CONNECTED: return "device not connected";
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_PATH_NOT_FOUND: return "no such port";
    case STATUS_ACCESS_DENIED: return "access denied";
    case STATUS_SHARING_VIOLATION: return "already open elsewhere";
    case STATUS_CANCELLED: return "cancelled";
    case STATUS_DEVICE_BUSY: return "device busy";
    case STATUS_DEVICE_NOT_READY: return "device not ready";
    case STATUS_INVALID_DEVICE_STATE: return "device in the wrong state";
    case STATUS_POWER_STATE_INVALID: return "device not powered for it";
    case STATUS_DEVICE_POWER_FAILURE: return "device power failure";
    case STATUS_PLUGPLAY_QUERY_VETOED: return "vetoed by a driver";
    case STATUS_INSUFFICIENT_RESOURCES:
    case STATUS_NO_MEMORY: return "out of resources";
    case STATUS_INVALID_PARAMETER: return "invalid parameter";
    case STATUS_INVALID_HANDLE: return "handle not open";
    case STATUS_NOT_IMPLEMENTED:
    case STATUS_NOT_SUPPORTED:
    case STATUS_INVALID_DEVICE_REQUEST: return "not supported by the device";
    case STATUS_DATA_ERROR:
    case STATUS_DEVICE_DATA_ERROR: return "data error";
    case STATUS_IO_DEVICE_ERROR:
    case STATUS_UNEXPECTED_IO_ERROR: return "device error";
    case STATUS_DEVICE_PROTOCOL_ERROR: return "protocol error";
    default: return "";
    }
}

// "head: detail (NAME)", or "head (NAME)" without a detail; a code the
// platform has no name for is shown in hex.
std::string Said(const std::string &head, const std::string &detail, NTSTATUS status)
{
    const char *name = vorn::StatusName(status);
    return head + (detail.empty() ? "" : ": " + detail) + " (" + (name != nullptr ? name : vorn::StatusText(status)) +
           ")";
}

std::string Printable(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        const auto byte = static_cast<unsigned char>(c);
        out += c == '\n' ? ' ' : byte >= 0x20 && byte < 0x7f ? c : '.'; // a binary answer stays on its line
    }
    while (!out.empty() && out.front() == ' ') out.erase(out.begin());
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // A port that floods (a streaming function) would fill the line.
    constexpr size_t kShown = 60;
    if (out.size() > kShown) out = out.substr(0, kShown) + "...";
    return out;
}

// How one exchange ended.
struct Exchange {
    bool sent = false, answered = false;
    // Unanswered: the status of the write or read that ended it. Answered:
    // STATUS_SUCCESS, not the last read's, since a read of an answer of
    // unknown length ends by its interval time-out (STATUS_TIMEOUT with data).
    NTSTATUS status = STATUS_SUCCESS;
    std::string answer; // printable
    std::string reason; // unanswered: why, in words
};

// The listing's words for an exchange.
std::string Outcome(const Exchange &x)
{
    if (x.answered) return Said("answered \"" + x.answer + "\"", "", x.status);
    return Said(x.sent ? "no answer" : "not sent", x.reason, x.status);
}

// Reads a port gives the answer in before the demo calls it unanswered: an
// answer arrives in a few, and a port streaming something else ends here.
constexpr int kMaxReads = 64;

// One exchange: the modem port is asked an AT command, the diagnostic port
// gets a line to echo. Each read ends by the port's time-outs, so an
// exchange without an answer ends too.
Exchange Talk(DemoPort &port, const std::string &what)
{
    Exchange x;
    const std::string line = port.modem ? what + "\r" : what;
    comm::DWORD n = 0;
    ++port.report.exchanges;
    x.status = comm::WriteFile(port.handle, line.data(), static_cast<comm::DWORD>(line.size()), &n);
    port.sent += n;
    if (!NT_SUCCESS(x.status) || n != line.size()) {
        // A write time-out is STATUS_TIMEOUT, a success code with fewer bytes.
        x.reason = StatusWords(x.status);
        if (x.reason.empty() && !NT_SUCCESS(x.status)) x.reason = "the write failed";
        if (NT_SUCCESS(x.status) || n != 0)
            x.reason += (x.reason.empty() ? "" : ", ") + std::to_string(n) + " of " + std::to_string(line.size()) +
                        " bytes written";
        return x;
    }
    x.sent = true;
    const std::string expect = port.modem ? "OK\r\n" : what;
    std::string got;
    int reads = 0;
    for (; reads < kMaxReads && got.find(expect) == std::string::npos; ++reads) {
        char buffer[256];
        n = 0;
        x.status = comm::ReadFile(port.handle, buffer, sizeof buffer, &n);
        if (!NT_SUCCESS(x.status) || n == 0) break;
        port.received += n;
        got.append(buffer, n);
    }
    x.answer = Printable(got);
    if (got.find(expect) != std::string::npos) {
        x.answered = true;
        x.status = STATUS_SUCCESS;
        ++port.report.answered;
        return x;
    }
    if (reads == kMaxReads) {
        x.reason = std::to_string(kMaxReads) + " reads brought other data" + (port.modem ? ", no OK" : "");
    } else {
        x.reason = StatusWords(x.status);
        if (x.reason.empty()) x.reason = NT_SUCCESS(x.status) ? "nothing came back" : "the read failed";
        if (!x.answer.empty()) x.reason += " after \"" + x.answer + "\"";
    }
    return x;
}

// Records an unanswered exchange and says it on `err`.
void NoteUnanswered(DemoPort &port, const std::string &what, const Exchange &x, std::ostream &err)
{
    if (x.answered) return;
    if (port.report.unansweredSent.empty()) {
        port.report.unansweredSent = what;
        port.report.unanswered = x.status;
    }
    err << "vornhost demo: " << port.report.name << " (" << port.report.device << "): "
        << Said("\"" + what + (x.sent ? "\" not answered" : "\" not sent"), x.reason, x.status) << "\n";
}

// A step of the whole system (sleep, wake, unplug): "done-words (NAME)" or
// "failed: words (NAME)", said on `err` when it failed.
std::string Step(const std::string &step, const std::string &done, NTSTATUS status, std::ostream &err)
{
    if (NT_SUCCESS(status)) return Said(done, "", status);
    err << "vornhost demo: " << Said("the " + step + " failed", StatusWords(status), status) << "\n";
    return Said("failed", StatusWords(status), status);
}

} // namespace

int RunDemo(const GlobalOptions &options, const DemoOptions &demo, std::ostream &out, std::ostream &err,
            DemoReport *report)
{
    DemoReport local;
    DemoReport &seen = report != nullptr ? *report : local;
    seen = DemoReport{};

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
    std::vector<DemoPort> comPorts;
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
        out << "  COM ports       " << ports.size() << "\n";
        for (auto &v : ports) {
            std::u16string data(reinterpret_cast<const char16_t *>(v.data.data()), v.data.size() / 2);
            while (!data.empty() && data.back() == 0) data.pop_back();
            out << "    " << vorn::ToUtf8(data) << "  " << v.name << "\n";
            DemoPort comPort;
            comPort.report.name = vorn::ToUtf8(data);
            comPort.report.device = v.name;
            comPort.modem = v.name.find("VORNhspt") != std::string::npos;
            comPorts.push_back(std::move(comPort));
        }

        // Talk to every port through the comm library, as an application.
        for (DemoPort &comPort : comPorts) {
            DemoPortReport &r = comPort.report;
            const std::string what = comPort.modem ? "ATI" : "vorn diagnostic echo";
            r.open = comm::OpenComm(r.name, false, &comPort.handle);
            if (!NT_SUCCESS(r.open)) {
                out << "  " << r.name << "  " << Said("cannot open", StatusWords(r.open), r.open) << "\n";
                err << "vornhost demo: " << r.name << " (" << r.device << "): "
                    << Said("cannot open", StatusWords(r.open), r.open) << "; nothing was sent to it\n";
                continue;
            }
            // Without its time-outs a read would wait for ever for an answer
            // that does not come.
            comm::COMMTIMEOUTS timeouts{};
            timeouts.ReadIntervalTimeout = 50;
            timeouts.ReadTotalTimeoutConstant = 1000;
            timeouts.WriteTotalTimeoutConstant = 1000;
            r.open = comm::SetCommTimeouts(comPort.handle, timeouts);
            if (!NT_SUCCESS(r.open)) {
                (void)comm::CloseHandle(comPort.handle);
                out << "  " << r.name << "  " << Said("cannot set its time-outs", StatusWords(r.open), r.open)
                    << "\n";
                err << "vornhost demo: " << r.name << " (" << r.device << "): "
                    << Said("cannot set its time-outs", StatusWords(r.open), r.open) << "; nothing was sent to it\n";
                continue;
            }
            Exchange x = Talk(comPort, what);
            out << "  " << r.name << (comPort.modem ? "  modem port       " : "  diagnostic port  ") << what
                << "  ->  " << Outcome(x) << "\n";
            NoteUnanswered(comPort, what, x, err);
        }

        // Sleep and wake with the ports open: the same handles go on.
        seen.sleep = pnp.SetSystemPowerState(PowerSystemSleeping3);
        out << "  sleep (S3)      " << Step("sleep (S3)", "asleep", seen.sleep, err) << "\n";
        seen.wake = pnp.SetSystemPowerState(PowerSystemWorking);
        out << "  wake (S0)       " << Step("wake (S0)", "awake", seen.wake, err) << "\n";
        for (DemoPort &comPort : comPorts) {
            if (!comPort.handle.valid()) continue;
            const std::string what = comPort.modem ? "AT+GMM" : "still here after the sleep";
            Exchange x = Talk(comPort, what);
            out << "  " << comPort.report.name << "  after wake       " << what << "  ->  " << Outcome(x) << "\n";
            NoteUnanswered(comPort, what, x, err);
        }

        // Unplug with the ports open: their I/O fails, the handles close.
        seen.unplug = host.Detach(port);
        out << "  unplug          " << Step("unplug", "unplugged", seen.unplug, err) << "\n";
        for (DemoPort &comPort : comPorts) {
            if (!comPort.handle.valid()) continue;
            char c = 0;
            comm::DWORD n = 0;
            comPort.report.afterUnplug = comm::WriteFile(comPort.handle, &c, 1, &n);
            (void)comm::CloseHandle(comPort.handle);
        }
        pnp.WaitIdle();

        out << "  summary\n";
        for (const DemoPort &comPort : comPorts) {
            const DemoPortReport &r = comPort.report;
            out << "    " << r.name << "  " << r.device << "  ";
            if (!NT_SUCCESS(r.open)) {
                out << Said("not opened", StatusWords(r.open), r.open) << "\n";
                continue;
            }
            const NTSTATUS after = r.afterUnplug;
            out << r.answered << " of " << r.exchanges << " exchanges answered, " << comPort.sent << " bytes sent, "
                << comPort.received << " received; a write after the unplug: "
                << (NT_SUCCESS(after) ? Said("accepted", "", after) : Said("refused", StatusWords(after), after))
                << "\n";
        }
    }

    for (const DemoPort &comPort : comPorts) seen.ports.push_back(comPort.report);
    const bool unanswered = std::any_of(seen.ports.begin(), seen.ports.end(), [](const DemoPortReport &r) {
        return !NT_SUCCESS(r.open) || r.answered < r.exchanges;
    });
    if (unanswered) return kDemoUnanswered;
    if (!NT_SUCCESS(seen.sleep) || !NT_SUCCESS(seen.wake) || !NT_SUCCESS(seen.unplug)) return kDemoStepFailed;
    return 0;
}

} // namespace vornhost
