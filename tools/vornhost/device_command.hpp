// `vornhost device`: device instances as the registry records them, without
// booting a system.
//
//   device update INSTANCE   installs the driver store's best match for the
//                            device instance again (an explicit driver update)
//
// INSTANCE is the instance path, "enumerator\device-id\instance-id" (the
// tree of `demo` shows it). The update installs whatever the store ranks
// best for the identifiers the instance's Enum key records, newer than the
// installed driver or not: the installation file's AddReg runs again, so
// plain values go back to the file's, while FLG_ADDREG_NOCLOBBER values,
// the software key and the COM name stay. The device starts with the new
// installation at its next arrival (pnp/driver_store.hpp has the rules of
// installation).
//
// Results go to `out`; errors go to `err` and name the device instance and
// the status in words. Returns the exit code: 0 on success, 1 on an error.
#pragma once

#include <iosfwd>
#include <string>

#include "vornhost/options.hpp"

namespace vorn {
class Registry;
}
namespace vorn::pnp {
class DriverStore;
}

namespace vornhost {

struct DeviceOptions {
    std::string instancePath;
};

// Opens the registry file and the driver store (DriverStore::DefaultDirectory)
// and runs the update.
int RunDeviceUpdateCommand(const GlobalOptions &options, const DeviceOptions &device, std::ostream &out,
                           std::ostream &err);

int RunDeviceUpdate(const std::string &instancePath, vorn::Registry &registry, const vorn::pnp::DriverStore &store,
                    std::ostream &out, std::ostream &err);

} // namespace vornhost
