#include "vornhost/demo_command.hpp"

#include <ostream>

#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "usbhost/host_controller.hpp"
#include "usbhost/model_loader.hpp"
#include "wdm/platform.hpp"
#include "wdm/registry.hpp"
#include "wdm/status.hpp"
#include "wdm/wide.hpp"

namespace vornhost {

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
    out << "vorn platform up\n"
        << "  registry        " << *platformOptions.registryFile << "\n";

    std::vector<vorn::RegValue> ports;
    std::string serialComm = std::string(vorn::kDeviceMapPath) + "\\SERIALCOMM";
    NTSTATUS status = platform->registry().EnumValues(serialComm, &ports);
    if (!NT_SUCCESS(status)) {
        err << "vornhost demo: cannot read " << vorn::UserPathFromKernelPath(serialComm) << ": "
            << vorn::StatusText(status) << "\n";
        return 1;
    }
    out << "  serial ports    " << ports.size() << "\n";
    for (auto &v : ports) {
        std::u16string data(reinterpret_cast<const char16_t *>(v.data.data()), v.data.size() / 2);
        while (!data.empty() && data.back() == 0) data.pop_back();
        out << "    " << v.name << " = " << vorn::ToUtf8(data) << "\n";
    }

    // Plug and Play: the driver store and the device tree.
    vorn::pnp::DriverStore store;
    std::string infDir = vorn::pnp::DriverStore::DefaultDirectory();
    std::string error;
    status = store.AddDirectory(infDir, &error);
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
        ports.clear();
        status = platform->registry().EnumValues(serialComm, &ports);
        if (NT_SUCCESS(status)) {
            out << "  COM ports       " << ports.size() << "\n";
            for (auto &v : ports) {
                std::u16string data(reinterpret_cast<const char16_t *>(v.data.data()), v.data.size() / 2);
                while (!data.empty() && data.back() == 0) data.pop_back();
                out << "    " << vorn::ToUtf8(data) << "  " << v.name << "\n";
            }
        }
    }
    return 0;
}

} // namespace vornhost
