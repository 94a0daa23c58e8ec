// The built-in hub driver: the FDO on a controller's root device, which
// reports the attached devices, and the PDO of each device, which answers
// Plug and Play, power and the USB requests (the last in urb_requests.cpp
// and hub_requests.cpp). What each answer holds is listed in
// host_controller.hpp.
//
// Device objects of one driver object serve every controller; the FDO's
// extension holds its controller's Core, found at AddDevice through the
// root device's instance path in the table of live controllers.
//
// Choices where the documentation is silent:
//   - a PnP request the PDO does not handle completes with the status the
//     IRP carries (as a bus driver must), power requests other than
//     SET_POWER and QUERY_POWER fail with STATUS_NOT_SUPPORTED (the devices
//     cannot wake the system; WAIT_WAKE included);
//   - a device whose configuration allows remote wake-up reports DeviceWake
//     D2 and SystemWake S3 but still fails WAIT_WAKE: waking is not
//     modelled;
//   - IRP_MJ_CREATE, CLOSE and CLEANUP on a PDO succeed; other major
//     functions fail with STATUS_INVALID_DEVICE_REQUEST, except
//     SYSTEM_CONTROL, which completes with the status it carries.
#include <usbbusif.h>
#include <usbdi.h>
#include <wdmguid.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "usbhost/host_internal.hpp"
#include "wdm/driver_objects.hpp"
#include "wdm/pool_strings.hpp"
#include "wdm/wide.hpp"

namespace vorn::usb::detail {

namespace {

// Each device object's extension starts with one of these two tags, and TagOf compares them to
// tell the hub's FDO from a device's PDO, because one driver object serves both kinds and every
// controller.
constexpr ULONG kFdoTag = 'odFU';
constexpr ULONG kPdoTag = 'odPU';
constexpr ULONG kPoolTag = 'buHV';

// `tag` must stay the first member because TagOf reads the extension's first ULONG. `core` is a
// heap-held shared_ptr that this extension owns; it is deleted at the FDO's REMOVE_DEVICE. `lower`
// is the object IoAttachDeviceToDeviceStack returned at AddDevice.
struct FdoExtension {
    ULONG tag;
    std::shared_ptr<Core> *core;
    PDEVICE_OBJECT lower;
};

// `device` is a heap-held shared_ptr owned by the PDO. It is deleted and set to null just before
// IoDeleteDevice, and the dispatch routines check it for null before using it.
struct PdoExtension {
    ULONG tag;
    std::shared_ptr<AttachedDevice> *device;
};

// An object with no extension yields 0, which matches neither tag.
ULONG TagOf(PDEVICE_OBJECT d) { return d->DeviceExtension ? *static_cast<ULONG *>(d->DeviceExtension) : 0; }
FdoExtension *Fdo(PDEVICE_OBJECT d) { return static_cast<FdoExtension *>(d->DeviceExtension); }
PdoExtension *Pdo(PDEVICE_OBJECT d) { return static_cast<PdoExtension *>(d->DeviceExtension); }

// Allocated once and never freed, so the lock is never destroyed while the process exits.
std::mutex &TableLock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

// Keys are upcased root instance paths. The values are weak, so the table keeps no controller
// alive, and an entry whose Core is gone reads as absent.
std::map<std::string, std::weak_ptr<Core>> &Table()
{
    static auto *t = new std::map<std::string, std::weak_ptr<Core>>;
    return *t;
}

// Returns null both when the path was never registered and when its Core has already expired.
std::shared_ptr<Core> FindCore(const std::string &rootInstancePath)
{
    std::lock_guard g(TableLock());
    auto it = Table().find(UpcaseUtf8(rootInstancePath));
    return it == Table().end() ? nullptr : it->second.lock();
}

// Pool strings tagged kPoolTag become the IRP's Information and are freed by Plug and Play.
// Callers treat a null result as an allocation failure.
PWCHAR PoolString(const std::string &utf8) { return PoolWideString(std::string_view(utf8), kPoolTag); }
PWCHAR PoolMultiString(const std::vector<std::string> &list) { return PoolWideMultiString(list, kPoolTag); }

// Completes with whatever status the IRP already carries, as a bus driver must for requests it
// does not handle. The status is read before completion because the IRP may not be touched
// afterwards.
NTSTATUS KeepStatus(PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Skipping the stack location hands the lower driver the same parameters. Its result is returned
// without waiting on it.
NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Fdo(fdo)->lower, irp);
}

// ------------------------------------------------------------ bus interface

struct BusContext {
    // Keeps the device alive for as long as any holder of the interface has a reference. It starts
    // at 1, for the reference handed out with the interface.
    std::shared_ptr<AttachedDevice> device;
    std::atomic<long> references{1};
};

void BusReference(PVOID context) { static_cast<BusContext *>(context)->references.fetch_add(1); }

// fetch_sub returns the previous count, so a result of 1 means this was the last reference and the
// context is freed.
void BusDereference(PVOID context)
{
    auto *c = static_cast<BusContext *>(context);
    if (c->references.fetch_sub(1) == 1) delete c;
}

// Reports USB 2.0 (BCD 0x0200) and no capabilities, skipping any output pointer that is null.
VOID BusGetVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities)
{
    if (version) {
        version->USBDI_Version = USBDI_VERSION;
        version->Supported_USB_Version = 0x0200;
    }
    if (capabilities) *capabilities = 0;
}

// The frame comes from the Core's 1 ms frames of the platform clock, so every device on one
// controller reads the same value.
NTSTATUS BusQueryTime(PVOID context, PULONG frame)
{
    if (frame == nullptr) return STATUS_INVALID_PARAMETER;
    *frame = static_cast<BusContext *>(context)->device->core->FrameNumber();
    return STATUS_SUCCESS;
}

// Isochronous OUT through the interface is refused outright.
NTSTATUS BusSubmitIsoOut(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

// The hub FDO's device name, which AddDevice also uses to name the FDO.
std::u16string ControllerName(const Core &core) { return core.fdoName; }

// Bits per second: the speed's signalling rate, and what the wire carried
// on average since its statistics were reset.
void Bandwidth(const AttachedDevice &device, ULONG *total, ULONG *consumed)
{
    // The statistics cover the whole wire, so consumed bandwidth counts every device of the same
    // speed, not only this one.
    WireStats stats = device.core->wire.Stats();
    bool high = device.model->speed() == Speed::High;
    *total = high ? 480'000'000u : 12'000'000u;
    // For example, 1,500,000 high-speed bytes over 2 seconds give 6,000,000 bits/s against a total
    // of 480,000,000. When no time has passed since a reset, seconds is 0 and the result is 0. The
    // result is clamped to the total.
    double bytes = static_cast<double>(high ? stats.highSpeedBytes : stats.fullSpeedBytes);
    double bits = stats.seconds > 0 ? bytes * 8 / stats.seconds : 0;
    *consumed = static_cast<ULONG>(std::min<double>(bits, *total));
}

// Level 0 is a fixed structure; level 1 adds the controller name after a fixed part.
// `actualLength` is set to the full size before the buffer is checked, so a caller refused for
// size learns what to pass next.
NTSTATUS BusQueryInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength, PULONG actualLength)
{
    const AttachedDevice &device = *static_cast<BusContext *>(context)->device;
    // Both length pointers are checked before anything is written through them, and before the
    // wire statistics are read.
    if (bufferLength == nullptr || actualLength == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG total, consumed;
    Bandwidth(device, &total, &consumed);
    if (level == 0) {
        *actualLength = sizeof(USB_BUS_INFORMATION_LEVEL_0);
        if (*bufferLength < sizeof(USB_BUS_INFORMATION_LEVEL_0) || buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
        auto *info = static_cast<PUSB_BUS_INFORMATION_LEVEL_0>(buffer);
        info->TotalBandwidth = total;
        info->ConsumedBandwidth = consumed;
        *bufferLength = sizeof(USB_BUS_INFORMATION_LEVEL_0);
        return STATUS_SUCCESS;
    }
    if (level == 1) {
        std::u16string name = ControllerName(*device.core);
        // Example: a 10-character name is 20 bytes, so actualLength becomes fixed + 20. A buffer
        // of fixed + 7 bytes gets copy = min(20, 7) & ~1 = 6, which is whole WCHARs only.
        // ControllerNameLength still says 20, so the caller can see the name was cut. The earlier
        // size check keeps `*bufferLength - fixed` from wrapping.
        ULONG fixed = offsetof(USB_BUS_INFORMATION_LEVEL_1, ControllerNameUnicodeString);
        ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
        *actualLength = fixed + nameBytes;
        if (*bufferLength < fixed || buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
        auto *info = static_cast<PUSB_BUS_INFORMATION_LEVEL_1>(buffer);
        info->TotalBandwidth = total;
        info->ConsumedBandwidth = consumed;
        info->ControllerNameLength = nameBytes;
        ULONG copy = std::min(nameBytes, *bufferLength - fixed) & ~1u;
        std::memcpy(info->ControllerNameUnicodeString, name.data(), copy);
        *bufferLength = fixed + copy;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN BusIsHighSpeed(PVOID context) { return static_cast<BusContext *>(context)->device->highSpeed() ? TRUE : FALSE; }

// Log entries are accepted and discarded.
NTSTATUS BusEnumLogEntry(PVOID, ULONG, ULONG, ULONG, ULONG) { return STATUS_SUCCESS; }

// Versions 0 to 2 are served. A full V2 table is built and only the `needed` bytes of the
// requested version are copied, so a V0 or V1 caller's smaller structure gets only the fields its
// version defines. Each successful query allocates a new BusContext holding one reference, which
// the caller's InterfaceDereference frees.
NTSTATUS QueryBusInterface(const std::shared_ptr<AttachedDevice> &device, PIO_STACK_LOCATION sp)
{
    USHORT version = sp->Parameters.QueryInterface.Version;
    USHORT size = sp->Parameters.QueryInterface.Size;
    PINTERFACE target = sp->Parameters.QueryInterface.Interface;
    if (version > USB_BUSIF_USBDI_VERSION_2) return STATUS_NOT_SUPPORTED;
    size_t needed = version == USB_BUSIF_USBDI_VERSION_0   ? sizeof(USB_BUS_INTERFACE_USBDI_V0)
                    : version == USB_BUSIF_USBDI_VERSION_1 ? sizeof(USB_BUS_INTERFACE_USBDI_V1)
                                                           : sizeof(USB_BUS_INTERFACE_USBDI_V2);
    // A Size smaller than the requested version's structure is refused before anything is
    // allocated or written.
    if (target == nullptr || size < needed) return STATUS_INVALID_PARAMETER;
    USB_BUS_INTERFACE_USBDI_V2 table{};
    table.Size = size;
    table.Version = version;
    table.BusContext = new BusContext{device};
    table.InterfaceReference = BusReference;
    table.InterfaceDereference = BusDereference;
    table.GetUSBDIVersion = BusGetVersion;
    table.QueryBusTime = BusQueryTime;
    table.SubmitIsoOutUrb = BusSubmitIsoOut;
    table.QueryBusInformation = BusQueryInformation;
    table.IsDeviceHighSpeed = BusIsHighSpeed;
    table.EnumLogEntry = BusEnumLogEntry;
    std::memcpy(target, &table, needed);
    return STATUS_SUCCESS;
}

// -------------------------------------------------------------------- FDO

NTSTATUS FdoPnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // A local copy keeps the Core alive for this call, even after REMOVE_DEVICE deletes the
    // extension's pointer to it.
    std::shared_ptr<Core> core = *Fdo(fdo)->core;
    switch (sp->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Only bus relations are answered here; every other relation type passes down untouched.
        if (sp->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(fdo, irp);
        // The PDOs are collected under the Core lock, and the pool allocation and the references
        // are done after the lock is released.
        std::vector<PDEVICE_OBJECT> reported;
        {
            std::lock_guard g(core->lock);
            for (const auto &c : core->children)
                if (c->reported() && c->pdo != nullptr) reported.push_back(c->pdo);
        }
        // DEVICE_RELATIONS already holds one Objects slot, so n devices need n - 1 extra pointers.
        // For 3 devices that is the header plus 2 pointers; with 0 devices the header alone is
        // allocated and Count is 0.
        size_t bytes = sizeof(DEVICE_RELATIONS) + (reported.empty() ? 0 : reported.size() - 1) * sizeof(PDEVICE_OBJECT);
        auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kPoolTag));
        if (relations == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        relations->Count = static_cast<ULONG>(reported.size());
        for (size_t i = 0; i < reported.size(); ++i) {
            relations->Objects[i] = reported[i];
            // Each PDO handed to Plug and Play carries its own object reference, which the
            // receiver releases.
            ObReferenceObject(reported[i]);
        }
        // The answer is placed in the IRP before passing it down, so the lower drivers see the
        // relations.
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        return PassDown(fdo, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // Plug and Play removed the children first; what is left is deleted
        // with the bus.
        std::vector<std::shared_ptr<AttachedDevice>> children;
        {
            std::lock_guard g(core->lock);
            children.swap(core->children);
            std::fill(core->ports.begin(), core->ports.end(), nullptr);
            core->hubFdo = nullptr;
        }
        // Each leftover child leaves the bus, failing its transfers as device gone. Its PDO's
        // pointer is then freed and nulled before the object is deleted, so a late dispatch finds
        // no device.
        for (const auto &c : children) {
            c->Disconnect();
            PDEVICE_OBJECT pdo = c->pdo;
            delete Pdo(pdo)->device;
            Pdo(pdo)->device = nullptr;
            IoDeleteDevice(pdo);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        // `lower` is saved first because it is needed after the IRP goes down, and the extension
        // vanishes with the FDO. The order is: pass the IRP down, detach, then delete.
        PDEVICE_OBJECT lower = Fdo(fdo)->lower;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        IoDetachDevice(lower);
        // This drops only the extension's share of the Core; the local `core` copy keeps it alive
        // until the routine returns.
        delete Fdo(fdo)->core;
        Fdo(fdo)->core = nullptr;
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    // These are acknowledged with success and still passed down to the lower driver.
    case IRP_MN_SURPRISE_REMOVAL: irp->IoStatus.Status = STATUS_SUCCESS; return PassDown(fdo, irp);
    default: return PassDown(fdo, irp);
    }
}

// -------------------------------------------------------------------- PDO

NTSTATUS PdoQueryId(AttachedDevice &device, PIRP irp, PIO_STACK_LOCATION sp)
{
    const Identity &id = device.identity;
    PWCHAR answer = nullptr;
    // Each string is freshly pool-allocated for this IRP.
    switch (sp->Parameters.QueryId.IdType) {
    case BusQueryDeviceID: answer = PoolString(id.deviceId); break;
    case BusQueryInstanceID: answer = PoolString(id.instanceId); break;
    case BusQueryHardwareIDs: answer = PoolMultiString(id.hardwareIds); break;
    case BusQueryCompatibleIDs: answer = PoolMultiString(id.compatibleIds); break;
    // A serial number is reported only when the identity is unique. It then reuses the instance
    // ID, which holds the serial in that case.
    case BusQueryDeviceSerialNumber:
        if (!id.uniqueId) return KeepStatus(irp);
        answer = PoolString(id.instanceId);
        break;
    default: return KeepStatus(irp);
    }
    // Any null answer is treated as an allocation failure.
    if (answer == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

NTSTATUS PdoQueryText(AttachedDevice &device, PIRP irp, PIO_STACK_LOCATION sp)
{
    std::string text;
    if (sp->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        // The device's own product string is preferred, in the language taken from the low 16 bits
        // of LocaleId. An iProduct of 0, or no string in that language, falls back to the
        // identity's description.
        UCHAR product = device.model->deviceDescriptor().iProduct;
        auto language = static_cast<USHORT>(sp->Parameters.QueryDeviceText.LocaleId & 0xFFFF);
        std::optional<std::u16string> s = product ? device.model->layout().strings.Find(product, language) : std::nullopt;
        text = s ? ToUtf8(*s) : device.identity.description;
    } else if (sp->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
        text = device.identity.location;
    } else {
        return KeepStatus(irp);
    }
    PWCHAR answer = PoolString(text);
    if (answer == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
    return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

NTSTATUS PdoQueryCapabilities(AttachedDevice &device, PIRP irp, PIO_STACK_LOCATION sp)
{
    PDEVICE_CAPABILITIES c = sp->Parameters.DeviceCapabilities.Capabilities;
    // A caller's structure must be at least version 1 and full size before any field is written.
    if (c == nullptr || c->Version < 1 || c->Size < sizeof(DEVICE_CAPABILITIES))
        return CompleteIrp(irp, STATUS_UNSUCCESSFUL);
    c->UniqueID = device.identity.uniqueId ? 1 : 0;
    c->Removable = 1;
    c->SurpriseRemovalOK = 0;
    c->DeviceD1 = 0;
    c->DeviceD2 = 1;
    // Both the address and the UI number are the port number.
    c->Address = device.port;
    c->UINumber = device.port;
    c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // The sleep states S1 to S3 map to D2, which matches DeviceD2 above; hibernate and shutdown
    // map to D3.
    for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s) c->DeviceState[s] = PowerDeviceD2;
    c->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    c->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    // Remote wake-up is judged from the layout's first configuration, whatever configuration is
    // selected later.
    const ConfigurationLayout *config =
        device.model->layout().configurations.empty() ? nullptr : &device.model->layout().configurations.front();
    if (config && (config->attributes & USB_CONFIG_REMOTE_WAKEUP)) {
        c->WakeFromD2 = 1;
        c->DeviceWake = PowerDeviceD2;
        c->SystemWake = PowerSystemSleeping3;
    } else {
        c->DeviceWake = PowerDeviceUnspecified;
        c->SystemWake = PowerSystemUnspecified;
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS PdoPnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (Pdo(pdo)->device == nullptr) return KeepStatus(irp);
    // A local copy keeps the device alive for this call, even when REMOVE_DEVICE deletes the
    // extension's pointer below.
    std::shared_ptr<AttachedDevice> device = *Pdo(pdo)->device;
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE: device->Started(); return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL: device->SurpriseRemoved(); return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
        // Removed decides first. The IRP is then completed with no lock held, and only after that
        // is the PDO possibly deleted. When Removed returns false, the PDO stays for a later
        // removal.
        bool deleteIt = device->Removed();
        CompleteIrp(irp, STATUS_SUCCESS);
        if (deleteIt) {
            {
                std::lock_guard g(device->core->lock);
                auto &children = device->core->children;
                // The child is dropped under the Core lock before the PDO is deleted, so a bus
                // relations query never reports a deleted object.
                children.erase(std::remove(children.begin(), children.end(), device), children.end());
            }
            delete Pdo(pdo)->device;
            Pdo(pdo)->device = nullptr;
            IoDeleteDevice(pdo);
        }
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: return PdoQueryId(*device, irp, sp);
    case IRP_MN_QUERY_DEVICE_TEXT: return PdoQueryText(*device, irp, sp);
    case IRP_MN_QUERY_CAPABILITIES: return PdoQueryCapabilities(*device, irp, sp);
    case IRP_MN_QUERY_BUS_INFORMATION: {
        // Every device reports USB as its bus type, with legacy type PNPBus and bus number 0,
        // whichever controller it hangs on.
        auto *bus = static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kPoolTag));
        if (bus == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        bus->BusTypeGuid = GUID_BUS_TYPE_USB;
        bus->LegacyBusType = PNPBus;
        bus->BusNumber = 0;
        return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(bus));
    }
    case IRP_MN_QUERY_INTERFACE: {
        const GUID *type = sp->Parameters.QueryInterface.InterfaceType;
        // Only the USBDI bus interface is offered; any other GUID keeps the IRP's status.
        if (type == nullptr || *type != USB_BUS_INTERFACE_USBDI_GUID) return KeepStatus(irp);
        return CompleteIrp(irp, QueryBusInterface(device, sp));
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        // Only the target relation is answered, with this PDO itself carrying one new reference.
        if (sp->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return KeepStatus(irp);
        auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
        if (relations == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        relations->Count = 1;
        relations->Objects[0] = pdo;
        ObReferenceObject(pdo);
        return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
    }
    default: return KeepStatus(irp);
    }
}

NTSTATUS PdoPower(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    // This is called before each completion below, so the next power IRP may be sent.
    PoStartNextPowerIrp(irp);
    switch (sp->MinorFunction) {
    case IRP_MN_SET_POWER:
        // Only device power states reach the device. System power requests succeed without any
        // action.
        if (sp->Parameters.Power.Type == DevicePowerState && Pdo(pdo)->device != nullptr)
            (*Pdo(pdo)->device)->SetPower(sp->Parameters.Power.State.DeviceState);
        return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER: return CompleteIrp(irp, STATUS_SUCCESS);
    // Every other power minor fails, WAIT_WAKE among them.
    default: return CompleteIrp(irp, STATUS_NOT_SUPPORTED);
    }
}

// ------------------------------------------------------------ dispatching

NTSTATUS DispatchPnp(PDEVICE_OBJECT d, PIRP irp) { return TagOf(d) == kFdoTag ? FdoPnp(d, irp) : PdoPnp(d, irp); }

// The FDO forwards every power IRP to the lower driver through PoCallDriver.
NTSTATUS DispatchPower(PDEVICE_OBJECT d, PIRP irp)
{
    if (TagOf(d) == kFdoTag) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(Fdo(d)->lower, irp);
    }
    return PdoPower(d, irp);
}

NTSTATUS DispatchInternal(PDEVICE_OBJECT d, PIRP irp)
{
    // The FDO forwards these requests. A PDO whose device was already released answers
    // STATUS_NO_SUCH_DEVICE.
    if (TagOf(d) == kFdoTag) return PassDown(d, irp);
    if (Pdo(d)->device == nullptr) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    // The copy keeps the device alive while the request runs.
    std::shared_ptr<AttachedDevice> device = *Pdo(d)->device;
    return device->InternalControl(irp);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT d, PIRP irp)
{
    if (TagOf(d) == kFdoTag) return PassDown(d, irp);
    if (Pdo(d)->device == nullptr) return CompleteIrp(irp, STATUS_NO_SUCH_DEVICE);
    std::shared_ptr<AttachedDevice> device = *Pdo(d)->device;
    return device->DeviceControl(irp);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); }

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT d, PIRP irp)
{
    if (TagOf(d) == kFdoTag) return PassDown(d, irp);
    // On a PDO, the IRP completes with the status it already carries.
    return KeepStatus(irp);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // The FDO attaches only to a root device whose instance path matches a live registered
    // controller. Any other root is refused with STATUS_NO_SUCH_DEVICE.
    std::string path = ToUtf8(DeviceInstancePath(pdo));
    std::shared_ptr<Core> core = FindCore(path);
    if (core == nullptr) return STATUS_NO_SUCH_DEVICE;
    std::u16string name = ControllerName(*core);
    UNICODE_STRING u = MakeUnicodeString(name);
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), &u, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto *ext = Fdo(fdo);
    ext->tag = kFdoTag;
    ext->core = new std::shared_ptr<Core>(core);
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // When attaching fails, the Core reference and the FDO are both undone before returning.
    if (ext->lower == nullptr) {
        delete ext->core;
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The pointers are published last, under the Core lock, so CreateDevicePdo finds hubDriver
    // only once the FDO is fully set up.
    std::lock_guard g(core->lock);
    core->hubFdo = fdo;
    core->rootPdo = pdo;
    core->hubDriver = driver;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Every major function first defaults to DispatchOther, then the handled ones are overwritten.
    for (auto &f : driver->MajorFunction) f = DispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->DriverExtension->AddDevice = HubAddDevice;
    return STATUS_SUCCESS;
}

// Registering the same path again, in any letter case, replaces the earlier entry. The table holds
// only a weak reference to the Core.
void RegisterCore(const std::string &rootInstancePath, const std::shared_ptr<Core> &core)
{
    std::lock_guard g(TableLock());
    Table()[UpcaseUtf8(rootInstancePath)] = core;
}

void UnregisterCore(const std::string &rootInstancePath)
{
    std::lock_guard g(TableLock());
    Table().erase(UpcaseUtf8(rootInstancePath));
}

// True only while the entry exists and its Core is still alive.
bool CoreRegistered(const std::string &rootInstancePath)
{
    std::lock_guard g(TableLock());
    auto it = Table().find(UpcaseUtf8(rootInstancePath));
    return it != Table().end() && !it->second.expired();
}

NTSTATUS CreateDevicePdo(Core &core, const std::shared_ptr<AttachedDevice> &device)
{
    PDRIVER_OBJECT driver;
    {
        std::lock_guard g(core.lock);
        driver = core.hubDriver;
    }
    // Until the hub's AddDevice has run, there is no driver object to create a PDO with.
    if (driver == nullptr) return STATUS_DEVICE_NOT_READY;
    // The counter is shared by every controller, so names never collide and are never reused:
    // \Device\USBPDO-0, then \Device\USBPDO-1, and so on.
    static std::atomic<ULONG> counter{0};
    std::u16string name = ToUtf16("\\Device\\USBPDO-" + std::to_string(counter.fetch_add(1)));
    UNICODE_STRING u = MakeUnicodeString(name);
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PdoExtension), &u, FILE_DEVICE_USB, 0, FALSE, &pdo);
    if (!NT_SUCCESS(status)) return status;
    auto *ext = Pdo(pdo);
    ext->tag = kPdoTag;
    ext->device = new std::shared_ptr<AttachedDevice>(device);
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // `pdo` is set only once the extension is filled in and initialization is cleared.
    device->pdo = pdo;
    return STATUS_SUCCESS;
}

Identity MakeIdentity(const DeviceModel &model, ULONG port, bool serialUnique)
{
    Identity id;
    const USB_DEVICE_DESCRIPTOR &d = model.deviceDescriptor();
    char buffer[96];
    // Hex is uppercase and four digits wide. For example, idVendor 0x1234, idProduct 0x5678 and
    // bcdDevice 0x0100 give "USB\VID_1234&PID_5678&REV_0100", which is followed in the list by the
    // device ID without REV.
    std::snprintf(buffer, sizeof buffer, "USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
    id.deviceId = buffer;
    std::snprintf(buffer, sizeof buffer, "USB\\VID_%04X&PID_%04X&REV_%04X", d.idVendor, d.idProduct, d.bcdDevice);
    id.hardwareIds = {buffer, id.deviceId};

    // When the device class is 0 (the class is defined per interface), the first interface's
    // class, subclass and protocol are used instead.
    UCHAR cls = d.bDeviceClass, sub = d.bDeviceSubClass, prot = d.bDeviceProtocol;
    // A set counts each distinct interface number once, so the alternate settings of one interface
    // do not make a device composite.
    std::set<UCHAR> numbers;
    const ConfigurationLayout *config = model.layout().configurations.empty() ? nullptr : &model.layout().configurations.front();
    if (config)
        for (const InterfaceLayout &i : config->interfaces) numbers.insert(i.number);
    if (cls == 0 && config && !config->interfaces.empty()) {
        const InterfaceLayout &first = config->interfaces.front();
        cls = first.cls;
        sub = first.subClass;
        prot = first.protocol;
    }
    // This is the Miscellaneous class with subclass 0x02 and protocol 0x01, which marks a device
    // that uses interface associations.
    bool associations = d.bDeviceClass == USB_DEVICE_CLASS_MISCELLANEOUS && d.bDeviceSubClass == 0x02 &&
                        d.bDeviceProtocol == 0x01;
    // Two interfaces numbered 0 and 1 in a single configuration make the device composite. One
    // interface with two alternate settings does not, and neither does a device with two
    // configurations.
    bool composite = (d.bDeviceClass == 0 || associations) && numbers.size() > 1 && d.bNumConfigurations == 1;
    // The compatible IDs run from most to least specific and use lowercase hex, unlike the
    // hardware IDs.
    std::snprintf(buffer, sizeof buffer, "USB\\Class_%02x&SubClass_%02x&Prot_%02x", cls, sub, prot);
    id.compatibleIds.push_back(buffer);
    std::snprintf(buffer, sizeof buffer, "USB\\Class_%02x&SubClass_%02x", cls, sub);
    id.compatibleIds.push_back(buffer);
    std::snprintf(buffer, sizeof buffer, "USB\\Class_%02x", cls);
    id.compatibleIds.push_back(buffer);
    if (composite) id.compatibleIds.push_back("USB\\COMPOSITE");

    std::optional<std::string> serial = model.StringUtf8(d.iSerialNumber);
    // A serial is usable only when it is present, 1 to 126 characters long, and made of printable
    // ASCII (0x20 to 0x7E) with no comma. "AB12" passes; "A,B" fails, and the instance ID then
    // becomes the port, such as "3".
    bool usable = serial && !serial->empty() && serial->size() <= 126 &&
                  std::all_of(serial->begin(), serial->end(), [](char c) {
                      auto u = static_cast<unsigned char>(c);
                      return u >= 0x20 && u < 0x7F && c != ',';
                  });
    // Even a usable serial becomes the instance ID only when the caller asks for it with
    // serialUnique.
    if (usable && serialUnique) {
        id.instanceId = *serial;
        id.uniqueId = true;
    } else {
        id.instanceId = std::to_string(port);
    }
    // The default description depends on whether the device is composite; a product string, when
    // the model has one, replaces it.
    id.description = composite ? "USB Composite Device" : "USB Device";
    if (std::optional<std::string> product = model.StringUtf8(d.iProduct)) id.description = *product;
    // For example, port 3 gives "Port_#0003.Hub_#0001". The hub number is always 1.
    std::snprintf(buffer, sizeof buffer, "Port_#%04u.Hub_#0001", static_cast<unsigned>(port));
    id.location = buffer;
    return id;
}

} // namespace vorn::usb::detail
