// Child lists and the creation of child devices from their descriptions.
#include "wdf/fx_childlist.hpp"

#include <algorithm>
#include <cstring>

#include "wdf/fx_device.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_pnp.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

// Keeps the parent pointer and a copy of the driver's configuration. The list starts empty, with
// no scan open and nothing changed, so the first report made outside a scan invalidates at once.
FxChildList::FxChildList(FxDevice *parent, const WDF_CHILD_LIST_CONFIG &config)
    : FxObject(FxType::ChildList), parent_(parent), config_(config)
{
}

FxChildList::~FxChildList() = default;

// Sizes `to` to exactly `size` zeroed bytes, then fills it in one of three ways, in this order of
// preference: the driver's duplicate callback, its copy callback, or a plain byte copy. A
// callback's status is returned as is, so a failing callback leaves a buffer the caller then
// discards. A zero size returns an empty vector and runs no callback.
NTSTATUS FxChildList::CopyIn(std::vector<UCHAR> &to, const void *from, ULONG size, bool identification)
{
    to.assign(size, 0);
    if (size == 0) return STATUS_SUCCESS;
    // Address callbacks have the identification callbacks' shape, on the
    // address header.
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COPY copy =
        identification ? config_.EvtChildListIdentificationDescriptionCopy
                       : reinterpret_cast<PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COPY>(
                             config_.EvtChildListAddressDescriptionCopy);
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_DUPLICATE duplicate =
        identification ? config_.EvtChildListIdentificationDescriptionDuplicate
                       : reinterpret_cast<PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_DUPLICATE>(
                             config_.EvtChildListAddressDescriptionDuplicate);
    // The driver's copy callbacks fill the framework's buffer, whose header
    // already carries the size; without them the bytes are copied.
    std::memcpy(to.data(), &size, sizeof(ULONG));
    // When the driver supplies both callbacks, duplicate wins and copy is never called.
    if (duplicate != nullptr) {
        FxCallbackScope scope(this, "EvtChildListDescriptionDuplicate");
        return duplicate(handleAs<WDFCHILDLIST>(),
                         reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(const_cast<void *>(from)),
                         reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(to.data()));
    }
    if (copy != nullptr) {
        FxCallbackScope scope(this, "EvtChildListDescriptionCopy");
        return copy(handleAs<WDFCHILDLIST>(),
                    reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(const_cast<void *>(from)),
                    reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(to.data()));
    }
    // Without callbacks the whole description, header included, is copied. This rewrites the size
    // just stored with the caller's own header, which callers have already checked against the
    // list's configured size.
    std::memcpy(to.data(), from, size);
    return STATUS_SUCCESS;
}

// When the driver's compare callback is set, it alone decides. Otherwise the stored bytes must be
// as long as `id`'s header says and equal `id` byte for byte. For example, a stored 16-byte
// description matches an `id` whose header says 16 and whose 16 bytes are identical.
bool FxChildList::SameChild(const Entry &e, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id)
{
    auto *mine = reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(const_cast<UCHAR *>(e.identification.data()));
    if (config_.EvtChildListIdentificationDescriptionCompare != nullptr)
        return config_.EvtChildListIdentificationDescriptionCompare(handleAs<WDFCHILDLIST>(), mine, id) != FALSE;
    return e.identification.size() == id->IdentificationDescriptionSize &&
           std::memcmp(e.identification.data(), id, e.identification.size()) == 0;
}

// Returns the first match in list order, or end() when none matches. Callers hold lock_, so the
// driver's compare callback runs under it.
std::list<std::unique_ptr<FxChildList::Entry>>::iterator
FxChildList::FindLive(PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id)
{
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const std::unique_ptr<Entry> &e) { return !e->retired && SameChild(*e, id); });
}

// Does nothing while the parent has no physical device. Every caller here reaches it only after
// releasing lock_.
void FxChildList::Invalidate()
{
    // Plug and Play learns of the change through the parent's physical
    // device; it asks the parent for its bus relations on its own thread.
    if (PDEVICE_OBJECT pdo = parent_->physicalDevice()) IoInvalidateDeviceRelations(pdo, BusRelations);
}

// Scans nest, and only the outermost BeginScan clears the flag on every entry. With Begin, Begin,
// End, End, only the second End sweeps.
void FxChildList::BeginScan()
{
    std::lock_guard g(lock_);
    if (scans_++ == 0) {
        for (auto &e : entries_) e->reportedInScan = false;
    }
}

void FxChildList::EndScan()
{
    bool invalidate = false;
    {
        std::lock_guard g(lock_);
        if (scans_ == 0) Violation("WdfChildListEndScan without WdfChildListBeginScan", this);
        // An inner EndScan only decrements; the sweep and any invalidation wait for the outermost
        // one.
        if (--scans_ > 0) return;
        // A present entry that nobody reported since the outermost BeginScan becomes missing.
        // Every entry is then set back to reported, which is the flag's resting value outside a
        // scan.
        for (auto &e : entries_) {
            if (e->present && !e->reportedInScan) {
                e->present = false;
                changed_ = true;
            }
            e->reportedInScan = true;
        }
        // changed_ also carries changes that reports made during the scan, because reports defer
        // while scans_ is nonzero. So one invalidation covers the whole scan.
        invalidate = changed_;
        changed_ = false;
    }
    if (invalidate) Invalidate();
}

// Returns STATUS_SUCCESS for a newly listed child and STATUS_OBJECT_NAME_EXISTS when a live entry
// matches. Sizes are checked against the list's configuration before anything is copied.
NTSTATUS FxChildList::AddOrUpdateAsPresent(const char *api, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id,
                                           PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER address)
{
    if (id == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "IdentificationDescription is NULL");
    if (id->IdentificationDescriptionSize != config_.IdentificationDescriptionSize)
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST,
                      "IdentificationDescription->IdentificationDescriptionSize %u is not the list's %u",
                      id->IdentificationDescriptionSize, config_.IdentificationDescriptionSize);
    if (address != nullptr && address->AddressDescriptionSize != config_.AddressDescriptionSize)
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST,
                      "AddressDescription->AddressDescriptionSize %u is not the list's %u",
                      address->AddressDescriptionSize, config_.AddressDescriptionSize);

    // The framework's copies are made first, outside the lock (the driver's
    // copy callbacks may run); the search and the change are then one step
    // under the lock, so two reports of one new child list it once and an
    // entry dropped meanwhile is never touched.
    if (VORN_INJECT_FAULT("WdfChildListAddOrUpdateChildDescriptionAsPresent")) return STATUS_INSUFFICIENT_RESOURCES;
    // The copies are built before locking. If a live entry matches, only the address copy is used;
    // the rest is freed on return.
    auto fresh = std::make_unique<Entry>();
    NTSTATUS status = CopyIn(fresh->identification, id, id->IdentificationDescriptionSize, true);
    // A failed copy returns the callback's status and leaves the list untouched.
    if (!NT_SUCCESS(status)) return status;
    if (address != nullptr) {
        status = CopyIn(fresh->address, address, address->AddressDescriptionSize, false);
        if (!NT_SUCCESS(status)) return status;
    }

    bool invalidate = false;
    {
        std::lock_guard g(lock_);
        auto it = FindLive(id);
        if (it != entries_.end()) {
            Entry &e = **it;
            // A report without an address keeps the address already stored.
            if (address != nullptr) e.address = std::move(fresh->address);
            // Counts as reported for an enclosing scan, so that scan's EndScan does not mark it
            // missing.
            e.reportedInScan = true;
            if (!e.present) {
                // Reported missing earlier and back before Plug and Play
                // was told (no answer has left it out yet): the same child
                // stays.
                e.present = true;
                changed_ = true;
            }
            status = STATUS_OBJECT_NAME_EXISTS;
        } else {
            // A list with addresses stores a zeroed address carrying only its size header when
            // none was given. RetrieveAddress then finds a description of the right size.
            if (address == nullptr && config_.AddressDescriptionSize != 0) {
                fresh->address.assign(config_.AddressDescriptionSize, 0);
                std::memcpy(fresh->address.data(), &config_.AddressDescriptionSize, sizeof(ULONG));
            }
            // A new entry starts present, reported and without a device; ReportBusRelations
            // creates the device later.
            entries_.push_back(std::move(fresh));
            changed_ = true;
            status = STATUS_SUCCESS;
        }
        // Inside a scan, the change stays pending for EndScan. Outside one, it is handed to
        // Invalidate now. Three reports inside one scan therefore cause a single invalidation.
        if (scans_ == 0) {
            invalidate = changed_;
            changed_ = false;
        }
    }
    if (invalidate) Invalidate();
    return status;
}

// Returns STATUS_NO_SUCH_DEVICE when no live entry matches, retired ones included. Marking an
// already missing child again succeeds without any change. The entry stays listed until
// ReportBusRelations drops it (no device) or its device's removal does.
NTSTATUS FxChildList::UpdateAsMissing(const char *api, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id)
{
    if (id == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "IdentificationDescription is NULL");
    if (id->IdentificationDescriptionSize != config_.IdentificationDescriptionSize)
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST,
                      "IdentificationDescription->IdentificationDescriptionSize %u is not the list's %u",
                      id->IdentificationDescriptionSize, config_.IdentificationDescriptionSize);
    bool invalidate = false;
    {
        std::lock_guard g(lock_);
        auto it = FindLive(id);
        if (it == entries_.end()) return STATUS_NO_SUCH_DEVICE;
        Entry &e = **it;
        e.reportedInScan = true;
        if (e.present) {
            e.present = false;
            changed_ = true;
        }
        if (scans_ == 0) {
            invalidate = changed_;
            changed_ = false;
        }
    }
    if (invalidate) Invalidate();
    return STATUS_SUCCESS;
}

// Runs in three phases. It prunes and collects under lock_, calls the driver's create callback per
// entry without the lock, then records each result under the lock. Finally it builds the answer
// and retires the devices it leaves out.
std::vector<PDEVICE_OBJECT> FxChildList::ReportBusRelations()
{
    verifier::RequirePassive("reporting bus relations");
    std::vector<Entry *> create;
    {
        std::lock_guard g(lock_);
        // Missing descriptions whose device never existed simply go.
        entries_.remove_if([](const std::unique_ptr<Entry> &e) { return !e->present && e->device == nullptr; });
        for (auto &e : entries_)
            if (e->present && e->device == nullptr) create.push_back(e.get());
    }
    for (Entry *e : create) {
        FxDevice *child = nullptr;
        NTSTATUS status = STATUS_SUCCESS;
        // With no create callback, the entry is treated as a failed creation and dropped below.
        if (config_.EvtChildListCreateDevice == nullptr) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            // Each child gets its own init record. pdoData links the device back to the parent,
            // this list and its entry; RetrieveIdentification, RetrieveAddress and
            // RequestReenumeration read the entry through that link.
            auto init = std::make_unique<FxDeviceInit>();
            init->driver = parent_->owningDriver();
            init->fromAddDevice = false;
            init->deviceType = FILE_DEVICE_UNKNOWN;
            init->characteristics = FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN;
            init->pdoData = std::make_unique<FxPdoData>();
            init->pdoData->parent = parent_;
            init->pdoData->list = this;
            init->pdoData->entry = e;
            // The driver receives the framework's copy of the description.
            std::vector<UCHAR> id = e->identification;
            {
                FxCallbackScope scope(this, "EvtChildListCreateDevice");
                // The callback gets a scratch copy. Whatever it writes there leaves the stored
                // description, which SameChild compares against, unchanged.
                status = config_.EvtChildListCreateDevice(
                    handleAs<WDFCHILDLIST>(), reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(id.data()),
                    reinterpret_cast<PWDFDEVICE_INIT>(init.get()));
            }
            // This is the device recorded in the init record during the callback, if one was
            // created.
            child = init->device;
            // Success without a device is treated as a failure.
            if (NT_SUCCESS(status) && child == nullptr) status = STATUS_INVALID_DEVICE_STATE;
            // A failure after a device was created destroys that device, so nothing is left
            // unlisted.
            if (!NT_SUCCESS(status) && child != nullptr) {
                DestroyDevice(child);
                child = nullptr;
            }
        }
        std::lock_guard g(lock_);
        if (child != nullptr) {
            // Marks the new device object as initialized before any answer reports it.
            child->deviceObject()->Flags &= ~DO_DEVICE_INITIALIZING;
            e->device = child;
        } else {
            // A child the driver could not create is dropped; a later scan
            // that reports it again tries again.
            entries_.remove_if([e](const std::unique_ptr<Entry> &x) { return x.get() == e; });
        }
    }
    // The answer lists present entries that have a device. An entry that has a device but is not
    // present is retired, so FindLive skips it from now on. For example, present A with a device
    // is listed, while missing B with a device is retired and left out.
    std::vector<PDEVICE_OBJECT> relations;
    std::lock_guard g(lock_);
    for (auto &e : entries_) {
        if (e->present && e->device != nullptr) relations.push_back(e->device->deviceObject());
        // Left out of this answer: Plug and Play removes the device.
        else if (e->device != nullptr) e->retired = true;
    }
    return relations;
}

// Returns true, erasing the entry, when that entry is no longer present. This covers retired and
// re-enumerated entries. Also returns true when no entry holds the device, for example after
// TakeAllDevices. A present child keeps both its entry and its device.
bool FxChildList::ChildRemoved(FxDevice *child)
{
    std::lock_guard g(lock_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [child](const std::unique_ptr<Entry> &e) { return e->device == child; });
    if (it == entries_.end()) return true;
    if ((*it)->present) return false;
    entries_.erase(it);
    return true;
}

// Devices come out in list order. Entries without a device are dropped as well.
std::vector<FxDevice *> FxChildList::TakeAllDevices()
{
    std::vector<FxDevice *> devices;
    std::lock_guard g(lock_);
    for (auto &e : entries_)
        if (e->device != nullptr) devices.push_back(e->device);
    entries_.clear();
    return devices;
}

// Finds the entry through the child's pdoData under lock_. The size in `out`'s header must equal
// the stored size, and then the whole description, header included, is copied.
NTSTATUS FxChildList::RetrieveIdentification(const char *api, FxDevice *child,
                                             PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER out)
{
    std::lock_guard g(lock_);
    auto *e = static_cast<Entry *>(child->pdoData()->entry);
    if (e == nullptr) return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Device is no longer listed");
    if (out->IdentificationDescriptionSize != e->identification.size())
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST,
                      "IdentificationDescription->IdentificationDescriptionSize %u is not the list's %zu",
                      out->IdentificationDescriptionSize, e->identification.size());
    std::memcpy(out, e->identification.data(), e->identification.size());
    return STATUS_SUCCESS;
}

// Fails without tracing when the entry is gone, the list stores no address, or the sizes differ.
NTSTATUS FxChildList::RetrieveAddress(FxDevice *child, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER out)
{
    std::lock_guard g(lock_);
    auto *e = static_cast<Entry *>(child->pdoData()->entry);
    if (e == nullptr || e->address.empty() || out->AddressDescriptionSize != e->address.size())
        return STATUS_INVALID_DEVICE_REQUEST;
    std::memcpy(out, e->address.data(), e->address.size());
    return STATUS_SUCCESS;
}

// Copies the descriptions under lock_ and asks the driver without the lock. It then checks the
// entry again, since it may have changed meanwhile. Without the callback, re-enumeration is
// allowed.
void FxChildList::RequestReenumeration(FxDevice *child)
{
    std::vector<UCHAR> id, address;
    {
        std::lock_guard g(lock_);
        auto *e = static_cast<Entry *>(child->pdoData()->entry);
        if (e == nullptr || !e->present) return;
        id = e->identification;
        address = e->address;
    }
    BOOLEAN allow = TRUE;
    if (config_.EvtChildListDeviceReenumerated != nullptr) {
        FxCallbackScope scope(this, "EvtChildListDeviceReenumerated");
        allow = config_.EvtChildListDeviceReenumerated(
            handleAs<WDFCHILDLIST>(), child->handleAs<WDFDEVICE>(),
            address.empty() ? nullptr : reinterpret_cast<PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER>(address.data()),
            reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(id.data()));
    }
    if (!allow) return;
    {
        // The old device goes as a missing child; a new entry with the same
        // description brings a new device at the next bus relations.
        std::lock_guard g(lock_);
        auto *e = static_cast<Entry *>(child->pdoData()->entry);
        // The entry may have gone missing, been retired or been dropped while unlocked.
        if (e == nullptr || !e->present || e->retired) return;
        // The old entry is retired and no longer present, so FindLive now matches the fresh entry.
        // ReportBusRelations creates the fresh entry's device.
        e->present = false;
        e->retired = true;
        auto fresh = std::make_unique<Entry>();
        fresh->identification = id;
        fresh->address = address;
        entries_.push_back(std::move(fresh));
    }
    // Invalidates at once, even inside an open scan, unlike reports.
    Invalidate();
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

namespace {

// Validates the handle as a child list and traces failures under `api`.
FxChildList *ListOf(WDFCHILDLIST list, const char *api) { return Check<FxChildList>(list, FxType::ChildList, api); }

} // namespace

// Each check raises a violation: the init record must be unused and not a child's, Size must equal
// the structure's size, the identification size must cover its header, and a create callback must
// be set. The configuration is then copied into the init record, along with the attributes when
// they are given.
VOID WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                         PWDF_OBJECT_ATTRIBUTES DefaultChildListAttributes)
{
    if (DeviceInit == nullptr || Config == nullptr) Violation("WdfFdoInitSetDefaultChildListConfig with a NULL argument");
    auto *init = reinterpret_cast<FxDeviceInit *>(DeviceInit);
    if (init->created) Violation("WdfFdoInitSetDefaultChildListConfig on a used initialisation record", DeviceInit);
    if (init->pdoData != nullptr) Violation("WdfFdoInitSetDefaultChildListConfig on a child's initialisation record", DeviceInit);
    if (Config->Size != sizeof(WDF_CHILD_LIST_CONFIG)) Violation("WDF_CHILD_LIST_CONFIG with the wrong Size", DeviceInit);
    if (Config->IdentificationDescriptionSize < sizeof(WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER))
        Violation("a child list's identification description is smaller than its header", DeviceInit);
    if (Config->EvtChildListCreateDevice == nullptr)
        Violation("a child list without EvtChildListCreateDevice", DeviceInit);
    init->hasChildList = true;
    init->childListConfig = *Config;
    init->hasChildListAttributes = DefaultChildListAttributes != nullptr;
    if (DefaultChildListAttributes != nullptr) init->childListAttributes = *DefaultChildListAttributes;
}

// Returns NULL when the device has no default child list.
WDFCHILDLIST WdfFdoGetDefaultChildList(WDFDEVICE Fdo)
{
    FxChildList *l = Check<FxDevice>(Fdo, FxType::Device, __func__)->defaultChildList();
    return l ? l->handleAs<WDFCHILDLIST>() : nullptr;
}

VOID WdfChildListBeginScan(WDFCHILDLIST ChildList)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    ListOf(ChildList, __func__)->BeginScan();
}

VOID WdfChildListEndScan(WDFCHILDLIST ChildList)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    ListOf(ChildList, __func__)->EndScan();
}

NTSTATUS WdfChildListAddOrUpdateChildDescriptionAsPresent(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
    PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER AddressDescription)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return ListOf(ChildList, __func__)
        ->AddOrUpdateAsPresent(__func__, IdentificationDescription, AddressDescription);
}

NTSTATUS WdfChildListUpdateChildDescriptionAsMissing(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return ListOf(ChildList, __func__)->UpdateAsMissing(__func__, IdentificationDescription);
}

// Returns the parent device the list was built for.
WDFDEVICE WdfChildListGetDevice(WDFCHILDLIST ChildList)
{
    return ListOf(ChildList, __func__)->parentDevice()->handleAs<WDFDEVICE>();
}

// Takes UpdateAsMissing's path, so an unknown or retired description returns
// STATUS_NO_SUCH_DEVICE.
NTSTATUS WdfChildListRequestChildEject(WDFCHILDLIST ChildList,
                                      PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription)
{
    // Ejection hardware is not modelled: the child is reported missing.
    return ListOf(ChildList, __func__)->UpdateAsMissing(__func__, IdentificationDescription);
}

// Checks in order: the device is a child, a child list created it, and the buffer is not NULL. The
// list then copies under its own lock.
NTSTATUS WdfPdoRetrieveIdentificationDescription(WDFDEVICE Device,
                                                 PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    if (!d->isPdo()) return Reject(__func__, STATUS_INVALID_PARAMETER, "Device is not a child device");
    if (d->pdoData()->list == nullptr)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Device was not created by a child list");
    if (IdentificationDescription == nullptr)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "IdentificationDescription is NULL");
    return d->pdoData()->list->RetrieveIdentification(__func__, d, IdentificationDescription);
}

WDFDEVICE WdfPdoGetParent(WDFDEVICE Device)
{
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    // Only child devices have pdoData, so any other device is a violation.
    if (!d->isPdo()) Violation("WdfPdoGetParent on a device that is not a child device", Device);
    return d->pdoData()->parent->handleAs<WDFDEVICE>();
}

VOID WdfPdoRequestEject(WDFDEVICE Device)
{
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    if (!d->isPdo()) Violation("WdfPdoRequestEject on a device that is not a child device", Device);
    FxChildList *list = d->pdoData()->list;
    if (list == nullptr) return;
    // Builds a zeroed buffer of the list's identification size, with that size in its header. For
    // a size of 24, that is a 24-byte buffer whose header says 24, which RetrieveIdentification
    // compares with the stored size. Failures are ignored.
    std::vector<UCHAR> id(list->config().IdentificationDescriptionSize);
    auto *header = reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(id.data());
    header->IdentificationDescriptionSize = static_cast<ULONG>(id.size());
    if (NT_SUCCESS(list->RetrieveIdentification(__func__, d, header))) (void)list->UpdateAsMissing(__func__, header);
}
