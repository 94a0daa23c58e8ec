// WDFCHILDLIST: the bus driver's list of child descriptions, and the
// physical device objects the framework creates for them.
//
// Descriptions. Each entry holds the framework's copy of an identification
// description (and of an address description, if the list has one) and its
// state: present, or reported missing. Two descriptions are the same child
// when the driver's compare callback says so, else when their bytes are
// equal.
//
// Scans. WdfChildListBeginScan marks every present entry as unreported;
// each WdfChildListAddOrUpdateChildDescriptionAsPresent inside the scan
// reports one (STATUS_OBJECT_NAME_EXISTS for one already listed); at
// WdfChildListEndScan entries still unreported become missing. A report or
// a missing mark outside a scan takes effect at once. Whenever the set of
// present children changed, the framework tells Plug and Play
// (IoInvalidateDeviceRelations on the parent's physical device, bus
// relations); Plug and Play then asks the parent for its bus relations.
//
// Devices. The parent's answer to that query (ReportBusRelations, on the
// PnP thread) creates a device for each present entry that has none, by
// calling EvtChildListCreateDevice with a fresh PDO initialisation record;
// a failed creation drops the entry. Entries reported missing are left out
// of the answer; Plug and Play then removes their devices, and the removal
// of a missing child's device deletes it and drops the entry. A child
// reported missing and back before the next answer stays the same child
// (same device); once an answer has left it out, its device is on its way
// out (surprise-removed, perhaps waiting for open handles) and the same
// description reported again is a new child with a new device, listed next
// to the old entry until the old device's removal drops it.
//
// Locks: lock_ guards the entries; it is a leaf, never held across a call
// into Plug and Play or a driver callback, except the driver's compare
// callback, which the search runs under it (as the framework documents,
// that callback only compares; it must not call the child list).
#pragma once

#include <wdf.h>

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "wdf/fx_object.hpp"

namespace vorn::wdf {

class FxDevice;

class FxChildList final : public FxObject {
public:
    struct Entry {
        std::vector<UCHAR> identification;
        std::vector<UCHAR> address;
        bool present = true;
        bool reportedInScan = true;
        // Left out of a bus-relations answer while it had a device (or
        // replaced by a re-enumeration): Plug and Play removes that device,
        // and the entry only waits for its removal. It never becomes present
        // again; the same description reported again is a new child.
        bool retired = false;
        FxDevice *device = nullptr; // the child's PDO once created
    };

    FxChildList(FxDevice *parent, const WDF_CHILD_LIST_CONFIG &config);
    ~FxChildList() override;

    FxDevice *parentDevice() const { return parent_; }
    const WDF_CHILD_LIST_CONFIG &config() const { return config_; }
    bool DriverMayDelete() const override { return false; }

    void BeginScan();
    void EndScan();
    // The driver's reports; a description of the wrong size is rejected
    // (and traced for `api`).
    NTSTATUS AddOrUpdateAsPresent(const char *api, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id,
                                  PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER address);
    NTSTATUS UpdateAsMissing(const char *api, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id);

    // The parent's bus relations: creates the devices of new entries and
    // returns the physical device objects of every present child.
    std::vector<PDEVICE_OBJECT> ReportBusRelations();
    // A child's removal reached its PDO: true when the child is no longer
    // present, so the device is to be deleted (and the entry dropped).
    bool ChildRemoved(FxDevice *child);
    // The parent is being removed: every child device still listed, in
    // creation order; the entries are dropped.
    std::vector<FxDevice *> TakeAllDevices();
    // Copies a child's identification description (sizes must match).
    NTSTATUS RetrieveIdentification(const char *api, FxDevice *child, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER out);
    NTSTATUS RetrieveAddress(FxDevice *child, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER out);
    // A function driver on the child asked to be enumerated afresh; the
    // driver's EvtChildListDeviceReenumerated decides.
    void RequestReenumeration(FxDevice *child);

private:
    bool SameChild(const Entry &e, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id);
    // The live entry for a description (retired ones never match); lock_.
    std::list<std::unique_ptr<Entry>>::iterator FindLive(PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id);
    NTSTATUS CopyIn(std::vector<UCHAR> &to, const void *from, ULONG size, bool identification);
    void Invalidate();

    FxDevice *parent_;
    WDF_CHILD_LIST_CONFIG config_;
    std::mutex lock_;
    std::list<std::unique_ptr<Entry>> entries_;
    int scans_ = 0;
    bool changed_ = false;
};

} // namespace vorn::wdf
