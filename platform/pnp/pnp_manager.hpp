// The Plug and Play and power manager: the device tree, driver binding,
// start, enumeration of children, query-remove and query-stop, removal and
// surprise removal, and system sleep, hibernate, shutdown and resume.
//
// Device tree. Every device is a node: its physical device object (PDO),
// the identifiers and text its bus driver reports (IRP_MN_QUERY_ID,
// IRP_MN_QUERY_DEVICE_TEXT), its capabilities and bus information, its
// instance path "enumerator\device-id\instance-id" (upper case), and its
// registry keys under ...\Enum\<instance path>: the Enum key (HardwareID,
// CompatibleIDs, DeviceDesc, LocationInformation and what installation
// writes), the hardware key "Device Parameters" and, once a driver is
// installed, the software key under ...\Control\Class. A device whose
// capabilities do not report UniqueID gets the parent's ParentIdPrefix
// ("<depth>&<8 hex digits>&0", kept in the parent's Enum key) in front of
// its instance identifier, so its path is unique under its parent and the
// same at every arrival; the keys of a device that comes back are found
// again. Root devices (the host's buses, test buses) are created by the
// manager's own root enumerator under ROOT\...
//
// Binding. A new device is matched against the driver store (hardware
// identifiers before compatible ones); no match leaves it without a driver
// (problem CM_PROB_FAILED_INSTALL). A match is installed (registry keys, the
// service, the Ports class installer) once per device instance: an instance
// the registry records as installed (driver_store.hpp) starts at a later
// arrival with the service, software key, class, port and friendly name
// recorded there, without its installation running again, so what the user
// changed in its keys stays. It is installed again when the store holds a
// driver that supersedes the installed one, or when it is marked
// CONFIGFLAG_REINSTALL or CONFIGFLAG_FAILEDINSTALL; an installation that
// fails, or finds no driver, sets CONFIGFLAG_FAILEDINSTALL so the next
// arrival tries again, and a reinstall that fails leaves the installed
// driver in place to start. The Enum key's DeviceDesc is the bus's text
// until installation writes the model's, which later arrivals keep. Then the
// service's image is loaded
// (CM_PROB_DRIVER_FAILED_LOAD, or CM_PROB_FAILED_DRIVER_ENTRY when
// DriverEntry failed), its add-device routine called (CM_PROB_FAILED_ADD),
// the device started with IRP_MN_START_DEVICE (CM_PROB_FAILED_START; the
// stack is then removed and the device stays without a driver) and asked
// for its bus relations; new children go through the same steps, children
// no longer reported are surprise-removed.
//
// Removal. An orderly removal (RequestRemoval) asks the whole subtree with
// IRP_MN_QUERY_REMOVE_DEVICE, children first; open handles on any device of
// the subtree veto it (PNP_VetoOutstandingOpen), as does a driver that fails
// the query (PNP_VetoDevice, its status reported); a veto sends
// IRP_MN_CANCEL_REMOVE_DEVICE to every stack that was asked. Otherwise
// IRP_MN_REMOVE_DEVICE goes to every stack, children first, and the driver
// loses the device (its image unloads with its last device). A surprise
// removal (Unplug, or a child its bus no longer reports) sends
// IRP_MN_SURPRISE_REMOVAL to the subtree's started devices, children
// first, takes the subtree out of the tree, and sends IRP_MN_REMOVE_DEVICE
// to each device once no handle to its stack is open any more and its
// children are gone; until then the device is "removal pending" and a new
// device with the same instance path may already arrive.
//
// Power. SetSystemPowerState powers every started device down, children
// before parents, with IRP_MN_SET_POWER for the device state its
// capabilities map the system state to (D3 when unspecified) and the
// system power action in ShutdownType (S1-S3 sleep, S4 hibernate, S5
// shutdown); PowerSystemWorking powers them up again, parents before
// children, with the action of the sleep being left. A device that fails
// to return to D0 is a failed start: its children and then the device are
// surprise-removed, its stack is removed once its handles are closed, and
// it stays in the tree without a driver (CM_PROB_FAILED_START).
//
// Threads. One PnP thread (passive level) does all of the above, one job at
// a time; public operations post a job and wait for it (called on the PnP
// thread itself they run inline). IoInvalidateDeviceRelations and the
// closing of a device's last handle post jobs without waiting. Snapshots
// (Devices, Find, Interfaces) may be taken from any thread; treeLock_
// guards the nodes and is never held while a driver runs.
#pragma once

#include <wdm.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
class Platform;
}

namespace vorn::pnp {

class DriverStore;
class DriverLoader;

// Device problem codes (the platform's CM_PROB_* values).
inline constexpr ULONG CM_PROB_NONE = 0;
inline constexpr ULONG CM_PROB_FAILED_START = 10;
inline constexpr ULONG CM_PROB_FAILED_INSTALL = 28;
inline constexpr ULONG CM_PROB_FAILED_ADD = 31;
inline constexpr ULONG CM_PROB_FAILED_DRIVER_ENTRY = 37;
inline constexpr ULONG CM_PROB_DRIVER_FAILED_LOAD = 39;
// "CM_PROB_FAILED_START", or "" for CM_PROB_NONE.
const char *ProblemName(ULONG problem);
// What the problem means, in a sentence.
const char *ProblemText(ULONG problem);

// Why an operation was refused (the platform's PNP_VETO_TYPE values).
enum class VetoType : ULONG { None = 0, OutstandingOpen = 5, Device = 6 };
struct Veto {
    VetoType type = VetoType::None;
    std::string instancePath; // the device that refused
    NTSTATUS status = STATUS_SUCCESS; // the driver's status (PNP_VetoDevice)
};

enum class DeviceState {
    NotStarted,     // no driver, or its start failed (see problem)
    Started,
    Stopped,        // stopped by a query-stop and stop, not started again
    RemovalPending, // surprise-removed, waiting for its handles to close
};
const char *DeviceStateName(DeviceState state);

struct RootDeviceConfig {
    std::string deviceId;   // "ROOT\\NAME"
    std::string instanceId = "0000";
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string location;
    bool surpriseRemovalOk = true;
    // A device the platform itself drives (its driver registered with
    // DriverLoader::RegisterBuiltin): bound to this service without
    // installation files.
    std::string service;
};

struct DeviceInfo {
    std::string instancePath;
    std::string parent; // "" for root devices
    unsigned depth = 0; // root devices: 1
    std::string deviceId;
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string description;
    std::string location;
    std::string friendlyName; // from installation, or ""
    std::string service;      // the function driver's service, or ""
    std::string className;
    std::string classGuid;
    std::string infName;
    std::string portName; // the hardware key's PortName, or ""
    std::string hardwareKey;
    std::string softwareKey;
    DeviceState state = DeviceState::NotStarted;
    ULONG problem = CM_PROB_NONE;
    NTSTATUS problemStatus = STATUS_SUCCESS;
    DEVICE_CAPABILITIES capabilities{};
    bool hasBusInformation = false;
    PNP_BUS_INFORMATION busInformation{};
    DEVICE_POWER_STATE powerState = PowerDeviceUnspecified;
};

struct InterfaceInfo {
    GUID classGuid{};
    std::string symbolicLink; // "\??\..." as the platform names it
    std::string referenceString;
    std::string instancePath; // the device that registered it ("" once its removal has finished)
    bool enabled = false;
};

class PnpManager {
public:
    PnpManager(Platform &platform, DriverStore &store, DriverLoader &loader);
    // Removes every device (surprise removal, handles or not), then stops
    // the PnP thread.
    ~PnpManager();
    PnpManager(const PnpManager &) = delete;
    PnpManager &operator=(const PnpManager &) = delete;

    // A device of the root enumerator arrives and goes through binding
    // (above); returns once it and its children are processed. A device ID
    // or instance ID that is not a valid key name: STATUS_INVALID_PARAMETER;
    // an instance path in use: STATUS_OBJECT_NAME_COLLISION.
    NTSTATUS AddRootDevice(const RootDeviceConfig &root, std::string *instancePath = nullptr);
    // The root device is unplugged: surprise removal of its subtree.
    NTSTATUS UnplugRootDevice(const std::string &instancePath);
    // Orderly removal of a device and its children (above). Vetoed:
    // STATUS_PLUGPLAY_QUERY_VETOED with `veto` filled. Unknown device:
    // STATUS_NO_SUCH_DEVICE.
    NTSTATUS RequestRemoval(const std::string &instancePath, Veto *veto = nullptr);
    // Query-stop, stop and start again (a resource rebalance). Vetoed:
    // STATUS_PLUGPLAY_QUERY_VETOED; a device that is not started:
    // STATUS_INVALID_DEVICE_STATE.
    NTSTATUS StopAndRestart(const std::string &instancePath, Veto *veto = nullptr);
    // Asks a started device for its bus relations now.
    NTSTATUS Reenumerate(const std::string &instancePath);
    // Sleep (S1-S3), hibernate (S4), shut down (S5), or resume (S0).
    NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state);
    SYSTEM_POWER_STATE systemPowerState() const;

    // Returns once the PnP thread has nothing left to do.
    void WaitIdle();

    // Snapshots, in tree order (a parent before its children; devices whose
    // removal is pending last).
    std::vector<DeviceInfo> Devices() const;
    std::optional<DeviceInfo> Find(const std::string &instancePath) const;
    // The instances of a device interface class (enabled and disabled).
    std::vector<InterfaceInfo> Interfaces(const GUID &classGuid) const;
    // The tree as vornhost shows it, each line after `indent`.
    // `identifiers`: each device's hardware and compatible identifiers and
    // its location too.
    std::string FormatTree(const std::string &indent = "", bool identifiers = false) const;

private:
    struct Node;

    // Jobs.
    void ThreadMain();
    void Post(std::function<void()> job);
    NTSTATUS RunSync(std::function<NTSTATUS()> job);

    // Binding and enumeration (PnP thread).
    Node *CreateNode(Node *parent, PDEVICE_OBJECT pdo, NTSTATUS *status);
    void BindAndStart(Node *node);
    void LoadAndAdd(Node *node, const std::string &service, const std::string &imagePath);
    void StartNode(Node *node);
    void EnumerateChildren(Node *node);
    void FailStart(Node *node, NTSTATUS status);
    void FailPowerUp(Node *node, NTSTATUS status);
    void QueryCapabilities(Node *node);

    // Removal (PnP thread).
    void SurpriseRemoveSubtree(Node *node);
    void RemoveStack(Node *node);
    void FinishPendingRemovals();
    void RemoveEverything();
    void DeleteNode(Node *node);
    bool HasOpenHandles(Node *node) const;
    // Children in the tree, or surprise-removed ones still waiting; treeLock_.
    bool WaitsForChildren(const Node *node) const;

    std::vector<Node *> PostOrder(Node *top) const;
    Node *FindByPath(const std::string &instancePath) const; // treeLock_
    // Takes treeLock_ for the search; PnP thread only, so the node stays.
    Node *FindByPathLocked(const std::string &instancePath) const;
    Node *FindByPdo(PDEVICE_OBJECT pdo) const;               // treeLock_
    Node *FindPendingByPdo(PDEVICE_OBJECT pdo) const;        // treeLock_
    bool AnyRemovalWaitingInTree() const;                    // treeLock_
    DeviceInfo Snapshot(const Node &node) const;             // treeLock_

    Platform &platform_;
    DriverStore &store_;
    DriverLoader &loader_;
    PDRIVER_OBJECT rootDriver_ = nullptr;
    std::unique_ptr<Node> root_; // the tree's root (no device object)

    mutable std::mutex treeLock_;
    std::list<std::unique_ptr<Node>> pending_; // surprise-removed, waiting (treeLock_)
    SYSTEM_POWER_STATE systemState_ = PowerSystemWorking; // PnP thread; read under treeLock_
    POWER_ACTION lastAction_ = PowerActionNone;

    std::mutex jobLock_;
    std::condition_variable jobReady_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
};

} // namespace vorn::pnp
