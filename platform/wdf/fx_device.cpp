// Device creation and the framework's IRP entry (the WdfDeviceInit* and
// WdfFdoInit* routines that fill the initialisation record are in
// fx_device_init.cpp).
#include "wdf/fx_device.hpp"

#include <bugcodes.h>
#include <wdmsec.h>

#include <algorithm>
#include <cstring>

#include "wdf/fx_childlist.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_iotarget.hpp"
#include "wdf/fx_pnp.hpp"
#include "wdf/fx_queue.hpp"
#include "wdf/fx_registry.hpp"
#include "wdf/fx_reject.hpp"
#include "wdf/fx_request.hpp"
#include "wdf/fx_string.hpp"
#include "wdf/fx_wmi.hpp"
#include "wdm/driver_objects.hpp"
#include "wdm/io_private.hpp"
#include "wdm/irp_plumbing.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::wdf {

namespace {

struct FxDeviceExtension {
    FxDevice *device;
};

WDF_EXECUTION_LEVEL DriverLevel(FxDriver *driver)
{
    WDF_EXECUTION_LEVEL l = driver ? driver->executionLevel() : WdfExecutionLevelInheritFromParent;
    return l == WdfExecutionLevelPassive ? WdfExecutionLevelPassive : WdfExecutionLevelDispatch;
}

WDF_SYNCHRONIZATION_SCOPE DriverScope(FxDriver *driver)
{
    WDF_SYNCHRONIZATION_SCOPE s = driver ? driver->synchronizationScope() : WdfSynchronizationScopeInheritFromParent;
    return s == WdfSynchronizationScopeInheritFromParent || s == WdfSynchronizationScopeInvalid
               ? WdfSynchronizationScopeNone
               : s;
}

} // namespace

// ------------------------------------------------------------- scope rules

FxSyncLock *ScopeLockFor(FxObject *object)
{
    for (FxObject *o = object; o != nullptr; o = o->parent()) {
        if (o->type() == FxType::Queue) return static_cast<FxIoQueue *>(o)->syncLock();
        if (o->type() == FxType::Device) {
            auto *d = static_cast<FxDevice *>(o);
            return d->resolvedScope() == WdfSynchronizationScopeDevice ? d->deviceLock() : nullptr;
        }
    }
    return nullptr;
}

WDF_EXECUTION_LEVEL ExecutionLevelFor(FxObject *object)
{
    for (FxObject *o = object; o != nullptr; o = o->parent()) {
        if (o->type() == FxType::Queue) return static_cast<FxIoQueue *>(o)->level();
        if (o->type() == FxType::Device) return static_cast<FxDevice *>(o)->resolvedLevel();
        if (o->executionLevel() == WdfExecutionLevelPassive || o->executionLevel() == WdfExecutionLevelDispatch)
            return o->executionLevel();
    }
    return WdfExecutionLevelDispatch;
}

// ------------------------------------------------------------------ device

FxDevice::FxDevice(FxDriver *driver, FxDeviceInit &init)
    : FxObject(FxType::Device), driver_(driver), pdo_(init.pdo), filter_(init.filter), name_(init.name),
      hasRequestAttributes_(init.hasRequestAttributes), requestAttributes_(init.requestAttributes), pnp_(init.pnp),
      hasFileConfig_(init.hasFileConfig), fileConfig_(init.fileConfig), fileAttributes_(init.fileAttributes)
{
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) preprocess_[i] = init.preprocess[i];
    pdoData_ = std::move(init.pdoData);
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
}

FxDevice::~FxDevice() = default;

FxDevice *FxDevice::FromDeviceObject(PDEVICE_OBJECT deviceObject)
{
    bool closed;
    return EnterDispatch(deviceObject, false, &closed);
}

FxSyncLock *FxDevice::deviceLock()
{
    std::lock_guard g(lock_);
    if (!deviceLock_) deviceLock_ = std::make_unique<FxSyncLock>(level_ == WdfExecutionLevelPassive);
    return deviceLock_.get();
}

void FxDevice::AddQueue(FxIoQueue *queue)
{
    std::lock_guard g(lock_);
    queues_.push_back(queue);
}

// Every device extension's pointer and every device's dispatch count and
// gate are read and written under this one lock, so that a dispatch that
// finds the device counts itself in before a deletion can look.
std::mutex &GateLock()
{
    static std::mutex lock;
    return lock;
}

FxDevice *FxDevice::EnterDispatch(PDEVICE_OBJECT deviceObject, bool counted, bool *closed)
{
    *closed = false;
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr) return nullptr;
    if (FxDriver::FromDriverObject(deviceObject->DriverObject) == nullptr) return nullptr;
    std::lock_guard g(GateLock());
    FxDevice *device = static_cast<FxDeviceExtension *>(deviceObject->DeviceExtension)->device;
    if (device == nullptr || !counted) return device;
    if (device->gateClosed_) {
        *closed = true;
        return nullptr;
    }
    ++device->dispatches_;
    return device;
}

void FxDevice::LeaveDispatch()
{
    std::lock_guard g(GateLock());
    if (--dispatches_ == 0) dispatchesIdle_.notify_all();
}

void FxDevice::CloseGate()
{
    std::unique_lock g(GateLock());
    gateClosed_ = true;
    dispatchesIdle_.wait(g, [this] { return dispatches_ == 0; });
    if (deviceObject_ != nullptr) static_cast<FxDeviceExtension *>(deviceObject_->DeviceExtension)->device = nullptr;
}

void FxDevice::AddTarget(FxIoTarget *target)
{
    std::lock_guard g(lock_);
    targets_.push_back(target);
}

void FxDevice::RemoveTarget(FxIoTarget *target)
{
    std::lock_guard g(lock_);
    targets_.erase(std::remove(targets_.begin(), targets_.end(), target), targets_.end());
}

void FxDevice::CloseTargets()
{
    std::vector<FxIoTarget *> targets;
    {
        std::lock_guard g(lock_);
        for (FxIoTarget *t : targets_) {
            t->AddRef();
            targets.push_back(t);
        }
    }
    for (FxIoTarget *t : targets) {
        t->MarkDeleted();
        t->Release();
    }
}

void FxDevice::RemoveQueue(FxIoQueue *queue)
{
    std::lock_guard g(lock_);
    queues_.erase(std::remove(queues_.begin(), queues_.end(), queue), queues_.end());
    if (defaultQueue_ == queue) defaultQueue_ = nullptr;
    for (auto &q : dispatch_)
        if (q == queue) q = nullptr;
}

std::vector<FxIoQueue *> FxDevice::queues()
{
    std::lock_guard g(lock_);
    return queues_;
}

NTSTATUS FxDevice::ConfigureDispatching(const char *api, FxIoQueue *queue, WDF_REQUEST_TYPE type)
{
    switch (type) {
    case WdfRequestTypeCreate:
    case WdfRequestTypeRead:
    case WdfRequestTypeWrite:
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal: break;
    default:
        return Reject(api, STATUS_INVALID_PARAMETER, "RequestType %d is not a type a queue can be given",
                      static_cast<int>(type));
    }
    if (queue->owner() != this) return Reject(api, STATUS_INVALID_PARAMETER, "Queue belongs to another device");
    {
        std::lock_guard g(lock_);
        if (dispatch_[type] == nullptr) {
            dispatch_[type] = queue;
            return STATUS_SUCCESS;
        }
    }
    return Reject(api, STATUS_WDF_BUSY, "RequestType %d already goes to a queue", static_cast<int>(type));
}

NTSTATUS FxDevice::AddQueryInterface(FxQueryInterface entry)
{
    std::lock_guard g(lock_);
    for (const auto &q : queryInterfaces_)
        if (InlineIsEqualGUID(q.type, entry.type)) return STATUS_OBJECT_NAME_COLLISION;
    queryInterfaces_.push_back(std::move(entry));
    return STATUS_SUCCESS;
}

bool FxDevice::FindQueryInterface(const GUID &type, FxQueryInterface *out)
{
    std::lock_guard g(lock_);
    for (const auto &q : queryInterfaces_) {
        if (InlineIsEqualGUID(q.type, type)) {
            *out = q;
            return true;
        }
    }
    return false;
}

FxFileObject *FxDevice::FileFor(PFILE_OBJECT fo)
{
    std::lock_guard g(lock_);
    auto it = files_.find(fo);
    return it == files_.end() ? nullptr : it->second;
}

NTSTATUS FxDevice::CreateSymbolicLink(const char *api, std::u16string_view link)
{
    if (name_.empty()) return Reject(api, STATUS_INVALID_DEVICE_STATE, "Device has no name to link to");
    std::u16string l(link), n(name_);
    UNICODE_STRING ul = MakeUnicodeString(l), un = MakeUnicodeString(n);
    NTSTATUS status = IoCreateSymbolicLink(&ul, &un);
    if (NT_SUCCESS(status)) {
        std::lock_guard g(lock_);
        links_.push_back(l);
    }
    return status;
}

NTSTATUS FxDevice::CreateDeviceInterface(const char *api, const GUID &guid, std::u16string_view reference)
{
    if (reference.find(u'\\') != std::u16string_view::npos || reference.find(u'/') != std::u16string_view::npos)
        return Reject(api, STATUS_INVALID_PARAMETER, "ReferenceString \"%s\" contains a path separator",
                      ToUtf8(reference).c_str());
    std::u16string ref(reference);
    UNICODE_STRING uref = MakeUnicodeString(ref);
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo_, &guid, ref.empty() ? nullptr : &uref, &link);
    if (!NT_SUCCESS(status)) return status;
    std::u16string linkName(View(link));
    RtlFreeUnicodeString(&link);
    bool enableNow;
    {
        std::lock_guard g(lock_);
        interfaces_.push_back(linkName);
        enableNow = interfacesEnabled_;
    }
    // An interface registered once the device runs stays disabled until
    // the driver enables it, as the framework documents; one registered
    // during device addition is enabled when the device starts.
    (void)enableNow;
    return STATUS_SUCCESS;
}

void FxDevice::SetInterfacesState(bool enable)
{
    std::vector<std::u16string> links;
    {
        std::lock_guard g(lock_);
        if (interfacesEnabled_ == enable) return;
        interfacesEnabled_ = enable;
        links = interfaces_;
    }
    for (auto &l : links) {
        UNICODE_STRING u = MakeUnicodeString(l);
        IoSetDeviceInterfaceState(&u, enable);
    }
}

void FxDevice::Dispose()
{
    // The device is going: its names and interfaces go first, so that no new
    // open reaches it while its objects are deleted.
    std::vector<std::u16string> links;
    {
        std::lock_guard g(lock_);
        links.swap(links_);
    }
    for (auto &l : links) {
        UNICODE_STRING u = MakeUnicodeString(l);
        IoDeleteSymbolicLink(&u);
    }
    SetInterfacesState(false);
    WmiDeregisterDevice(this);
    for (FxIoQueue *q : queues()) {
        if (q->HoldsDriverRequests())
            ViolationF(q, "device %p is being deleted while queue %p still has requests the driver never completed",
                       static_cast<void *>(this), static_cast<void *>(q));
    }
    if (defaultTarget_) defaultTarget_->MarkDeleted();
}

// ------------------------------------------------------------ IRP handling

NTSTATUS FxDevice::ForwardDown(PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lowerDevice_, irp);
}

NTSTATUS FxDevice::DispatchIrp(PIRP irp, bool)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (deleting()) return CompleteIrp(irp, STATUS_DELETE_PENDING);
    // Once the device is being removed (surprise removal included) only
    // Plug and Play, power and the closing of handles still reach it.
    if (removing.load() && sp->MajorFunction != IRP_MJ_PNP && sp->MajorFunction != IRP_MJ_POWER &&
        sp->MajorFunction != IRP_MJ_CLEANUP && sp->MajorFunction != IRP_MJ_CLOSE)
        return CompleteIrp(irp, STATUS_DELETE_PENDING);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE: return DispatchCreate(irp);
    case IRP_MJ_CLEANUP: return DispatchCleanupOrClose(irp, false);
    case IRP_MJ_CLOSE: return DispatchCleanupOrClose(irp, true);
    case IRP_MJ_PNP: return PnpDispatch(this, irp);
    case IRP_MJ_POWER: return PowerDispatch(this, irp);
    case IRP_MJ_SYSTEM_CONTROL:
    case IRP_MJ_SHUTDOWN:
        if (lowerDevice_ != nullptr) return ForwardDown(irp);
        return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default: return Enqueue(irp);
    }
}

NTSTATUS FxDevice::Enqueue(PIRP irp)
{
    auto type = static_cast<WDF_REQUEST_TYPE>(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
    FxIoQueue *queue;
    {
        // Referenced under the lock its deletion takes to unlist it
        // (RemoveQueue), so that a queue the driver deletes meanwhile stays
        // whole until this request has been turned away by it.
        std::lock_guard g(lock_);
        queue = dispatch_[type] != nullptr ? dispatch_[type] : (type != WdfRequestTypeCreate ? defaultQueue_ : nullptr);
        if (queue != nullptr) queue->AddRef();
    }
    NTSTATUS status = EnqueueOn(queue, type, irp);
    if (queue != nullptr) queue->Release();
    return status;
}

NTSTATUS FxDevice::EnqueueOn(FxIoQueue *queue, WDF_REQUEST_TYPE type, PIRP irp)
{
    if (queue == nullptr || !queue->HasCallbackFor(type)) {
        if (filter_ && lowerDevice_ != nullptr) return ForwardDown(irp);
        return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    if (!queue->config().AllowZeroLengthRequests &&
        ((type == WdfRequestTypeRead && IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length == 0) ||
         (type == WdfRequestTypeWrite && IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length == 0)))
        return CompleteIrp(irp, STATUS_SUCCESS, 0);

    auto *request = new FxRequest(this, irp, FxRequest::Origin::Incoming);
    NTSTATUS status = request->Initialize(requestAttributes(), nullptr);
    if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
    IoMarkIrpPending(irp);
    queue->Enqueue(request);
    return STATUS_PENDING;
}

NTSTATUS FxDevice::DispatchCreate(PIRP irp)
{
    PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
    bool wantFileObject = hasFileConfig_ && (fileConfig_.FileObjectClass & ~WdfFileObjectCanBeOptional) !=
                                                WdfFileObjectNotRequired;
    FxFileObject *file = nullptr;
    if (wantFileObject && fo != nullptr) {
        file = new FxFileObject(this, fo);
        NTSTATUS status = file->Initialize(fileConfig_.Size ? &fileAttributes_ : nullptr, this);
        if (!NT_SUCCESS(status)) return CompleteIrp(irp, status);
        std::lock_guard g(lock_);
        files_[fo] = file;
    }
    FxIoQueue *createQueue;
    {
        std::lock_guard g(lock_);
        createQueue = dispatch_[WdfRequestTypeCreate];
    }
    if (createQueue != nullptr) return Enqueue(irp);
    if (hasFileConfig_ && fileConfig_.EvtDeviceFileCreate != nullptr) {
        auto *request = new FxRequest(this, irp, FxRequest::Origin::Incoming);
        NTSTATUS status = request->Initialize(requestAttributes(), nullptr);
        if (!NT_SUCCESS(status)) {
            if (file) DropFile(fo);
            return CompleteIrp(irp, status);
        }
        IoMarkIrpPending(irp);
        request->PresentWithoutQueue();
        {
            FxCallbackScope scope(this, "EvtDeviceFileCreate");
            fileConfig_.EvtDeviceFileCreate(handleAs<WDFDEVICE>(), request->handleAs<WDFREQUEST>(),
                                            file ? file->handleAs<WDFFILEOBJECT>() : nullptr);
        }
        return STATUS_PENDING;
    }
    bool forward = filter_ && fileConfig_.AutoForwardCleanupClose != WdfFalse;
    if (hasFileConfig_ && fileConfig_.AutoForwardCleanupClose == WdfTrue) forward = true;
    if (forward && lowerDevice_ != nullptr) return ForwardDown(irp);
    return CompleteIrp(irp, STATUS_SUCCESS);
}

void FxDevice::DropFile(PFILE_OBJECT fo)
{
    FxFileObject *file = nullptr;
    {
        std::lock_guard g(lock_);
        auto it = files_.find(fo);
        if (it == files_.end()) return;
        file = it->second;
        files_.erase(it);
    }
    file->Delete();
}

NTSTATUS FxDevice::DispatchCleanupOrClose(PIRP irp, bool close)
{
    PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
    FxFileObject *file = fo ? FileFor(fo) : nullptr;
    if (hasFileConfig_ && file != nullptr) {
        PFN_WDF_FILE_CLEANUP cb = close ? fileConfig_.EvtFileClose : fileConfig_.EvtFileCleanup;
        if (cb != nullptr) {
            FxCallbackScope scope(this, close ? "EvtFileClose" : "EvtFileCleanup");
            cb(file->handleAs<WDFFILEOBJECT>());
        }
    }
    if (close && file != nullptr) DropFile(fo);
    bool forward = filter_ && (!hasFileConfig_ || fileConfig_.AutoForwardCleanupClose != WdfFalse);
    if (hasFileConfig_ && fileConfig_.AutoForwardCleanupClose == WdfTrue) forward = true;
    PDEVICE_OBJECT lower = forward ? lowerDevice_ : nullptr;
    if (lower != nullptr) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

// ----------------------------------------------------------- WDM entry points

NTSTATUS FxDispatch(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const UCHAR major = sp->MajorFunction;
    const bool counted = major != IRP_MJ_PNP && major != IRP_MJ_POWER;
    bool closed = false;
    FxDevice *device = FxDevice::EnterDispatch(deviceObject, counted, &closed);
    if (device == nullptr) {
        // A handle's last cleanup and close still end well: the device's
        // files go with it.
        if (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) return CompleteIrp(irp, STATUS_SUCCESS);
        return CompleteIrp(irp, closed ? STATUS_DELETE_PENDING : STATUS_NO_SUCH_DEVICE);
    }
    NTSTATUS status;
    const FxDeviceInit::Preprocess &pre = device->preprocess_[major];
    if (pre.callback != nullptr &&
        (pre.allMinors || std::find(pre.minors.begin(), pre.minors.end(), sp->MinorFunction) != pre.minors.end())) {
        FxCallbackScope scope(device, "EvtDeviceWdmIrpPreprocess");
        status = pre.callback(device->handleAs<WDFDEVICE>(), irp);
    } else {
        status = device->DispatchIrp(irp, false);
    }
    if (counted) device->LeaveDispatch();
    return status;
}

namespace {

NTSTATUS FxAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo)
{
    FxDriver *driver = FxDriver::FromDriverObject(driverObject);
    if (driver == nullptr || driver->config().EvtDriverDeviceAdd == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    auto init = std::make_unique<FxDeviceInit>();
    init->driver = driver;
    init->pdo = pdo;
    NTSTATUS status;
    {
        FxCallbackScope scope(driver, "EvtDriverDeviceAdd");
        status = driver->config().EvtDriverDeviceAdd(driver->handleAs<WDFDRIVER>(),
                                                       reinterpret_cast<PWDFDEVICE_INIT>(init.get()));
    }
    FxDevice *device = init->device;
    if (!NT_SUCCESS(status)) {
        // The framework deletes a device the failed callback created.
        if (device != nullptr) DestroyDevice(device);
        return status;
    }
    if (device != nullptr) device->deviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

} // namespace

void InstallFrameworkDispatch(PDRIVER_OBJECT driverObject, bool pnpDriver)
{
    for (auto &f : driverObject->MajorFunction) f = FxDispatch;
    if (pnpDriver) driverObject->DriverExtension->AddDevice = FxAddDevice;
}

void FreeDeviceInit(FxDeviceInit *init)
{
    if (init == nullptr) return;
    if (init->fromAddDevice)
        Violation("WdfDeviceInitFree on the initialisation record EvtDriverDeviceAdd received; the framework frees it",
                  init);
    delete init;
}

void DestroyDevice(FxDevice *device)
{
    PDEVICE_OBJECT deviceObject = device->deviceObject();
    PDEVICE_OBJECT lower = device->lowerDevice();
    device->CloseGate();
    device->CloseTargets();
    device->Delete();
    if (deviceObject != nullptr) {
        if (lower != nullptr) IoDetachDevice(lower);
        IoDeleteDevice(deviceObject);
    }
}

// Creation proper (WdfDeviceCreate).
NTSTATUS CreateDevice(const char *api, FxDeviceInit &init, PWDF_OBJECT_ATTRIBUTES attributes, FxDevice **out)
{
    FxDriver *driver = init.driver;
    if (attributes != nullptr && attributes->ParentObject != nullptr)
        return Reject(api, STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED, "DeviceAttributes->ParentObject is set");
    if (!init.sddl.empty() && !init.hasName)
        return Reject(api, STATUS_INVALID_SECURITY_DESCR, "*DeviceInit has a security descriptor but no name");

    // Resolve the device's scope and level before anything is created.
    WDF_SYNCHRONIZATION_SCOPE scope = attributes ? attributes->SynchronizationScope
                                                 : WdfSynchronizationScopeInheritFromParent;
    if (scope == WdfSynchronizationScopeInheritFromParent || scope == WdfSynchronizationScopeInvalid)
        scope = DriverScope(driver);
    WDF_EXECUTION_LEVEL level = attributes ? attributes->ExecutionLevel : WdfExecutionLevelInheritFromParent;
    if (level == WdfExecutionLevelInheritFromParent || level == WdfExecutionLevelInvalid) level = DriverLevel(driver);
    if (init.hasFileConfig && init.fileConfig.EvtDeviceFileCreate != nullptr && scope != WdfSynchronizationScopeNone &&
        !(init.hasFileAttributes && init.fileAttributes.SynchronizationScope == WdfSynchronizationScopeNone))
        // File callbacks run at passive level, outside the scope.
        return Reject(api, STATUS_WDF_SYNCHRONIZATION_SCOPE_INVALID,
                      "*DeviceInit has an EvtDeviceFileCreate in a device with a synchronization scope");

    std::u16string name = init.name;
    bool named = init.hasName;
    ULONG characteristics = init.characteristics;
    // A physical device object always has a name; the I/O manager makes one
    // up when the bus driver gives none.
    if (init.pdoData != nullptr && !named) characteristics |= FILE_AUTOGENERATED_DEVICE_NAME;
    UNICODE_STRING uname = MakeUnicodeString(name);
    PDEVICE_OBJECT deviceObject = nullptr;
    NTSTATUS status;
    if (!init.sddl.empty()) {
        std::u16string sddl = init.sddl;
        UNICODE_STRING usddl = MakeUnicodeString(sddl);
        status = IoCreateDeviceSecure(driver->driverObject(), sizeof(FxDeviceExtension),
                                      named ? &uname : nullptr, init.deviceType, characteristics,
                                      init.exclusive, &usddl, nullptr, &deviceObject);
    } else {
        status = IoCreateDevice(driver->driverObject(), sizeof(FxDeviceExtension), named ? &uname : nullptr,
                                init.deviceType, characteristics, init.exclusive, &deviceObject);
    }
    if (!NT_SUCCESS(status)) return status;

    FxDevice *parentFdo = init.pdoData ? init.pdoData->parent : nullptr;
    bool forwarding = init.pdoData && init.pdoData->allowForwarding;
    auto *device = new FxDevice(driver, init);
    device->deviceObject_ = deviceObject;
    device->name_ = DeviceName(deviceObject);
    device->scope_ = scope;
    device->level_ = level;
    static_cast<FxDeviceExtension *>(deviceObject->DeviceExtension)->device = device;

    if (init.pdo != nullptr) {
        device->lowerDevice_ = IoAttachDeviceToDeviceStack(deviceObject, init.pdo);
        if (device->lowerDevice_ == nullptr) {
            static_cast<FxDeviceExtension *>(deviceObject->DeviceExtension)->device = nullptr;
            delete device;
            IoDeleteDevice(deviceObject);
            return STATUS_NO_SUCH_DEVICE;
        }
    }
    if (parentFdo != nullptr) {
        deviceObject->Flags |= DO_BUS_ENUMERATED_DEVICE;
        // A request the child forwards to its parent's queue goes on down
        // the parent's stack in the same IRP: room for the whole stack.
        if (forwarding)
            deviceObject->StackSize = static_cast<CCHAR>(deviceObject->StackSize + parentFdo->deviceObject()->StackSize);
    }
    bool preprocess = false;
    for (auto &p : init.preprocess) preprocess |= p.callback != nullptr;
    if (preprocess) deviceObject->StackSize++; // room for the pre-processing callback's own location

    if (init.filter && device->lowerDevice_ != nullptr) {
        deviceObject->Flags |= device->lowerDevice_->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    } else if (init.ioType == WdfDeviceIoBuffered) {
        deviceObject->Flags |= DO_BUFFERED_IO;
    } else if (init.ioType == WdfDeviceIoDirect) {
        deviceObject->Flags |= DO_DIRECT_IO;
    }

    status = device->Initialize(attributes, driver, api);
    if (!NT_SUCCESS(status)) {
        static_cast<FxDeviceExtension *>(deviceObject->DeviceExtension)->device = nullptr;
        if (init.pdo != nullptr) IoDetachDevice(init.pdo);
        IoDeleteDevice(deviceObject);
        return status;
    }
    if (device->lowerDevice_ != nullptr) {
        auto *target = new FxIoTarget(device, device->lowerDevice_);
        status = target->Initialize(nullptr, device, api);
        if (!NT_SUCCESS(status)) {
            DestroyDevice(device);
            return status;
        }
        device->defaultTarget_ = target;
    }
    if (init.hasChildList) {
        auto *list = new FxChildList(device, init.childListConfig);
        status = list->Initialize(init.hasChildListAttributes ? &init.childListAttributes : nullptr, device, api);
        if (!NT_SUCCESS(status)) {
            DestroyDevice(device);
            return status;
        }
        device->childList_ = list;
    }
    *out = device;
    return STATUS_SUCCESS;
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

// ----------------------------------------------------------------- devices

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE *Device)
{
    verifier::RequirePassive(__func__);
    if (Device) *Device = nullptr;
    if (DeviceInit == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "DeviceInit is NULL");
    if (*DeviceInit == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "*DeviceInit is NULL");
    auto *init = reinterpret_cast<FxDeviceInit *>(*DeviceInit);
    if (init->created)
        return Reject(__func__, STATUS_INVALID_DEVICE_STATE, "*DeviceInit has already created a device");
    if (VORN_INJECT_FAULT("WdfDeviceCreate")) return STATUS_INSUFFICIENT_RESOURCES;
    FxDevice *device = nullptr;
    NTSTATUS status = CreateDevice(__func__, *init, DeviceAttributes, &device);
    if (!NT_SUCCESS(status)) return status;
    init->created = true;
    init->device = device;
    *DeviceInit = nullptr;
    if (Device) *Device = device->handleAs<WDFDEVICE>();
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device)
{
    return Check<FxDevice>(Device, FxType::Device, __func__)->deviceObject();
}

PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE Device)
{
    return Check<FxDevice>(Device, FxType::Device, __func__)->lowerDevice();
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device)
{
    return Check<FxDevice>(Device, FxType::Device, __func__)->physicalDevice();
}

WDFDEVICE WdfWdmDeviceGetWdfDeviceHandle(PDEVICE_OBJECT DeviceObject)
{
    FxDevice *d = FxDevice::FromDeviceObject(DeviceObject);
    return d ? d->handleAs<WDFDEVICE>() : nullptr;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device)
{
    return Check<FxDevice>(Device, FxType::Device, __func__)->owningDriver()->handleAs<WDFDRIVER>();
}

VOID WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities)
{
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    if (PnpCapabilities->Size != sizeof(WDF_DEVICE_PNP_CAPABILITIES))
        Violation("WDF_DEVICE_PNP_CAPABILITIES with the wrong Size", Device);
    d->pnpCaps = *PnpCapabilities;
}

VOID WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities)
{
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    if (PowerCapabilities->Size != sizeof(WDF_DEVICE_POWER_CAPABILITIES))
        Violation("WDF_DEVICE_POWER_CAPABILITIES with the wrong Size", Device);
    d->powerCaps = *PowerCapabilities;
}

VOID WdfDeviceSetStaticStopRemove(WDFDEVICE Device, BOOLEAN Stoppable)
{
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    if (Stoppable) {
        if (d->staticStopRemove.fetch_sub(1) <= 0) {
            d->staticStopRemove.fetch_add(1);
            Violation("WdfDeviceSetStaticStopRemove(TRUE) without a matching call with FALSE", Device);
        }
    } else {
        d->staticStopRemove.fetch_add(1);
    }
}

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key)
{
    if (Key) *Key = nullptr;
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "called at IRQL %u, above PASSIVE_LEVEL",
                      KeGetCurrentIrql());
    PDEVICE_OBJECT pdo = d->physicalDevice() ? d->physicalDevice() : d->deviceObject();
    std::string path = DeviceRegistryKey(pdo, DeviceInstanceKeyType);
    if (path.empty() && (DeviceInstanceKeyType & (PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER)) == 0)
        return Reject(__func__, STATUS_OBJECT_NAME_NOT_FOUND,
                      "DeviceInstanceKeyType 0x%X names neither the device's nor the driver's key", DeviceInstanceKeyType);
    if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND; // the device has no such key
    if (VORN_INJECT_FAULT("WdfDeviceOpenRegistryKey")) return STATUS_INSUFFICIENT_RESOURCES;
    return OpenFrameworkKey(path, KeyOpen::MustExist, DesiredAccess, KeyAttributes, d, Key);
}

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device)
{
    FxIoTarget *t = Check<FxDevice>(Device, FxType::Device, __func__)->defaultTarget();
    return t ? t->handleAs<WDFIOTARGET>() : nullptr;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, CONST GUID *InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString)
{
    verifier::RequirePassive(__func__);
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    if (InterfaceClassGUID == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "InterfaceClassGUID is NULL");
    if (VORN_INJECT_FAULT("WdfDeviceCreateDeviceInterface")) return STATUS_INSUFFICIENT_RESOURCES;
    return d->CreateDeviceInterface(__func__, *InterfaceClassGUID, View(ReferenceString));
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName)
{
    verifier::RequirePassive(__func__);
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    if (SymbolicLinkName == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "SymbolicLinkName is NULL");
    if (VORN_INJECT_FAULT("WdfDeviceCreateSymbolicLink")) return STATUS_INSUFFICIENT_RESOURCES;
    return d->CreateSymbolicLink(__func__, View(SymbolicLinkName));
}

NTSTATUS WdfDeviceRetrieveDeviceName(WDFDEVICE Device, WDFSTRING String)
{
    verifier::RequirePassive(__func__);
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    FxString *s = Check<FxString>(String, FxType::String, __func__);
    if (d->name().empty()) return Reject(__func__, STATUS_INVALID_DEVICE_STATE, "Device has no name");
    s->Assign(d->name());
    return STATUS_SUCCESS;
}

POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE Device)
{
    return Check<FxDevice>(Device, FxType::Device, __func__)->systemPowerAction.load();
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    FxIoQueue *q = Check<FxDevice>(Device, FxType::Device, __func__)->defaultQueue();
    return q ? q->handleAs<WDFQUEUE>() : nullptr;
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    FxIoQueue *q = Check<FxIoQueue>(Queue, FxType::Queue, __func__);
    return d->ConfigureDispatching(__func__, q, RequestType);
}

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE Device, PIRP Irp)
{
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    // The pre-processing callback prepared the next location (skipped or
    // copied it); from here on the IRP is handled as if it had just arrived.
    IoSetNextIrpStackLocation(Irp);
    IoGetCurrentIrpStackLocation(Irp)->DeviceObject = d->deviceObject();
    return d->DispatchIrp(Irp, true);
}

// ------------------------------------------------------------- file objects

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject)
{
    return Check<FxFileObject>(FileObject, FxType::FileObject, __func__)->owner()->handleAs<WDFDEVICE>();
}

PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject)
{
    return Check<FxFileObject>(FileObject, FxType::FileObject, __func__)->wdm();
}

PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject)
{
    PFILE_OBJECT fo = Check<FxFileObject>(FileObject, FxType::FileObject, __func__)->wdm();
    return fo && fo->FileName.Length ? &fo->FileName : nullptr;
}
