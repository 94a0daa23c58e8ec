// Framework devices: the initialisation record, the device object, its
// scope lock, queues and request dispatching, file objects and
// pre-processing, and the I/O path from the WDM device object into queues.
//
// IRP path (FxDevice::DispatchIrp, called on the sender's thread):
//   1. a pre-processing callback registered for the major (and minor)
//      function sees the IRP first; it hands the IRP back to the framework
//      with WdfDeviceWdmDispatchPreprocessedIrp;
//   2. create, cleanup and close go to the file-object callbacks (passive
//      level, with the file-object attributes' synchronisation);
//   3. everything else becomes a WDFREQUEST for the queue configured for its
//      type, else the default queue; with no queue, a filter passes the IRP
//      down and any other device completes it with
//      STATUS_INVALID_DEVICE_REQUEST.
//
// Threads: DispatchIrp runs on the caller's thread; queue callbacks run
// there too (or on whichever thread frees the queue), under the scope lock.
// The PnP and power side (start, power transitions, removal) runs on the
// PnP thread through the entry points in fx_pnp.hpp.
#pragma once

#include <wdf.h>

#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "wdf/fx_object.hpp"
#include "wdf/fx_sync.hpp"

namespace vorn::wdf {

class FxDriver;
class FxIoQueue;
class FxIoTarget;
class FxFileObject;
class FxRequest;
class FxChildList;

// What a physical device object created from a child list answers for
// itself: identifiers, device text, its place in the parent's list.
struct FxPdoData {
    FxDevice *parent = nullptr;
    FxChildList *list = nullptr;
    void *entry = nullptr; // the list's entry (FxChildList::Entry), owned by the list
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    struct Text {
        std::u16string description;
        std::u16string location;
        LCID locale;
    };
    std::vector<Text> texts;
    LCID defaultLocale = 0x409;
    bool allowForwarding = false;
};

// A query interface the device answers (WdfDeviceAddQueryInterface).
struct FxQueryInterface {
    GUID type{};
    std::vector<UCHAR> interfaceCopy; // the INTERFACE record, Size bytes
    bool sendToParentStack = false;
    bool import = false;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST callback = nullptr;
};

// WDFDEVICE_INIT
struct FxDeviceInit {
    FxDriver *driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    bool filter = false;
    bool hasName = false;
    std::u16string name;
    std::u16string sddl;
    bool exclusive = false;
    DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
    ULONG characteristics = FILE_DEVICE_SECURE_OPEN;
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    bool hasRequestAttributes = false;
    WDF_OBJECT_ATTRIBUTES requestAttributes{};
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    bool hasFileConfig = false;
    WDF_FILEOBJECT_CONFIG fileConfig{};
    bool hasFileAttributes = false;
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    struct Preprocess {
        PFN_WDFDEVICE_WDM_IRP_PREPROCESS callback = nullptr;
        bool allMinors = true;
        std::vector<UCHAR> minors;
    } preprocess[IRP_MJ_MAXIMUM_FUNCTION + 1];
    bool powerPolicyOwner = true;
    bool hasChildList = false; // WdfFdoInitSetDefaultChildListConfig
    WDF_CHILD_LIST_CONFIG childListConfig{};
    bool hasChildListAttributes = false;
    WDF_OBJECT_ATTRIBUTES childListAttributes{};
    std::unique_ptr<FxPdoData> pdoData; // set for initialisation records of child devices
    bool created = false;     // WdfDeviceCreate consumed it
    bool fromAddDevice = true; // the framework frees it after EvtDriverDeviceAdd
    FxDevice *device = nullptr; // what WdfDeviceCreate made of it
};

// The record behind a PWDFDEVICE_INIT; a verifier stop for NULL or for a
// record WdfDeviceCreate has already used. `api` names the caller.
FxDeviceInit *InitOf(PWDFDEVICE_INIT init, const char *api);

struct FxPnpState;

class FxDevice final : public FxObject {
public:
    FxDevice(FxDriver *driver, FxDeviceInit &init);
    ~FxDevice() override;

    static FxDevice *FromDeviceObject(PDEVICE_OBJECT deviceObject);

    PDEVICE_OBJECT deviceObject() const { return deviceObject_; }
    PDEVICE_OBJECT lowerDevice() const { return lowerDevice_; }
    PDEVICE_OBJECT physicalDevice() const { return pdo_; }
    FxDriver *owningDriver() const { return driver_; }
    bool isFilter() const { return filter_; }
    bool isPdo() const { return pdoData_ != nullptr; }
    FxPdoData *pdoData() const { return pdoData_.get(); }
    FxChildList *defaultChildList() const { return childList_; }
    bool DriverMayDelete() const override { return false; }

    // Scope lock of WdfSynchronizationScopeDevice (created on first need).
    FxSyncLock *deviceLock();
    WDF_SYNCHRONIZATION_SCOPE resolvedScope() const { return scope_; }
    WDF_EXECUTION_LEVEL resolvedLevel() const { return level_; }

    FxIoTarget *defaultTarget() const { return defaultTarget_; }
    FxIoQueue *defaultQueue() const { return defaultQueue_; }
    void AddQueue(FxIoQueue *queue);
    void RemoveQueue(FxIoQueue *queue);
    // The I/O targets of the device (its default target, USB device and pipe
    // targets). When the device is removed they are closed before any of its
    // objects are deleted: what was sent is cancelled and what waits in a
    // stopped target completes as cancelled, so no request is deleted while
    // a target still has it.
    // The gate between the I/O manager and the device's deletion (the
    // framework's remove lock). An I/O request (anything but Plug and Play
    // and power, which the PnP manager sends one at a time and of which the
    // removal is one) is counted in while its dispatch runs; CloseGate turns
    // new ones away, waits for those running (a file callback, a queue's
    // presentation, a forward to the parent) and unhooks the device from
    // its device object, all before anything of the device is deleted.
    // EnterDispatch returns NULL when the device is gone (`*closed` tells
    // whether it is being deleted); a counted dispatch ends with
    // LeaveDispatch, after its last use of the device.
    static FxDevice *EnterDispatch(PDEVICE_OBJECT deviceObject, bool counted, bool *closed);
    void LeaveDispatch();
    void CloseGate();
    void AddTarget(FxIoTarget *target);
    void RemoveTarget(FxIoTarget *target);
    void CloseTargets();
    std::vector<FxIoQueue *> queues();
    // Rejections of the calls below are traced for `api`.
    NTSTATUS ConfigureDispatching(const char *api, FxIoQueue *queue, WDF_REQUEST_TYPE type);
    void SetDefaultQueue(FxIoQueue *queue) { defaultQueue_ = queue; }
    FxIoQueue *DispatchQueueFor(WDF_REQUEST_TYPE type)
    {
        std::lock_guard g(lock_);
        return type < WdfRequestTypeMax ? dispatch_[type] : nullptr;
    }

    const WDF_OBJECT_ATTRIBUTES *requestAttributes() const
    {
        return hasRequestAttributes_ ? &requestAttributes_ : nullptr;
    }
    const WDF_PNPPOWER_EVENT_CALLBACKS &pnpCallbacks() const { return pnp_; }

    NTSTATUS DispatchIrp(PIRP irp, bool afterPreprocess);

    // Names, links and interfaces.
    const std::u16string &name() const { return name_; }
    NTSTATUS CreateSymbolicLink(const char *api, std::u16string_view link);
    NTSTATUS CreateDeviceInterface(const char *api, const GUID &guid, std::u16string_view reference);
    void SetInterfacesState(bool enable);

    // Plug and Play state shared with fx_pnp.cpp.
    WDF_DEVICE_PNP_CAPABILITIES pnpCaps{};
    WDF_DEVICE_POWER_CAPABILITIES powerCaps{};
    std::atomic<LONG> staticStopRemove{0}; // WdfDeviceSetStaticStopRemove(FALSE) count
    std::atomic<POWER_ACTION> systemPowerAction{PowerActionNone};
    std::atomic<WDF_POWER_DEVICE_STATE> powerState{WdfPowerDeviceD3Final};
    std::atomic<bool> inD0{false};
    // Plug and Play progress, written on the PnP thread.
    std::atomic<bool> hardwarePrepared{false};
    std::atomic<bool> tornDown{false};   // the removal sequence ran (surprise or not)
    std::atomic<bool> removing{false};   // new I/O fails with STATUS_DELETE_PENDING
    bool hasBusInformation = false;      // WdfDeviceSetBusInformationForChildren
    PNP_BUS_INFORMATION busInformation{};

    NTSTATUS AddQueryInterface(FxQueryInterface entry);
    // The entry for an interface type, copied out (false when none).
    bool FindQueryInterface(const GUID &type, FxQueryInterface *out);

    FxFileObject *FileFor(PFILE_OBJECT fo);
    void DropFile(PFILE_OBJECT fo);

protected:
    void Dispose() override;

private:
    NTSTATUS DispatchCreate(PIRP irp);
    NTSTATUS DispatchCleanupOrClose(PIRP irp, bool close);
    NTSTATUS ForwardDown(PIRP irp);
    NTSTATUS Enqueue(PIRP irp);
    NTSTATUS EnqueueOn(FxIoQueue *queue, WDF_REQUEST_TYPE type, PIRP irp);

    FxDriver *driver_;
    PDEVICE_OBJECT deviceObject_ = nullptr;
    PDEVICE_OBJECT lowerDevice_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    bool filter_ = false;
    std::u16string name_;
    WDF_SYNCHRONIZATION_SCOPE scope_ = WdfSynchronizationScopeNone;
    WDF_EXECUTION_LEVEL level_ = WdfExecutionLevelDispatch;
    std::unique_ptr<FxSyncLock> deviceLock_;
    std::mutex lock_; // guards queues_, targets_, dispatch_, files_, links_, interfaces_
    std::vector<FxIoQueue *> queues_;
    std::vector<FxIoTarget *> targets_;
    int dispatches_ = 0;       // gate lock: counted dispatches running
    bool gateClosed_ = false;  // gate lock: the device is being deleted
    std::condition_variable dispatchesIdle_;
    FxIoQueue *dispatch_[WdfRequestTypeMax]{};
    FxIoQueue *defaultQueue_ = nullptr;
    FxIoTarget *defaultTarget_ = nullptr;
    bool hasRequestAttributes_ = false;
    WDF_OBJECT_ATTRIBUTES requestAttributes_{};
    WDF_PNPPOWER_EVENT_CALLBACKS pnp_{};
    bool hasFileConfig_ = false;
    WDF_FILEOBJECT_CONFIG fileConfig_{};
    WDF_OBJECT_ATTRIBUTES fileAttributes_{};
    FxDeviceInit::Preprocess preprocess_[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::unordered_map<PFILE_OBJECT, FxFileObject *> files_;
    std::vector<std::u16string> links_;
    std::vector<std::u16string> interfaces_;
    bool interfacesEnabled_ = false;
    std::unique_ptr<FxPdoData> pdoData_;
    FxChildList *childList_ = nullptr;
    std::vector<FxQueryInterface> queryInterfaces_; // lock_

    friend NTSTATUS CreateDevice(const char *, FxDeviceInit &, PWDF_OBJECT_ATTRIBUTES, FxDevice **);
    friend NTSTATUS FxDispatch(PDEVICE_OBJECT, PIRP);
};

// WdfDeviceCreate proper; a rejected record or attributes is traced for `api`.
NTSTATUS CreateDevice(const char *api, FxDeviceInit &init, PWDF_OBJECT_ATTRIBUTES attributes, FxDevice **device);
// Deletes the framework device and then its WDM device object (passive level).
void DestroyDevice(FxDevice *device);
void FreeDeviceInit(FxDeviceInit *init);

// Points a driver object's major functions (and AddDevice for Plug and Play
// drivers) at the framework.
void InstallFrameworkDispatch(PDRIVER_OBJECT driverObject, bool pnpDriver);
NTSTATUS FxDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);

// WDFFILEOBJECT
class FxFileObject final : public FxObject {
public:
    FxFileObject(FxDevice *device, PFILE_OBJECT fo) : FxObject(FxType::FileObject), device_(device), fo_(fo) {}
    FxDevice *owner() const { return device_; }
    PFILE_OBJECT wdm() const { return fo_; }
    bool DriverMayDelete() const override { return false; }

private:
    FxDevice *device_;
    PFILE_OBJECT fo_;
};

} // namespace vorn::wdf
