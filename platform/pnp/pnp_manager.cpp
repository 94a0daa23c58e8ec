// The Plug and Play manager: the device tree and its PnP thread, binding and
// start, removal, the public operations and snapshots. The root enumerator
// (root_enumerator.cpp), the IRPs sent to a stack (pnp_irps.cpp) and system
// power (system_power.cpp) live beside it.
#include "pnp/pnp_manager.hpp"

#include <bugcodes.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>

#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_internal.hpp"
#include "wdm/driver_objects.hpp"
#include "wdm/io_private.hpp"
#include "wdm/object_namespace.hpp"
#include "wdm/platform.hpp"
#include "wdm/registry.hpp"
#include "wdm/status.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::pnp {

using namespace detail;

// ------------------------------------------------------------------ names

const char *ProblemName(ULONG problem)
{
    // A working device gets the empty string, and any code not listed gets CM_PROB_UNKNOWN, so
    // callers always receive printable text.
    switch (problem) {
    case CM_PROB_NONE: return "";
    case CM_PROB_FAILED_START: return "CM_PROB_FAILED_START";
    case CM_PROB_FAILED_INSTALL: return "CM_PROB_FAILED_INSTALL";
    case CM_PROB_FAILED_ADD: return "CM_PROB_FAILED_ADD";
    case CM_PROB_FAILED_DRIVER_ENTRY: return "CM_PROB_FAILED_DRIVER_ENTRY";
    case CM_PROB_DRIVER_FAILED_LOAD: return "CM_PROB_DRIVER_FAILED_LOAD";
    default: return "CM_PROB_UNKNOWN";
    }
}

// Readable counterpart of ProblemName; FormatTree prints it after the name and the numeric code.
const char *ProblemText(ULONG problem)
{
    switch (problem) {
    case CM_PROB_NONE: return "This device is working properly.";
    case CM_PROB_FAILED_START: return "This device cannot start.";
    case CM_PROB_FAILED_INSTALL: return "The drivers for this device are not installed.";
    case CM_PROB_FAILED_ADD: return "The driver could not create a device for it.";
    case CM_PROB_FAILED_DRIVER_ENTRY: return "The driver was loaded but its entry point failed.";
    case CM_PROB_DRIVER_FAILED_LOAD: return "The driver image could not be loaded.";
    default: return "The device has a problem.";
    }
}

const char *DeviceStateName(DeviceState state)
{
    switch (state) {
    case DeviceState::NotStarted: return "not started";
    case DeviceState::Started: return "started";
    case DeviceState::Stopped: return "stopped";
    case DeviceState::RemovalPending: return "removal pending";
    }
    // Reached only for a value outside the enumerators handled above.
    return "?";
}

namespace {

// Checks one part of an instance path before the parts are joined with a backslash: 1 to 200
// bytes, no control character below 0x20 and no comma. A device ID needs exactly one inner
// backslash ("ROOT\\X" passes, "ROOT\\" and "\\X" fail), and an instance ID needs none, so a
// joined path always has exactly two separators.
bool ValidIdPart(std::string_view s, bool allowOneBackslash)
{
    if (s.empty() || s.size() > 200) return false;
    size_t backslashes = std::count(s.begin(), s.end(), '\\');
    if (backslashes != (allowOneBackslash ? 1u : 0u)) return false;
    if (allowOneBackslash && (s.front() == '\\' || s.back() == '\\')) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == ',') return false;
    return true;
}

// 32-bit FNV-1a over the bytes, using the standard offset basis and prime. Equal input always
// gives an equal hash, and that keeps a derived ParentIdPrefix stable from one arrival to the
// next.
uint32_t Fnv1a(std::string_view s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

} // namespace

// -------------------------------------------------------------- lifecycle

PnpManager::PnpManager(Platform &platform, DriverStore &store, DriverLoader &loader)
    : platform_(platform), store_(store), loader_(loader), root_(std::make_unique<Node>())
{
    // The root node stands for the top of the tree. It is marked Started so that nodes under it
    // are treated as live, and every lookup and snapshot skips it explicitly.
    root_->instancePath = "HTREE\\ROOT\\0";
    root_->state = DeviceState::Started;
    // AddRootDevice creates each root PDO on this driver object; without it no device can exist,
    // so failing to create it stops the system.
    NTSTATUS status = LoadDriverObject(u"PnpManager", RootDriverEntry,
                                       u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PnpManager",
                                       &rootDriver_);
    if (!NT_SUCCESS(status))
        verifier::BugCheck(PNP_DETECTED_FATAL_ERROR, "the root enumerator could not be created", nullptr, status);
    // Every posted job runs on this one thread, one at a time, in the order it was posted.
    thread_ = std::thread([this] { ThreadMain(); });
    // Bus relations that a driver reports as changed are handled on the PnP thread. The node is
    // looked up by PDO when the job runs, because it may have been removed between the report and
    // the job; other relation types are ignored.
    platform_.SetRelationsHook([this](PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type) {
        if (type != BusRelations) return;
        Post([this, device] {
            Node *node;
            {
                std::lock_guard g(treeLock_);
                node = FindByPdo(device);
            }
            if (node != nullptr) EnumerateChildren(node);
        });
    });
    // A closed handle posts a removal pass only when something is waiting for handles (a pending
    // subtree, or a node failed in place), so an ordinary close costs only a lock.
    platform_.SetHandleClosedHook([this](PDEVICE_OBJECT) {
        {
            std::lock_guard g(treeLock_);
            if (pending_.empty() && !AnyRemovalWaitingInTree()) return;
        }
        Post([this] { FinishPendingRemovals(); });
    });
}

PnpManager::~PnpManager()
{
    // Removal runs as a job before the hooks are cleared and the thread is stopped, so drivers can
    // still post during it; once the hooks are cleared, no new job can come from a driver.
    RunSync([this] {
        RemoveEverything();
        return STATUS_SUCCESS;
    });
    platform_.SetRelationsHook({});
    platform_.SetHandleClosedHook({});
    {
        std::lock_guard g(jobLock_);
        // Set under jobLock_: each Post either queues before this point, and the thread still
        // drains that job, or sees the flag and drops its job.
        stopping_ = true;
    }
    jobReady_.notify_all();
    thread_.join();
    // Unloaded last, after RemoveEverything has deleted every root PDO created on this driver.
    UnloadDriverObject(rootDriver_);
}

void PnpManager::ThreadMain()
{
    // Lets RunSync recognise a call made from inside a job and run it inline.
    threadId_ = std::this_thread::get_id();
    std::unique_lock g(jobLock_);
    for (;;) {
        // The loop exits only once stopping_ is set and the queue is empty, so jobs queued before
        // the stop still run.
        jobReady_.wait(g, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return; // stopping, nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // busy_ covers the job while the lock is released, so WaitIdle cannot return between the
        // pop and the job's end.
        busy_ = true;
        g.unlock();
        // Runs without jobLock_, so a job may Post further jobs; they run after it finishes.
        job();
        g.lock();
        busy_ = false;
        // idle_ is signalled only when the queue is empty after a job, and WaitIdle still rechecks
        // both conditions.
        if (jobs_.empty()) idle_.notify_all();
    }
}

void PnpManager::Post(std::function<void()> job)
{
    // Signalled under the lock: once the destructor has taken it to stop
    // the thread, no Post is still touching jobReady_.
    std::lock_guard g(jobLock_);
    // After the stop, a posted job is dropped without running.
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    jobReady_.notify_one();
}

NTSTATUS PnpManager::RunSync(std::function<NTSTATUS()> job)
{
    // A job that is already on the PnP thread runs inline, because queuing it would wait on a
    // future that only this thread can fulfil.
    if (std::this_thread::get_id() == threadId_) return job();
    verifier::RequirePassive("a Plug and Play operation");
    // The packaged_task is held through a shared_ptr because std::function needs a copyable
    // callable and a packaged_task is move-only.
    auto task = std::make_shared<std::packaged_task<NTSTATUS()>>(std::move(job));
    std::future<NTSTATUS> result = task->get_future();
    Post([task] { (*task)(); });
    // Blocks until the job has run on the PnP thread; an exception the job throws is rethrown here
    // by get.
    return result.get();
}

void PnpManager::WaitIdle()
{
    std::unique_lock g(jobLock_);
    // Returns only when no job is queued or running, so follow-up jobs an operation triggered (a
    // relations hook, say) have finished too.
    idle_.wait(g, [this] { return jobs_.empty() && !busy_; });
}

// ----------------------------------------------------------------- lookups

PnpManager::Node *PnpManager::FindByPath(const std::string &instancePath) const
{
    // Instance paths are stored upper-cased, so matching is case-insensitive. Only the live tree
    // is searched, not pending_, so a path whose device waits for its handles can already be
    // reused; the caller holds treeLock_.
    std::string want = UpcaseUtf8(instancePath);
    for (Node *n : PostOrder(root_.get()))
        if (n != root_.get() && n->instancePath == want) return n;
    return nullptr;
}

PnpManager::Node *PnpManager::FindByPathLocked(const std::string &instancePath) const
{
    // Takes treeLock_ around FindByPath for callers that do not hold it; the node is used after
    // the lock is released.
    std::lock_guard g(treeLock_);
    return FindByPath(instancePath);
}

PnpManager::Node *PnpManager::FindByPdo(PDEVICE_OBJECT pdo) const
{
    // Live tree only; FindPendingByPdo covers subtrees waiting in pending_.
    for (Node *n : PostOrder(root_.get()))
        if (n != root_.get() && n->pdo == pdo) return n;
    return nullptr;
}

bool PnpManager::AnyRemovalWaitingInTree() const
{
    // Finds nodes that FailPowerUp left in the tree waiting for their handles to close.
    for (Node *n : PostOrder(root_.get()))
        if (n->removeWhenClosed) return true;
    return false;
}

PnpManager::Node *PnpManager::FindPendingByPdo(PDEVICE_OBJECT pdo) const
{
    // Searches every node of every pending subtree, not only its top; the caller holds treeLock_.
    for (auto &p : pending_)
        for (Node *n : PostOrder(p.get()))
            if (n->pdo == pdo) return n;
    return nullptr;
}

// Children come before their parent, so removal always acts on leaves first. The result is a
// snapshot of pointers, so callers take it under treeLock_.
std::vector<PnpManager::Node *> PnpManager::PostOrder(Node *top) const
{
    std::vector<Node *> out;
    std::function<void(Node *)> walk = [&](Node *n) {
        for (auto &c : n->children) walk(c.get());
        out.push_back(n);
    };
    walk(top);
    return out;
}

bool PnpManager::HasOpenHandles(Node *node) const
{
    // Walks from the PDO up through every attached device; a reference on any of them counts as an
    // open handle. The device database lock keeps the chain from changing during the walk.
    std::lock_guard g(DeviceDatabaseLock());
    for (PDEVICE_OBJECT d = node->pdo; d != nullptr; d = d->AttachedDevice)
        if (d->ReferenceCount > 0) return true;
    return false;
}

// ----------------------------------------------------------------- binding

PnpManager::Node *PnpManager::CreateNode(Node *parent, PDEVICE_OBJECT pdo, NTSTATUS *status)
{
    auto node = std::make_unique<Node>();
    node->pdo = pdo;
    node->parent = parent;
    node->depth = parent->depth + 1;
    // The device ID is the only query whose failure discards the node; the other queries leave
    // their fields empty when they fail.
    node->deviceId = QueryIdString(pdo, BusQueryDeviceID, status);
    if (!NT_SUCCESS(*status)) return nullptr;
    node->instanceId = QueryIdString(pdo, BusQueryInstanceID);
    node->hardwareIds = QueryIdList(pdo, BusQueryHardwareIDs);
    node->compatibleIds = QueryIdList(pdo, BusQueryCompatibleIDs);
    node->description = QueryText(pdo, DeviceTextDescription);
    node->location = QueryText(pdo, DeviceTextLocationInformation);
    QueryCapabilities(node.get());
    ULONG_PTR info = 0;
    if (NT_SUCCESS(SendPnp(pdo, IRP_MN_QUERY_BUS_INFORMATION, {}, &info)) && info != 0) {
        node->hasBusInfo = true;
        // The bus information is copied out of the pool buffer, and the buffer is freed here.
        node->busInfo = *reinterpret_cast<PPNP_BUS_INFORMATION>(info);
        ExFreePool(reinterpret_cast<PVOID>(info));
    }
    // Validation runs after all the queries. An empty instance ID is allowed and becomes "0"
    // below.
    if (!ValidIdPart(node->deviceId, true) || (!node->instanceId.empty() && !ValidIdPart(node->instanceId, false))) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }

    Registry &reg = platform_.registry();
    std::string instance = node->instanceId.empty() ? "0" : node->instanceId;
    // A device whose ID is unique only under its parent gets a prefix from that parent; a root
    // device is exempt. Example: a parent at depth 1 with path "ROOT\\BUS\\0" gives the prefix
    // "2&hhhhhhhh&0", where hhhhhhhh is Fnv1a of that path in hex, so instance "3" becomes
    // "2&hhhhhhhh&0&3".
    if (!node->caps.UniqueID && parent != root_.get()) {
        // Unique only under its parent: the parent's prefix makes it unique
        // in the system, and the same at every arrival.
        std::string prefix;
        // A prefix already recorded under the parent's enum key wins over a recomputed one, so the
        // instance path stays the same at later arrivals.
        if (!NT_SUCCESS(reg.QueryString(parent->enumKey, "ParentIdPrefix", &prefix)) || prefix.empty()) {
            char buffer[40];
            // depth + 1 is the child's depth; with %08x the result fits easily in 40 bytes.
            std::snprintf(buffer, sizeof buffer, "%u&%08x&0", parent->depth + 1, Fnv1a(parent->instancePath));
            prefix = buffer;
            (void)reg.SetString(parent->enumKey, "ParentIdPrefix", prefix);
        }
        instance = prefix + "&" + instance;
    }
    // The device ID "usb\\dev" with instance "1" gives "USB\\DEV\\1".
    node->instancePath = UpcaseUtf8(node->deviceId + "\\" + instance);
    {
        std::lock_guard g(treeLock_);
        // Two PDOs reporting one path is fatal; the check runs before anything is written under
        // the path.
        if (FindByPath(node->instancePath) != nullptr)
            verifier::BugCheck(PNP_DETECTED_FATAL_ERROR,
                               ("two devices report the instance path " + node->instancePath).c_str(), pdo, 1,
                               reinterpret_cast<ULONG_PTR>(pdo));
    }
    node->enumKey = std::string(kEnumRoot) + "\\" + node->instancePath;
    node->hardwareKey = node->enumKey + "\\Device Parameters";
    (void)reg.CreateKey(node->enumKey);
    (void)reg.CreateKey(node->hardwareKey);
    if (!node->hardwareIds.empty()) (void)reg.SetMultiString(node->enumKey, "HardwareID", node->hardwareIds);
    if (!node->compatibleIds.empty()) (void)reg.SetMultiString(node->enumKey, "CompatibleIDs", node->compatibleIds);
    // The bus's description names a new instance until installation writes
    // its model's; an installed instance that comes back keeps that one.
    std::string recorded;
    // DeviceDesc is written only when none is recorded, so a description written by an earlier
    // installation survives.
    if (!node->description.empty() && !NT_SUCCESS(reg.QueryString(node->enumKey, "DeviceDesc", &recorded)))
        (void)reg.SetString(node->enumKey, "DeviceDesc", node->description);
    if (!node->location.empty()) (void)reg.SetString(node->enumKey, "LocationInformation", node->location);
    // The PDO gets its path and hardware key now; its software key stays empty until BindAndStart
    // finds an installed driver.
    SetDeviceInstancePath(pdo, ToUtf16(node->instancePath));
    SetDeviceRegistryKeys(pdo, node->hardwareKey, "");

    Node *raw = node.get();
    std::lock_guard g(treeLock_);
    // The node becomes visible only after its setup is done. node->pdo keeps the caller's
    // reference, and DeleteNode releases it.
    parent->children.push_back(std::move(node));
    *status = STATUS_SUCCESS;
    return raw;
}

void PnpManager::QueryCapabilities(Node *node)
{
    // Address and UINumber start at all ones, the conventional "not available" value, so a stack
    // that leaves them untouched reports neither.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = static_cast<ULONG>(-1);
    caps.UINumber = static_cast<ULONG>(-1);
    NTSTATUS status = SendPnp(node->pdo, IRP_MN_QUERY_CAPABILITIES,
                              [&caps](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceCapabilities.Capabilities = &caps; });
    // When the query fails, the node keeps whatever capabilities it had before.
    if (!NT_SUCCESS(status)) return;
    std::lock_guard g(treeLock_);
    node->caps = caps;
}

void PnpManager::BindAndStart(Node *node)
{
    // Shared failure path: it records the problem and status and leaves the node NotStarted in the
    // tree, without a driver.
    auto setProblem = [this, node](ULONG problem, NTSTATUS status) {
        std::lock_guard g(treeLock_);
        node->problem = problem;
        node->problemStatus = status;
        node->state = DeviceState::NotStarted;
    };
    // A preset service (set by AddRootDevice from the root device's config) skips the driver store
    // and loads with no image path.
    if (!node->presetService.empty()) {
        (void)platform_.registry().SetString(node->enumKey, "Service", node->presetService);
        {
            std::lock_guard g(treeLock_);
            node->service = node->presetService;
        }
        LoadAndAdd(node, node->presetService, "");
        return;
    }
    // Installed once: an instance the registry records as installed starts
    // with that, unless the store now holds a driver that supersedes it; an
    // installation that fails or finds no driver is marked, and the next
    // arrival tries again.
    Registry &reg = platform_.registry();
    InstalledDriver installed;
    bool isInstalled = DriverStore::ReadInstalled(reg, node->instancePath, &installed);
    std::optional<DriverMatch> match = store_.FindBest(node->hardwareIds, node->compatibleIds);
    // Installs when the store has a match and the instance is either not installed yet or its
    // recorded driver is superseded by the match.
    if (match && (!isInstalled || store_.Supersedes(*match, installed))) {
        NTSTATUS status = DriverStore::Install(reg, *match, node->instancePath, nullptr);
        if (NT_SUCCESS(status)) {
            isInstalled = DriverStore::ReadInstalled(reg, node->instancePath, &installed);
            // A successful install whose result cannot be read back is treated as a failed one.
            if (!isInstalled) status = STATUS_REGISTRY_CORRUPT; // what was just written does not read back
        }
        // A reinstall that failed wrote nothing: the device starts with the
        // driver it has, and its next arrival tries the newer one again.
        if (!NT_SUCCESS(status) && !isInstalled) {
            (void)DriverStore::MarkInstallFailed(reg, node->instancePath);
            setProblem(CM_PROB_FAILED_INSTALL, status);
            return;
        }
    }
    // No match in the store and nothing recorded: the instance is marked failed, and its next
    // arrival tries again.
    if (!isInstalled) {
        (void)DriverStore::MarkInstallFailed(reg, node->instancePath);
        setProblem(CM_PROB_FAILED_INSTALL, STATUS_NO_SUCH_DEVICE);
        return;
    }
    {
        std::lock_guard g(treeLock_);
        node->softwareKey = installed.softwareKey;
        node->service = installed.serviceName;
        node->className = installed.className;
        node->classGuid = installed.classGuid;
        node->infName = installed.infName;
        node->friendlyName = installed.friendlyName;
        node->portName = installed.portName;
    }
    // The PDO now gets the software key as well as the hardware key.
    SetDeviceRegistryKeys(node->pdo, node->hardwareKey, node->softwareKey);
    // An installed entry may name no service; such a device gets the install problem instead of a
    // load attempt.
    if (installed.serviceName.empty()) {
        setProblem(CM_PROB_FAILED_INSTALL, STATUS_NO_SUCH_DEVICE);
        return;
    }
    LoadAndAdd(node, installed.serviceName, installed.imagePath);
}

void PnpManager::LoadAndAdd(Node *node, const std::string &service, const std::string &imagePath)
{
    auto setProblem = [this, node](ULONG problem, NTSTATUS status) {
        std::lock_guard g(treeLock_);
        node->problem = problem;
        node->problemStatus = status;
        node->state = DeviceState::NotStarted;
    };
    PDRIVER_OBJECT driver = nullptr;
    std::string error;
    NTSTATUS status = loader_.Load(service, imagePath, &driver, &error);
    if (!NT_SUCCESS(status)) {
        // These three statuses count as the image itself failing to load. Any other failure from
        // Load is reported as a failed entry point.
        bool imageProblem = status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_INVALID_IMAGE_FORMAT ||
                            status == STATUS_IMAGE_ALREADY_LOADED;
        setProblem(imageProblem ? CM_PROB_DRIVER_FAILED_LOAD : CM_PROB_FAILED_DRIVER_ENTRY, status);
        return;
    }
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    status = addDevice != nullptr ? addDevice(driver, node->pdo) : STATUS_INVALID_DEVICE_REQUEST;
    // An AddDevice that succeeds without attaching anything leaves the PDO on top of its own
    // stack, and that counts as a failure.
    if (NT_SUCCESS(status) && IoGetAttachedDevice(node->pdo) == node->pdo) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        setProblem(CM_PROB_FAILED_ADD, status);
        // The driver is unloaded only if nothing else still uses it.
        loader_.UnloadIfIdle(driver);
        return;
    }
    // One reference per device that uses the driver; RemoveStack releases it.
    loader_.AddDeviceReference(driver);
    {
        std::lock_guard g(treeLock_);
        node->driver = driver;
    }
    StartNode(node);
}

void PnpManager::StartNode(Node *node)
{
    // Queried again because the function driver attached by AddDevice may change what the bus
    // reported.
    QueryCapabilities(node); // the function driver may change what the bus said
    NTSTATUS status = SendPnp(node->pdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        FailStart(node, status);
        return;
    }
    {
        std::lock_guard g(treeLock_);
        node->state = DeviceState::Started;
        node->problem = CM_PROB_NONE;
        node->problemStatus = STATUS_SUCCESS;
        node->power = PowerDeviceD0;
    }
    // A new start enumerates its children at once, and each child is bound and started the same
    // way, so one start brings up the whole subtree inside this job.
    EnumerateChildren(node);
}

void PnpManager::FailStart(Node *node, NTSTATUS status)
{
    // The stack goes (the device object stays, without a driver), and its
    // children with it.
    for (auto &c : std::vector<Node *>([&] {
             std::vector<Node *> v;
             for (auto &x : node->children) v.push_back(x.get());
             return v;
         }()))
        SurpriseRemoveSubtree(c);
    // The stack is removed at once, with no surprise removal and no wait for handles; the node
    // stays in the tree as NotStarted.
    RemoveStack(node);
    std::lock_guard g(treeLock_);
    node->state = DeviceState::NotStarted;
    node->problem = CM_PROB_FAILED_START;
    node->problemStatus = status;
    node->power = PowerDeviceUnspecified;
}

void PnpManager::FailPowerUp(Node *node, NTSTATUS status)
{
    // A device that cannot return to D0 has failed: it is taken out of
    // service as a failed start, the way the platform treats a device that
    // reports itself failed. Its children are surprise-removed, then the
    // device itself; its stack is removed once no handle is open any more
    // (FinishPendingRemovals), and the node stays in the tree, without a
    // driver, with CM_PROB_FAILED_START and the status.
    std::vector<Node *> children;
    {
        std::lock_guard g(treeLock_);
        for (auto &c : node->children) children.push_back(c.get());
    }
    for (Node *c : children) SurpriseRemoveSubtree(c);
    (void)SendPnp(node->pdo, IRP_MN_SURPRISE_REMOVAL);
    {
        std::lock_guard g(treeLock_);
        // removeWhenClosed lets FinishPendingRemovals find this node inside the live tree, where
        // it stays after its stack goes.
        node->state = DeviceState::RemovalPending;
        node->problem = CM_PROB_FAILED_START;
        node->problemStatus = status;
        node->removeWhenClosed = true;
    }
    // Runs at once, so a device with no open handle loses its stack now; otherwise the
    // handle-closed hook runs this again later.
    FinishPendingRemovals();
}

void PnpManager::EnumerateChildren(Node *node)
{
    // Only a started device is asked, so a stopped or failed parent keeps the children it has.
    if (node->state != DeviceState::Started) return;
    ULONG_PTR info = 0;
    NTSTATUS status = SendPnp(
        node->pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = BusRelations; }, &info);
    if (!NT_SUCCESS(status)) return; // no bus: the children stay as they are
    std::vector<PDEVICE_OBJECT> reported;
    // A successful reply with no relations list means no children, and every current child is then
    // surprise-removed.
    if (auto *rel = reinterpret_cast<PDEVICE_RELATIONS>(info)) {
        reported.assign(rel->Objects, rel->Objects + rel->Count);
        ExFreePool(rel);
    }
    std::vector<Node *> gone;
    {
        std::lock_guard g(treeLock_);
        for (auto &c : node->children)
            if (std::find(reported.begin(), reported.end(), c->pdo) == reported.end()) gone.push_back(c.get());
    }
    // Missing children leave the tree before new ones are created, so a new device with the same
    // instance path does not collide with the departing node.
    for (Node *c : gone) SurpriseRemoveSubtree(c);
    for (PDEVICE_OBJECT pdo : reported) {
        bool known;
        {
            // A device whose removal is pending (surprise-removed, waiting
            // for its handles) is known too: reported again by a confused
            // bus, it gets neither a second node nor a new start.
            std::lock_guard g(treeLock_);
            known = std::any_of(node->children.begin(), node->children.end(),
                                [pdo](const std::unique_ptr<Node> &c) { return c->pdo == pdo; }) ||
                    FindPendingByPdo(pdo) != nullptr;
        }
        if (known) {
            // The relations list carries one reference per object; a known device already holds
            // its own, so this one is dropped.
            ObDereferenceObject(pdo); // the relations' reference; the node holds its own
            continue;
        }
        NTSTATUS created;
        // On success the node takes over the reference from the relations list; on failure it is
        // dropped just below.
        Node *child = CreateNode(node, pdo, &created); // keeps the relations' reference
        if (child == nullptr) {
            ObDereferenceObject(pdo);
            continue;
        }
        // New children start one at a time, in the order the bus reported them.
        BindAndStart(child);
    }
}

// ----------------------------------------------------------------- removal

void PnpManager::RemoveStack(Node *node)
{
    (void)SendPnp(node->pdo, IRP_MN_REMOVE_DEVICE);
    // REMOVE_DEVICE goes out whatever its result; the driver reference is released only after the
    // node is unlinked from it under the lock.
    PDRIVER_OBJECT driver;
    {
        std::lock_guard g(treeLock_);
        driver = node->driver;
        node->driver = nullptr;
        node->state = DeviceState::NotStarted;
        node->power = PowerDeviceUnspecified;
    }
    if (driver != nullptr) loader_.ReleaseDeviceReference(driver);
}

void PnpManager::DeleteNode(Node *node)
{
    // Unlinks a node whose stack is removed and whose children are gone.
    std::unique_ptr<Node> owned;
    {
        std::lock_guard g(treeLock_);
        // A live node, or a pending node below the top of its subtree, is owned by its parent's
        // children. A pending top has a null parent and is owned by pending_.
        auto take = [&](std::vector<std::unique_ptr<Node>> &v) {
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (it->get() == node) {
                    owned = std::move(*it);
                    v.erase(it);
                    return true;
                }
            }
            return false;
        };
        if (node->parent == nullptr || !take(node->parent->children)) {
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->get() == node) {
                    owned = std::move(*it);
                    pending_.erase(it);
                    break;
                }
            }
        }
    }
    // Releases the PDO reference the node has held since CreateNode; the node itself is freed when
    // owned goes out of scope.
    if (owned && owned->pdo != nullptr) ObDereferenceObject(owned->pdo);
}

void PnpManager::SurpriseRemoveSubtree(Node *top)
{
    std::vector<Node *> order;
    {
        std::lock_guard g(treeLock_);
        // Post-order, so every child gets SURPRISE_REMOVAL before its parent.
        order = PostOrder(top);
    }
    for (Node *n : order) {
        // Only a stack that was started or stopped gets the IRP; a NotStarted node (failed,
        // without a driver) is only marked.
        if (n->state == DeviceState::Started || n->state == DeviceState::Stopped)
            (void)SendPnp(n->pdo, IRP_MN_SURPRISE_REMOVAL);
        std::lock_guard g(treeLock_);
        n->state = DeviceState::RemovalPending;
    }
    {
        // Out of the tree: a device with the same instance path may arrive
        // while this one waits for its handles to close.
        std::lock_guard g(treeLock_);
        // top must be in the live tree with a non-null parent.
        auto &siblings = top->parent->children;
        for (auto it = siblings.begin(); it != siblings.end(); ++it) {
            if (it->get() == top) {
                pending_.push_back(std::move(*it));
                siblings.erase(it);
                break;
            }
        }
        // formerParent keeps the link, so WaitsForChildren and RequestRemoval's veto still count
        // this subtree under its old parent.
        top->formerParent = top->parent;
        top->parent = nullptr;
    }
    FinishPendingRemovals();
}

bool PnpManager::WaitsForChildren(const Node *node) const
{
    // A node is removed only after every child is gone, whether that child is still linked or
    // waits in pending_ with this node as its former parent.
    if (!node->children.empty()) return true;
    for (const auto &p : pending_)
        if (p->formerParent == node) return true;
    return false;
}

void PnpManager::FinishPendingRemovals()
{
    // Repeats until a full pass removes nothing. The candidates are rebuilt after each removal,
    // because DeleteNode may free nodes in the list and may unblock their parents.
    for (bool progress = true; progress;) {
        progress = false;
        std::vector<Node *> candidates;
        {
            std::lock_guard g(treeLock_);
            for (auto &p : pending_)
                for (Node *n : PostOrder(p.get()))
                    if (!WaitsForChildren(n)) candidates.push_back(n);
            // Also picks up nodes that FailPowerUp left in the live tree.
            for (Node *n : PostOrder(root_.get()))
                if (n->removeWhenClosed && !WaitsForChildren(n)) candidates.push_back(n);
        }
        for (Node *n : candidates) {
            // A node with an open handle stays; the handle-closed hook posts this pass again.
            if (HasOpenHandles(n)) continue;
            bool inTree = false;
            {
                // A device failed in place stays in the tree; everything
                // else here is a pending removal and goes.
                std::lock_guard g(treeLock_);
                // A pending subtree's top has a null parent, so only a node still linked below
                // root_ reaches it.
                for (Node *p = n; p != nullptr && !inTree; p = p->parent) inTree = p == root_.get();
                // Cleared before RemoveStack, so no later pass picks the node again.
                n->removeWhenClosed = false;
            }
            RemoveStack(n);
            // A node failed in place keeps its place, now without a driver, because RemoveStack
            // left it NotStarted.
            if (!inTree) DeleteNode(n);
            progress = true;
            break; // the tree changed: look again
        }
    }
}

void PnpManager::RemoveEverything()
{
    std::vector<Node *> roots;
    {
        std::lock_guard g(treeLock_);
        for (auto &c : root_->children) roots.push_back(c.get());
    }
    for (Node *r : roots) {
        // For a device the root enumerator created, its RootPdo record is flagged missing before
        // removal, as UnplugRootDevice does.
        if (r->pdo->DriverObject == rootDriver_) RootOf(r->pdo)->missing = true;
        SurpriseRemoveSubtree(r);
    }
    // Whatever still waits for handles goes now; its handles see a device
    // that is gone.
    for (;;) {
        // Unlike FinishPendingRemovals, open handles do not hold anything back here; it takes the
        // first node with no remaining children each time until pending_ is empty.
        Node *n = nullptr;
        {
            std::lock_guard g(treeLock_);
            for (auto &p : pending_) {
                for (Node *x : PostOrder(p.get())) {
                    if (!WaitsForChildren(x)) {
                        n = x;
                        break;
                    }
                }
                if (n) break;
            }
        }
        if (n == nullptr) break;
        RemoveStack(n);
        DeleteNode(n);
    }
}

// -------------------------------------------------------- public operations

NTSTATUS PnpManager::AddRootDevice(const RootDeviceConfig &root, std::string *instancePath)
{
    // Checked before any job is queued; both parts must pass, so a root device always has an
    // explicit instance ID.
    if (!ValidIdPart(root.deviceId, true) || !ValidIdPart(root.instanceId, false)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = RunSync([&]() -> NTSTATUS {
        std::string path = UpcaseUtf8(root.deviceId + "\\" + root.instanceId);
        {
            std::lock_guard g(treeLock_);
            // A duplicate root path returns an error here rather than reaching the fatal check in
            // CreateNode.
            if (FindByPath(path) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
        }
        PDEVICE_OBJECT pdo = nullptr;
        // The device extension holds just one pointer, to the RootPdo record that describes the
        // device.
        NTSTATUS s = IoCreateDevice(rootDriver_, sizeof(RootPdo *), nullptr, FILE_DEVICE_UNKNOWN,
                                    FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
        if (!NT_SUCCESS(s)) return s;
        *static_cast<RootPdo **>(pdo->DeviceExtension) = new RootPdo{root, false};
        pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
        // Initialization is cleared so that function drivers can attach to the PDO during
        // AddDevice.
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        // This reference becomes node->pdo and is released by DeleteNode; on failure it is dropped
        // below.
        ObReferenceObject(pdo); // the node's reference
        Node *node = CreateNode(root_.get(), pdo, &s);
        // Must be set before BindAndStart, which reads it.
        if (node != nullptr) node->presetService = root.service;
        if (node == nullptr) {
            // Cleanup on failure: flag the record missing, free it, delete the device, then drop
            // the node's reference.
            RootOf(pdo)->missing = true;
            delete RootOf(pdo);
            IoDeleteDevice(pdo);
            ObDereferenceObject(pdo);
            return s;
        }
        if (instancePath) *instancePath = node->instancePath;
        BindAndStart(node);
        return STATUS_SUCCESS;
    });
    if (NT_SUCCESS(status)) WaitIdle();
    return status;
}

NTSTATUS PnpManager::UnplugRootDevice(const std::string &instancePath)
{
    NTSTATUS status = RunSync([&]() -> NTSTATUS {
        Node *node = FindByPathLocked(instancePath);
        // Only devices directly under the root can be unplugged this way.
        if (node == nullptr || node->parent != root_.get()) return STATUS_NO_SUCH_DEVICE;
        RootOf(node->pdo)->missing = true;
        SurpriseRemoveSubtree(node);
        return STATUS_SUCCESS;
    });
    WaitIdle();
    return status;
}

NTSTATUS PnpManager::RequestRemoval(const std::string &instancePath, Veto *veto)
{
    // Cleared first, so a caller sees an empty veto after a success or an error that is not a
    // veto.
    if (veto) *veto = {};
    NTSTATUS status = RunSync([&]() -> NTSTATUS {
        Node *node;
        std::vector<Node *> order;
        {
            std::lock_guard g(treeLock_);
            node = FindByPath(instancePath);
            if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
            order = PostOrder(node);
        }
        // Checked in post-order, so the deepest node with an open handle is the one reported.
        for (Node *n : order) {
            if (HasOpenHandles(n)) {
                if (veto) *veto = {VetoType::OutstandingOpen, n->instancePath, STATUS_SUCCESS};
                return STATUS_PLUGPLAY_QUERY_VETOED;
            }
            // A child this device lost that still waits for its handles
            // vetoes as an open handle of the subtree would.
            std::lock_guard g(treeLock_);
            for (const auto &p : pending_) {
                if (p->formerParent == n) {
                    if (veto) *veto = {VetoType::OutstandingOpen, p->instancePath, STATUS_SUCCESS};
                    return STATUS_PLUGPLAY_QUERY_VETOED;
                }
            }
        }
        std::vector<Node *> asked;
        for (Node *n : order) {
            asked.push_back(n);
            // Children are queried before their parents. On the first refusal, CANCEL goes to
            // every node asked so far, the refusing one included.
            NTSTATUS s = SendPnp(n->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
            if (!NT_SUCCESS(s)) {
                for (Node *a : asked) (void)SendPnp(a->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
                if (veto) *veto = {VetoType::Device, n->instancePath, s};
                return STATUS_PLUGPLAY_QUERY_VETOED;
            }
        }
        // The record of a root device is flagged missing before its stack goes.
        if (node->parent == root_.get()) RootOf(node->pdo)->missing = true;
        // Post-order again: DeleteNode only unlinks, so every child must be deleted before its
        // parent.
        for (Node *n : order) {
            RemoveStack(n);
            DeleteNode(n);
        }
        return STATUS_SUCCESS;
    });
    WaitIdle();
    return status;
}

NTSTATUS PnpManager::StopAndRestart(const std::string &instancePath, Veto *veto)
{
    if (veto) *veto = {};
    NTSTATUS status = RunSync([&]() -> NTSTATUS {
        Node *node = FindByPathLocked(instancePath);
        if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
        if (node->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
        NTSTATUS s = SendPnp(node->pdo, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(s)) {
            (void)SendPnp(node->pdo, IRP_MN_CANCEL_STOP_DEVICE);
            if (veto) *veto = {VetoType::Device, node->instancePath, s};
            return STATUS_PLUGPLAY_QUERY_VETOED;
        }
        (void)SendPnp(node->pdo, IRP_MN_STOP_DEVICE);
        {
            std::lock_guard g(treeLock_);
            // Stopped and in D3 until StartNode runs. A failed restart shows up as
            // CM_PROB_FAILED_START on the node, not in the returned status.
            node->state = DeviceState::Stopped;
            node->power = PowerDeviceD3;
        }
        StartNode(node);
        return STATUS_SUCCESS;
    });
    WaitIdle();
    return status;
}

NTSTATUS PnpManager::Reenumerate(const std::string &instancePath)
{
    NTSTATUS status = RunSync([&]() -> NTSTATUS {
        Node *node = FindByPathLocked(instancePath);
        if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
        if (node->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
        // New children found here are started inside this job; removed ones are surprise-removed.
        EnumerateChildren(node);
        return STATUS_SUCCESS;
    });
    WaitIdle();
    return status;
}

// --------------------------------------------------------------- snapshots

DeviceInfo PnpManager::Snapshot(const Node &n) const
{
    DeviceInfo d;
    d.instancePath = n.instancePath;
    // The parent is empty for a device directly under the root and for the top of a pending
    // subtree, whose parent is null.
    d.parent = n.parent != nullptr && n.parent != root_.get() ? n.parent->instancePath : "";
    d.depth = n.depth;
    d.deviceId = n.deviceId;
    d.instanceId = n.instanceId;
    d.hardwareIds = n.hardwareIds;
    d.compatibleIds = n.compatibleIds;
    d.description = n.description;
    d.location = n.location;
    d.friendlyName = n.friendlyName;
    d.service = n.service;
    d.className = n.className;
    d.classGuid = n.classGuid;
    d.infName = n.infName;
    d.portName = n.portName;
    d.hardwareKey = n.hardwareKey;
    d.softwareKey = n.softwareKey;
    d.state = n.state;
    d.problem = n.problem;
    d.problemStatus = n.problemStatus;
    d.capabilities = n.caps;
    d.hasBusInformation = n.hasBusInfo;
    d.busInformation = n.busInfo;
    d.powerState = n.power;
    return d;
}

std::vector<DeviceInfo> PnpManager::Devices() const
{
    std::vector<DeviceInfo> out;
    std::lock_guard g(treeLock_);
    std::function<void(const Node &)> walk = [&](const Node &n) {
        // Pre-order with the root skipped; pending subtrees come after the live tree and keep
        // their recorded depth.
        if (&n != root_.get()) out.push_back(Snapshot(n));
        for (auto &c : n.children) walk(*c);
    };
    walk(*root_);
    for (auto &p : pending_) walk(*p);
    return out;
}

std::optional<DeviceInfo> PnpManager::Find(const std::string &instancePath) const
{
    std::lock_guard g(treeLock_);
    Node *n = FindByPath(instancePath);
    if (n == nullptr) return std::nullopt;
    return Snapshot(*n);
}

std::vector<InterfaceInfo> PnpManager::Interfaces(const GUID &classGuid) const
{
    // The namespace's records name their device objects without a
    // reference, and the PnP thread may delete and free one as soon as the
    // namespace's lock is let go. So the list is taken under treeLock_ and
    // each device object is only compared with the nodes' PDOs, never
    // followed: a node holds a reference on its PDO until DeleteNode has
    // unlinked it under this lock, and its instance path is the PDO's. A
    // device object no node knows (its removal has finished) has no
    // instance path here.
    std::vector<InterfaceInfo> out;
    std::lock_guard g(treeLock_);
    std::vector<std::pair<PDEVICE_OBJECT, const std::string *>> paths;
    auto collect = [&](Node *top) {
        for (Node *n : PostOrder(top))
            if (n != root_.get()) paths.emplace_back(n->pdo, &n->instancePath);
    };
    collect(root_.get());
    for (auto &p : pending_) collect(p.get());
    for (const DeviceInterfaceInfo &i : platform_.names().Interfaces(&classGuid, nullptr, true)) {
        InterfaceInfo info;
        info.classGuid = i.classGuid;
        info.symbolicLink = ToUtf8(i.linkName);
        info.referenceString = ToUtf8(i.referenceString);
        // Pointers are only compared, never followed, for the reason given above.
        auto owner = std::find_if(paths.begin(), paths.end(), [&](const auto &p) { return p.first == i.pdo; });
        if (owner != paths.end()) info.instancePath = *owner->second;
        info.enabled = i.enabled;
        out.push_back(std::move(info));
    }
    return out;
}

std::string PnpManager::FormatTree(const std::string &base, bool identifiers) const
{
    std::ostringstream o;
    // Devices takes treeLock_ itself, so the tree is read under the lock and the text is formatted
    // from copies.
    std::vector<DeviceInfo> devices = Devices();
    if (devices.empty()) o << base << "(no devices)\n";
    for (const DeviceInfo &d : devices) {
        // Two spaces per level below the root's children: depth 1 gets no extra indent, depth 3
        // gets four spaces.
        std::string indent = base + std::string(2 * (d.depth - 1), ' ');
        o << indent << d.instancePath << "\n";
        // A friendly name written by installation wins over the bus's description.
        std::string name = !d.friendlyName.empty() ? d.friendlyName : d.description;
        o << indent << "  " << (name.empty() ? "(no description)" : name);
        if (!d.service.empty()) o << "  driver " << d.service;
        o << "  [" << DeviceStateName(d.state) << "]\n";
        if (identifiers) {
            auto list = [&](const char *label, const std::vector<std::string> &ids) {
                if (ids.empty()) return;
                o << indent << "  " << label;
                for (size_t i = 0; i < ids.size(); ++i) o << (i == 0 ? "" : ", ") << ids[i];
                o << "\n";
            };
            list("hardware ids    ", d.hardwareIds);
            list("compatible ids  ", d.compatibleIds);
            if (!d.location.empty()) o << indent << "  location        " << d.location << "\n";
            if (!d.portName.empty()) o << indent << "  port            " << d.portName << "\n";
        }
        if (d.problem != CM_PROB_NONE) {
            o << indent << "  problem " << ProblemName(d.problem) << " (" << d.problem << "): " << ProblemText(d.problem);
            // The status is printed only when one was recorded with the problem.
            if (d.problemStatus != STATUS_SUCCESS) o << " Status " << StatusText(d.problemStatus) << ".";
            o << "\n";
        }
    }
    return o.str();
}

} // namespace vorn::pnp
