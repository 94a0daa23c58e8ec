#include "vornhost/device_command.hpp"

#include <ntstatus.h>
#include <wdm.h>

#include <memory>
#include <ostream>

#include "pnp/driver_store.hpp"
#include "wdm/registry.hpp"
#include "wdm/status.hpp"

namespace vornhost {

namespace {

// Why an update failed, in words, for its status.
const char *UpdateFailure(NTSTATUS status)
{
    switch (status) {
    case STATUS_INVALID_PARAMETER: return "not an instance path (enumerator\\device-id\\instance-id)";
    case STATUS_NO_SUCH_DEVICE: return "the registry has no such device instance";
    case STATUS_NOT_FOUND: return "no installation file in the driver store matches its identifiers";
    default: return "the installation failed and changed nothing";
    }
}

} // namespace

int RunDeviceUpdate(const std::string &instancePath, vorn::Registry &registry, const vorn::pnp::DriverStore &store,
                    std::ostream &out, std::ostream &err)
{
    vorn::pnp::DriverMatch match;
    vorn::pnp::InstallResult installed;
    NTSTATUS status = store.Update(registry, instancePath, &match, &installed);
    if (!NT_SUCCESS(status)) {
        err << "vornhost device update: cannot update " << instancePath << ": " << UpdateFailure(status) << ": "
            << vorn::StatusText(status) << "\n";
        return 1;
    }
    std::string date, version;
    (void)registry.QueryString(installed.softwareKey, "DriverDate", &date);
    (void)registry.QueryString(installed.softwareKey, "DriverVersion", &version);
    out << instancePath << ": installed from " << match.infName << "\n"
        << "  driver          " << match.description;
    if (!version.empty()) out << ", version " << version << " of " << date;
    out << "\n";
    if (!installed.serviceName.empty()) out << "  service         " << installed.serviceName << "\n";
    out << "  software key    " << vorn::UserPathFromKernelPath(installed.softwareKey) << "\n";
    if (!installed.portName.empty()) out << "  port            " << installed.portName << "\n";
    return 0;
}

int RunDeviceUpdateCommand(const GlobalOptions &options, const DeviceOptions &device, std::ostream &out,
                           std::ostream &err)
{
    std::string file = RegistryFileFor(options);
    std::unique_ptr<vorn::Registry> registry;
    std::string error;
    NTSTATUS status = vorn::Registry::OpenFile(file, &registry, &error);
    if (!NT_SUCCESS(status)) {
        err << "vornhost device update: cannot open the registry " << file << ": " << error << ": "
            << vorn::StatusText(status) << "\n";
        return 1;
    }
    vorn::pnp::DriverStore store;
    std::string infDir = vorn::pnp::DriverStore::DefaultDirectory();
    status = store.AddDirectory(infDir, &error);
    if (!NT_SUCCESS(status)) {
        err << "vornhost device update: cannot read the installation files in " << infDir << ": " << error << ": "
            << vorn::StatusText(status) << "\n";
        return 1;
    }
    return RunDeviceUpdate(device.instancePath, *registry, store, out, err);
}

} // namespace vornhost
