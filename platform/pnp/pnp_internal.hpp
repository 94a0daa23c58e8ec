// What the PnP manager's files share: the device node, the root
// enumerator's driver, and the routines that send PnP and power IRPs to a
// device's stack and read the answers. PnP thread unless said otherwise.
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pnp/pnp_manager.hpp"

namespace vorn::pnp {

struct PnpManager::Node {
    PDEVICE_OBJECT pdo = nullptr; // referenced by the node
    Node *parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    unsigned depth = 0;
    std::string instancePath;
    std::string deviceId;
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string location;
    DEVICE_CAPABILITIES caps{};
    bool hasBusInfo = false;
    PNP_BUS_INFORMATION busInfo{};
    std::string enumKey, hardwareKey, softwareKey;
    std::string service, className, classGuid, infName, friendlyName, portName;
    PDRIVER_OBJECT driver = nullptr; // the function driver, holding a device reference
    std::string presetService;       // root devices bound without installation files
    DeviceState state = DeviceState::NotStarted;
    ULONG problem = CM_PROB_NONE;
    NTSTATUS problemStatus = STATUS_SUCCESS;
    DEVICE_POWER_STATE power = PowerDeviceUnspecified;
    // Failed after its start (it could not return to D0) and surprise-
    // removed in place: its stack goes once its handles are closed, the
    // node stays in the tree without a driver.
    bool removeWhenClosed = false;
    // A surprise-removed subtree's top, waiting in pending_: the device it
    // was taken from. That device's stack is removed only after this one,
    // as children go before their parent, however long handles keep it.
    Node *formerParent = nullptr;
};

namespace detail {

constexpr std::string_view kEnumRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
constexpr ULONG kPoolTag = 'PnpV';

// -------------------------------------------- the root enumerator (root_enumerator.cpp)

// A root device's extension points to this record; `missing` is set once
// the device was unplugged, so the next relations answer leaves it out.
struct RootPdo {
    RootDeviceConfig config;
    bool missing = false;
};

inline RootPdo *RootOf(PDEVICE_OBJECT d) { return *static_cast<RootPdo **>(d->DeviceExtension); }

NTSTATUS RootDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// --------------------------------------- IRPs to a device's stack (pnp_irps.cpp)

// Sends a PnP or power IRP to the top of the device's stack and waits.
NTSTATUS SendIrp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill,
                 ULONG_PTR *information = nullptr);
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill = {},
                 ULONG_PTR *information = nullptr);
// The answers of IRP_MN_QUERY_ID and IRP_MN_QUERY_DEVICE_TEXT; empty when
// the stack did not answer.
std::string QueryIdString(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, NTSTATUS *status = nullptr);
std::vector<std::string> QueryIdList(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type);
std::string QueryText(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type);

} // namespace detail
} // namespace vorn::pnp
