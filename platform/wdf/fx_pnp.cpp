// The framework's side of start, stop, power transitions and removal, and
// its answers to Plug and Play and power IRPs.
#include "wdf/fx_pnp.hpp"

#include <cstring>

#include "wdf/fx_childlist.hpp"
#include "wdf/fx_device.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_iotarget.hpp"
#include "wdf/fx_queue.hpp"
#include "wdm/irp_plumbing.hpp"
#include "wdm/irql.hpp"
#include "wdm/pool_strings.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

namespace {

// A missing callback counts as success. The previous state passed through is whatever the caller
// supplies, for example D3Final on start.
NTSTATUS D0Entry(FxDevice *d, WDF_POWER_DEVICE_STATE previous)
{
    auto cb = d->pnpCallbacks().EvtDeviceD0Entry;
    if (cb == nullptr) return STATUS_SUCCESS;
    FxCallbackScope scope(d, "EvtDeviceD0Entry");
    return cb(d->handleAs<WDFDEVICE>(), previous);
}

NTSTATUS D0Exit(FxDevice *d, WDF_POWER_DEVICE_STATE target)
{
    auto cb = d->pnpCallbacks().EvtDeviceD0Exit;
    if (cb == nullptr) return STATUS_SUCCESS;
    FxCallbackScope scope(d, "EvtDeviceD0Exit");
    return cb(d->handleAs<WDFDEVICE>(), target);
}

// Call is used for callbacks that take only the device handle and return a status. A NULL callback
// yields STATUS_SUCCESS.
template <class F> NTSTATUS Call(FxDevice *d, const char *name, F cb)
{
    if (cb == nullptr) return STATUS_SUCCESS;
    FxCallbackScope scope(d, name);
    return cb(d->handleAs<WDFDEVICE>());
}

template <class F> void CallVoid(FxDevice *d, const char *name, F cb)
{
    if (cb == nullptr) return;
    FxCallbackScope scope(d, name);
    cb(d->handleAs<WDFDEVICE>());
}

// The exchange makes the release run at most once for each prepare. A second call, for instance
// teardown after a stop, does nothing. The release callback receives no resource list.
void ReleaseHardware(FxDevice *d)
{
    if (!d->hardwarePrepared.exchange(false)) return;
    auto cb = d->pnpCallbacks().EvtDeviceReleaseHardware;
    if (cb == nullptr) return;
    FxCallbackScope scope(d, "EvtDeviceReleaseHardware");
    cb(d->handleAs<WDFDEVICE>(), nullptr);
}

// A purge stops every queue. Without a purge, only power-managed queues stop; teardown uses the
// first mode and power-down the second.
void StopQueues(FxDevice *d, bool purge)
{
    for (FxIoQueue *q : d->queues())
        if (purge || q->powerManaged()) q->PowerStop(purge);
}

// Only power-managed queues are resumed. A queue stopped by a purge that is not power-managed
// stays stopped here.
void ResumeQueues(FxDevice *d)
{
    for (FxIoQueue *q : d->queues())
        if (q->powerManaged()) q->PowerResume();
}

// Skipping the stack location gives the lower driver the same parameters. After IoCallDriver the
// IRP belongs to the lower stack, and its status is returned.
NTSTATUS PassDown(FxDevice *d, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(d->lowerDevice(), irp);
}

// Both helpers return nullptr when allocation fails, and every caller turns that into
// STATUS_INSUFFICIENT_RESOURCES.
PWCHAR PoolString(const std::u16string &s) { return PoolWideString(std::u16string_view(s), 'PxfV'); }
PWCHAR PoolMultiString(const std::vector<std::u16string> &list) { return PoolWideMultiString(list, 'PxfV'); }

// Relations already placed in the IRP by another driver are merged with the new entries.
// DEVICE_RELATIONS already has room for one object, so only count - 1 more slots are added. For
// example, 2 earlier entries and 1 new one give count 3 and room for 2 extra pointers. When
// allocation fails, the earlier list is neither freed nor changed.
PDEVICE_RELATIONS PoolRelations(PDEVICE_RELATIONS earlier, const std::vector<PDEVICE_OBJECT> &add)
{
    ULONG before = earlier ? earlier->Count : 0;
    ULONG count = before + static_cast<ULONG>(add.size());
    size_t bytes = sizeof(DEVICE_RELATIONS) + (count > 0 ? count - 1 : 0) * sizeof(PDEVICE_OBJECT);
    auto *r = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, 'PxfV'));
    if (r == nullptr) return nullptr;
    r->Count = count;
    // Earlier entries already carry their references and are moved across as they are.
    for (ULONG i = 0; i < before; ++i) r->Objects[i] = earlier->Objects[i];
    for (size_t i = 0; i < add.size(); ++i) {
        // Each new entry gets a reference for the receiver of the relations to release.
        ObReferenceObject(add[i]);
        r->Objects[before + i] = add[i];
    }
    // The earlier block is freed only after its entries have been copied.
    if (earlier) ExFreePool(earlier);
    return r;
}

// Only WdfTrue and WdfFalse write the field. Any other value, such as WdfUseDefault, leaves what
// the lower stack or the defaults put there.
void ApplyTri(WDF_TRI_STATE t, auto set)
{
    if (t == WdfTrue) set(1);
    if (t == WdfFalse) set(0);
}

// The driver's settings are laid over capabilities already filled in, so every field left at its
// "unset" value keeps the earlier answer.
void ApplyCapabilities(FxDevice *d, PDEVICE_CAPABILITIES c)
{
    const WDF_DEVICE_PNP_CAPABILITIES &p = d->pnpCaps;
    ApplyTri(p.LockSupported, [c](ULONG v) { c->LockSupported = v; });
    ApplyTri(p.EjectSupported, [c](ULONG v) { c->EjectSupported = v; });
    ApplyTri(p.Removable, [c](ULONG v) { c->Removable = v; });
    ApplyTri(p.DockDevice, [c](ULONG v) { c->DockDevice = v; });
    ApplyTri(p.UniqueID, [c](ULONG v) { c->UniqueID = v; });
    ApplyTri(p.SilentInstall, [c](ULONG v) { c->SilentInstall = v; });
    ApplyTri(p.SurpriseRemovalOK, [c](ULONG v) { c->SurpriseRemovalOK = v; });
    ApplyTri(p.HardwareDisabled, [c](ULONG v) { c->HardwareDisabled = v; });
    ApplyTri(p.NoDisplayInUI, [c](ULONG v) { c->NoDisplayInUI = v; });
    // All-ones means the driver gave no value for Address or UINumber.
    if (p.Address != static_cast<ULONG>(-1)) c->Address = p.Address;
    if (p.UINumber != static_cast<ULONG>(-1)) c->UINumber = p.UINumber;

    const WDF_DEVICE_POWER_CAPABILITIES &w = d->powerCaps;
    ApplyTri(w.DeviceD1, [c](ULONG v) { c->DeviceD1 = v; });
    ApplyTri(w.DeviceD2, [c](ULONG v) { c->DeviceD2 = v; });
    ApplyTri(w.WakeFromD0, [c](ULONG v) { c->WakeFromD0 = v; });
    ApplyTri(w.WakeFromD1, [c](ULONG v) { c->WakeFromD1 = v; });
    ApplyTri(w.WakeFromD2, [c](ULONG v) { c->WakeFromD2 = v; });
    ApplyTri(w.WakeFromD3, [c](ULONG v) { c->WakeFromD3 = v; });
    // PowerDeviceMaximum in a slot means no mapping for that system state. Such slots keep their
    // earlier value.
    for (int i = 0; i < PowerSystemMaximum; ++i)
        if (w.DeviceState[i] != PowerDeviceMaximum) c->DeviceState[i] = w.DeviceState[i];
    if (w.DeviceWake != PowerDeviceMaximum) c->DeviceWake = w.DeviceWake;
    if (w.SystemWake != PowerSystemMaximum) c->SystemWake = w.SystemWake;
    if (w.D1Latency != static_cast<ULONG>(-1)) c->D1Latency = w.D1Latency;
    if (w.D2Latency != static_cast<ULONG>(-1)) c->D2Latency = w.D2Latency;
    if (w.D3Latency != static_cast<ULONG>(-1)) c->D3Latency = w.D3Latency;
}

// A child device's own capabilities before the driver's settings.
void PdoDefaultCapabilities(PDEVICE_CAPABILITIES c)
{
    // S0 maps to D0, and every state from S1 through shutdown maps to D3. Wake is left unspecified
    // until the driver's capabilities override it.
    c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) c->DeviceState[s] = PowerDeviceD3;
    c->DeviceWake = PowerDeviceUnspecified;
    c->SystemWake = PowerSystemUnspecified;
}

NTSTATUS QueryStopOrRemove(FxDevice *d, bool remove)
{
    // While staticStopRemove is above zero, both query-stop and query-remove fail before any
    // driver callback runs.
    if (d->staticStopRemove.load() > 0) return STATUS_INVALID_DEVICE_STATE;
    const auto &cb = d->pnpCallbacks();
    return remove ? Call(d, "EvtDeviceQueryRemove", cb.EvtDeviceQueryRemove)
                  : Call(d, "EvtDeviceQueryStop", cb.EvtDeviceQueryStop);
}

// A device still in D0 is powered down to D3Final before its hardware is released. When it is
// already out of D0, only the release runs.
void StopDevice(FxDevice *d)
{
    if (d->inD0.load()) PowerDownDevice(d, WdfPowerDeviceD3Final, PowerActionNone);
    ReleaseHardware(d);
}

// The reenumerate interface keeps no count, so reference and dereference do nothing.
VOID InterfaceNoop(PVOID) {}

VOID ReenumerateSelf(PVOID context)
{
    verifier::RequirePassive("SurpriseRemoveAndReenumerateSelf");
    auto *d = static_cast<FxDevice *>(context);
    // Only a child device that belongs to a child list can request re-enumeration. For any other
    // device the call has no effect.
    if (d->isPdo() && d->pdoData()->list != nullptr) d->pdoData()->list->RequestReenumeration(d);
}

// Answers IRP_MN_QUERY_INTERFACE from the device's own interfaces.
// Returns false when the device has no answer for the type.
bool AnswerQueryInterface(FxDevice *d, PIRP irp, NTSTATUS *status)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const GUID *type = sp->Parameters.QueryInterface.InterfaceType;
    PINTERFACE out = sp->Parameters.QueryInterface.Interface;
    // Without a type or an output buffer there is nothing to answer, so the IRP goes on as if
    // unanswered.
    if (type == nullptr || out == nullptr) return false;
    FxQueryInterface q;
    // Interfaces the driver registered are searched first. A registered reenumerate-self GUID
    // therefore takes precedence over the built-in answer.
    if (!d->FindQueryInterface(*type, &q)) {
        if (d->isPdo() && IsEqualGUID(type, &GUID_REENUMERATE_SELF_INTERFACE_STANDARD)) {
            // A buffer too small for the built-in structure is answered with an error, not passed
            // on.
            if (sp->Parameters.QueryInterface.Size < sizeof(REENUMERATE_SELF_INTERFACE_STANDARD)) {
                *status = STATUS_INVALID_PARAMETER;
                return true;
            }
            auto *r = reinterpret_cast<PREENUMERATE_SELF_INTERFACE_STANDARD>(out);
            r->Size = sizeof(REENUMERATE_SELF_INTERFACE_STANDARD);
            r->Version = 1;
            r->Context = d;
            r->InterfaceReference = InterfaceNoop;
            r->InterfaceDereference = InterfaceNoop;
            r->SurpriseRemoveAndReenumerateSelf = ReenumerateSelf;
            *status = STATUS_SUCCESS;
            return true;
        }
        return false;
    }
    // On a child device, this query is sent to the top of the parent's stack and answered with
    // that status. The reference taken on the top device is dropped after the synchronous send.
    if (q.sendToParentStack && d->isPdo()) {
        FxDevice *parent = d->pdoData()->parent;
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(parent->deviceObject());
        *status = SendQueryInterface(top, type, out, sp->Parameters.QueryInterface.Size,
                                     sp->Parameters.QueryInterface.Version,
                                     sp->Parameters.QueryInterface.InterfaceSpecificData);
        ObDereferenceObject(top);
        return true;
    }
    // The stored bytes start with INTERFACE, because registration required Size to be at least
    // sizeof(INTERFACE).
    auto *stored = reinterpret_cast<const INTERFACE *>(q.interfaceCopy.data());
    // The requester's buffer must hold the whole stored record. For example, a stored Size of 40
    // and a requested Size of 32 give STATUS_INVALID_PARAMETER.
    if (sp->Parameters.QueryInterface.Size < stored->Size) {
        *status = STATUS_INVALID_PARAMETER;
        return true;
    }
    // For an imported interface the requester's buffer is not overwritten; the callback sees it as
    // sent.
    if (!q.import) std::memcpy(out, stored, stored->Size);
    if (q.callback != nullptr) {
        FxCallbackScope scope(d, "EvtDeviceProcessQueryInterfaceRequest");
        *status = q.callback(d->handleAs<WDFDEVICE>(), const_cast<LPGUID>(type), out,
                             sp->Parameters.QueryInterface.InterfaceSpecificData);
        // If the callback fails, its status is the answer and no reference is taken.
        if (!NT_SUCCESS(*status)) return true;
    }
    // Each successful answer takes one reference through the routine now in the output, whether
    // that came from the stored copy or was put there by the callback.
    if (out->InterfaceReference != nullptr) out->InterfaceReference(out->Context);
    *status = STATUS_SUCCESS;
    return true;
}

NTSTATUS ReportChildren(FxDevice *d, PIRP irp)
{
    // Information may already hold relations from a driver above. PoolRelations merges the
    // children into that list.
    std::vector<PDEVICE_OBJECT> children = d->defaultChildList()->ReportBusRelations();
    PDEVICE_RELATIONS r = PoolRelations(reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information), children);
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(r);
    return STATUS_SUCCESS;
}

void RelationsCallback(FxDevice *d, DEVICE_RELATION_TYPE type)
{
    // The callback only notifies the driver. The relations answer is built separately by the
    // caller.
    auto cb = d->pnpCallbacks().EvtDeviceRelationsQuery;
    if (cb == nullptr) return;
    FxCallbackScope scope(d, "EvtDeviceRelationsQuery");
    cb(d->handleAs<WDFDEVICE>(), type);
}

// Deletes the children still listed (the parent is going).
void DestroyChildren(FxDevice *d)
{
    if (d->defaultChildList() == nullptr) return;
    // TakeAllDevices empties the list. Each child gets a non-surprise teardown unless one already
    // happened, and is then destroyed.
    for (FxDevice *child : d->defaultChildList()->TakeAllDevices()) {
        if (!child->tornDown.load()) TearDownDevice(child, false);
        DestroyDevice(child);
    }
}

NTSTATUS FdoPnp(FxDevice *d, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The lower stack starts first, so the device's prepare and D0 entry run on started
        // hardware. A lower failure skips the local start.
        status = ForwardIrpAndWait(d->lowerDevice(), irp);
        if (NT_SUCCESS(status)) status = StartDevice(d);
        return CompleteIrp(irp, status, 0);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A refusal completes the IRP here, so the lower stack never sees it. An accepted query
        // goes down with its status set to success.
        status = QueryStopOrRemove(d, sp->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        // The lower stack's status is ignored. A cancel always succeeds here.
        ForwardIrpAndWait(d->lowerDevice(), irp);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MN_STOP_DEVICE:
        // The local stop runs before the lower stack stops.
        StopDevice(d);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        TearDownDevice(d, true);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The teardown is skipped when a surprise removal already did it.
        if (!d->tornDown.load()) TearDownDevice(d, false);
        DestroyChildren(d);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The IRP is passed down before DestroyDevice, which comes last because PassDown still
        // needs the lower device.
        status = PassDown(d, irp);
        DestroyDevice(d);
        return status;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        RelationsCallback(d, sp->Parameters.QueryDeviceRelations.Type);
        // Children are reported only while the device is not being removed. Other relation types
        // pass down untouched.
        if (sp->Parameters.QueryDeviceRelations.Type == BusRelations && d->defaultChildList() != nullptr &&
            !d->removing.load()) {
            status = ReportChildren(d, irp);
            if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        return PassDown(d, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        // The lower stack fills the capabilities first and the driver's settings are laid over
        // them. CompleteIrpAsIs keeps the lower status.
        status = ForwardIrpAndWait(d->lowerDevice(), irp);
        if (NT_SUCCESS(status)) ApplyCapabilities(d, sp->Parameters.DeviceCapabilities.Capabilities);
        return CompleteIrpAsIs(irp);
    case IRP_MN_QUERY_INTERFACE:
        if (AnswerQueryInterface(d, irp, &status)) return CompleteIrp(irp, status, 0);
        return PassDown(d, irp);
    default: return PassDown(d, irp);
    }
}

NTSTATUS PdoQueryId(FxDevice *d, PIRP irp)
{
    FxPdoData *p = d->pdoData();
    // An ID that was never assigned leaves the IRP as it arrived, so whatever status was already
    // in it stands.
    if (p == nullptr) return CompleteIrpAsIs(irp);
    PWCHAR answer = nullptr;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        if (p->deviceId.empty()) return CompleteIrpAsIs(irp);
        answer = PoolString(p->deviceId);
        break;
    case BusQueryInstanceID:
        if (p->instanceId.empty()) return CompleteIrpAsIs(irp);
        answer = PoolString(p->instanceId);
        break;
    case BusQueryHardwareIDs:
        if (p->hardwareIds.empty()) return CompleteIrpAsIs(irp);
        answer = PoolMultiString(p->hardwareIds);
        break;
    case BusQueryCompatibleIDs:
        if (p->compatibleIds.empty()) return CompleteIrpAsIs(irp);
        answer = PoolMultiString(p->compatibleIds);
        break;
    default: return CompleteIrpAsIs(irp);
    }
    // Allocation failure is the only error produced here. Otherwise the pool string is handed over
    // in Information.
    if (answer == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

NTSTATUS PdoQueryText(FxDevice *d, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    FxPdoData *p = d->pdoData();
    if (p == nullptr) return CompleteIrpAsIs(irp);
    const FxPdoData::Text *text = nullptr;
    // The requested locale is tried first, then the default locale. AddDeviceText keeps locales
    // unique, so at most one entry matches each time.
    for (const auto &t : p->texts)
        if (t.locale == sp->Parameters.QueryDeviceText.LocaleId) text = &t;
    if (text == nullptr)
        for (const auto &t : p->texts)
            if (t.locale == p->defaultLocale) text = &t;
    if (text == nullptr) return CompleteIrpAsIs(irp);
    // The reference is picked before the type is checked. An unsupported text type never reads it
    // and is completed as is.
    const std::u16string &s = sp->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription ? text->description
                                                                                                      : text->location;
    if (sp->Parameters.QueryDeviceText.DeviceTextType != DeviceTextDescription &&
        sp->Parameters.QueryDeviceText.DeviceTextType != DeviceTextLocationInformation)
        return CompleteIrpAsIs(irp);
    PWCHAR answer = PoolString(s);
    if (answer == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

NTSTATUS PdoPnp(FxDevice *d, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (sp->MinorFunction) {
    // A child device has nothing below it, so it completes the start with StartDevice's own
    // status.
    case IRP_MN_START_DEVICE: return CompleteIrp(irp, StartDevice(d), 0);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A child's queries are answered here: the device's own refusal, or its callback's status,
        // is final.
        return CompleteIrp(irp, QueryStopOrRemove(d, sp->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE), 0);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MN_STOP_DEVICE:
        StopDevice(d);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MN_SURPRISE_REMOVAL:
        TearDownDevice(d, true);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE: {
        if (!d->tornDown.load()) TearDownDevice(d, false);
        DestroyChildren(d);
        FxChildList *list = d->isPdo() ? d->pdoData()->list : nullptr;
        // ChildRemoved reports whether the list still holds the device. Without a list, the device
        // always goes.
        bool gone = list == nullptr || list->ChildRemoved(d);
        // The IRP is completed before the device is destroyed.
        CompleteIrp(irp, STATUS_SUCCESS, 0);
        if (gone) {
            DestroyDevice(d);
        } else {
            // Still reported by its parent: the device stays and may be
            // started again (a driver is added to it anew).
            for (FxIoQueue *q : d->queues()) q->ReopenAfterRemoval();
            // Clearing these flags lets a later removal tear the device down again, because
            // TearDownDevice returns early while tornDown is set.
            d->removing = false;
            d->tornDown = false;
        }
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        RelationsCallback(d, sp->Parameters.QueryDeviceRelations.Type);
        // The target relation is a single entry for the device itself, referenced by
        // PoolRelations. Any list already in Information is ignored.
        if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            PDEVICE_RELATIONS r = PoolRelations(nullptr, {d->deviceObject()});
            if (r == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(r));
        }
        if (sp->Parameters.QueryDeviceRelations.Type == BusRelations && d->defaultChildList() != nullptr &&
            !d->removing.load()) {
            status = ReportChildren(d, irp);
            if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        // Relation types not handled here keep whatever status and Information the IRP already
        // had.
        return CompleteIrpAsIs(irp);
    case IRP_MN_QUERY_ID: return PdoQueryId(d, irp);
    case IRP_MN_QUERY_DEVICE_TEXT: return PdoQueryText(d, irp);
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES c = sp->Parameters.DeviceCapabilities.Capabilities;
        // A missing or too-small capabilities block fails, so the writes below stay in bounds.
        if (c == nullptr || c->Version < 1 || c->Size < sizeof(DEVICE_CAPABILITIES))
            return CompleteIrp(irp, STATUS_UNSUCCESSFUL, 0);
        // The defaults go in first so the driver's settings can override them field by field.
        PdoDefaultCapabilities(c);
        ApplyCapabilities(d, c);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        FxDevice *parent = d->isPdo() ? d->pdoData()->parent : nullptr;
        // Bus information comes only from a parent that set it; otherwise the IRP is left as is.
        // The answer is a fresh pool copy handed to the requester.
        if (parent == nullptr || !parent->hasBusInformation) return CompleteIrpAsIs(irp);
        auto *info =
            static_cast<PPNP_BUS_INFORMATION>(ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), 'PxfV'));
        if (info == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        *info = parent->busInformation;
        return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
    }
    case IRP_MN_QUERY_INTERFACE:
        if (AnswerQueryInterface(d, irp, &status)) return CompleteIrp(irp, status, 0);
        return CompleteIrpAsIs(irp);
    // The state query succeeds with Information kept as already set.
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return CompleteIrp(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    default: return CompleteIrpAsIs(irp);
    }
}

WDF_POWER_DEVICE_STATE WdfStateFor(DEVICE_POWER_STATE state, POWER_ACTION action)
{
    // Any shutdown action maps to D3Final whatever the target state. For example, D3 under
    // PowerActionShutdown gives WdfPowerDeviceD3Final, and D3 under PowerActionSleep gives
    // WdfPowerDeviceD3.
    if (action == PowerActionShutdown || action == PowerActionShutdownReset || action == PowerActionShutdownOff)
        return WdfPowerDeviceD3Final;
    switch (state) {
    case PowerDeviceD1: return WdfPowerDeviceD1;
    case PowerDeviceD2: return WdfPowerDeviceD2;
    default: return WdfPowerDeviceD3;
    }
}

} // namespace

// The start order is prepare (skipped if hardware is still prepared), D0 entry from D3Final, queue
// resume, interfaces enabled, and finally the self-managed I/O init. That init's status becomes
// the start status even though the device is already in D0.
NTSTATUS StartDevice(FxDevice *d)
{
    verifier::RequirePassive("starting a device");
    const auto &cb = d->pnpCallbacks();
    // Both flags are cleared so a restarted device can be torn down again.
    d->removing = false;
    d->tornDown = false;
    if (!d->hardwarePrepared.load()) {
        if (cb.EvtDevicePrepareHardware != nullptr) {
            NTSTATUS status;
            {
                FxCallbackScope scope(d, "EvtDevicePrepareHardware");
                status = cb.EvtDevicePrepareHardware(d->handleAs<WDFDEVICE>(), nullptr, nullptr);
            }
            if (!NT_SUCCESS(status)) {
                // A failed prepare is followed by the release, so the
                // driver takes back what its prepare did before failing.
                d->hardwarePrepared = true;
                ReleaseHardware(d);
                return status;
            }
        }
        d->hardwarePrepared = true;
    }
    // A start is not a system power transition, so no action is recorded for the D0 entry.
    d->systemPowerAction = PowerActionNone;
    NTSTATUS status = D0Entry(d, WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(status)) {
        // A failed D0 entry leaves the device out of D0 with its hardware released.
        ReleaseHardware(d);
        return status;
    }
    d->powerState = WdfPowerDeviceD0;
    d->inD0 = true;
    ResumeQueues(d);
    d->SetInterfacesState(true);
    return Call(d, "EvtDeviceSelfManagedIoInit", cb.EvtDeviceSelfManagedIoInit);
}

NTSTATUS PowerDownDevice(FxDevice *d, WDF_POWER_DEVICE_STATE target, POWER_ACTION action)
{
    verifier::RequirePassive("powering a device down");
    // A device already out of D0 is left alone, so repeated power-downs do nothing.
    if (!d->inD0) return STATUS_SUCCESS;
    d->systemPowerAction = action;
    const auto &cb = d->pnpCallbacks();
    // The suspend status is ignored. Queues stop without a purge, so power-managed queues can
    // resume later.
    Call(d, "EvtDeviceSelfManagedIoSuspend", cb.EvtDeviceSelfManagedIoSuspend);
    StopQueues(d, false);
    NTSTATUS status = D0Exit(d, target);
    // The device leaves D0 even when D0Exit fails, and that failure is only returned.
    d->inD0 = false;
    d->powerState = target;
    return status;
}

NTSTATUS PowerUpDevice(FxDevice *d, POWER_ACTION action)
{
    verifier::RequirePassive("powering a device up");
    // Power-up is skipped when the device is already in D0 or its hardware is not prepared, for
    // example after a stop.
    if (d->inD0 || !d->hardwarePrepared.load()) return STATUS_SUCCESS;
    d->systemPowerAction = action;
    // D0Entry is given the state the device left D0 for, such as D3 or D1.
    NTSTATUS status = D0Entry(d, d->powerState.load());
    if (!NT_SUCCESS(status)) return status;
    d->powerState = WdfPowerDeviceD0;
    d->inD0 = true;
    ResumeQueues(d);
    Call(d, "EvtDeviceSelfManagedIoRestart", d->pnpCallbacks().EvtDeviceSelfManagedIoRestart);
    // The action is cleared only after a successful power-up. A failed D0 entry returns with it
    // still set.
    d->systemPowerAction = PowerActionNone;
    return STATUS_SUCCESS;
}

void TearDownDevice(FxDevice *d, bool surprise)
{
    verifier::RequirePassive("removing a device");
    // The exchange makes teardown run once, whether it starts from a surprise removal, a remove or
    // the parent's removal.
    if (d->tornDown.exchange(true)) return;
    d->removing = true;
    const auto &cb = d->pnpCallbacks();
    if (surprise) CallVoid(d, "EvtDeviceSurpriseRemoval", cb.EvtDeviceSurpriseRemoval);
    bool wasInD0 = d->inD0.load();
    if (wasInD0) Call(d, "EvtDeviceSelfManagedIoSuspend", cb.EvtDeviceSelfManagedIoSuspend);
    // Every queue is purged, power-managed or not, before D0 exit, so no request is dispatched
    // once the device has left D0.
    StopQueues(d, true);
    if (wasInD0) {
        d->systemPowerAction = PowerActionNone;
        // The exit status is ignored, because removal goes on regardless.
        D0Exit(d, WdfPowerDeviceD3Final);
        d->inD0 = false;
    }
    d->powerState = WdfPowerDeviceD3Final;
    ReleaseHardware(d);
    d->SetInterfacesState(false);
    // Flush and cleanup run last, after the hardware is released and the interfaces are disabled.
    CallVoid(d, "EvtDeviceSelfManagedIoFlush", cb.EvtDeviceSelfManagedIoFlush);
    CallVoid(d, "EvtDeviceSelfManagedIoCleanup", cb.EvtDeviceSelfManagedIoCleanup);
}

void RemoveDevice(FxDevice *d, bool surprise)
{
    // The full removal happens in one call: teardown, children, then the device itself.
    TearDownDevice(d, surprise);
    DestroyChildren(d);
    DestroyDevice(d);
}

NTSTATUS SendQueryInterface(PDEVICE_OBJECT device, const GUID *type, PINTERFACE iface, USHORT size, USHORT version,
                            PVOID specificData)
{
    verifier::RequirePassive("IRP_MN_QUERY_INTERFACE");
    // A new PnP IRP carries the caller's buffer and parameters, and the call waits for the
    // answer's status.
    return SendNewIrpAndWait(device, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION sp) {
        sp->Parameters.QueryInterface.InterfaceType = type;
        sp->Parameters.QueryInterface.Size = size;
        sp->Parameters.QueryInterface.Version = version;
        sp->Parameters.QueryInterface.Interface = iface;
        sp->Parameters.QueryInterface.InterfaceSpecificData = specificData;
    });
}

NTSTATUS PnpDispatch(FxDevice *d, PIRP irp)
{
    verifier::RequirePassive("a Plug and Play IRP");
    // A device with nothing below it is treated like a child device and completes every PnP IRP
    // itself.
    return d->isPdo() || d->lowerDevice() == nullptr ? PdoPnp(d, irp) : FdoPnp(d, irp);
}

NTSTATUS PowerDispatch(FxDevice *d, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    bool hasLower = !d->isPdo() && d->lowerDevice() != nullptr;
    // Only device power IRPs change state here. Other power IRPs are passed down, or handled below
    // when nothing is below.
    if (sp->MinorFunction == IRP_MN_SET_POWER && sp->Parameters.Power.Type == DevicePowerState) {
        DEVICE_POWER_STATE state = sp->Parameters.Power.State.DeviceState;
        POWER_ACTION action = sp->Parameters.Power.ShutdownType;
        if (state == PowerDeviceD0) {
            // When powering up, the lower stack goes to D0 first, then this device. A lower
            // failure skips the local power-up.
            NTSTATUS status = hasLower ? ForwardIrpAndWait(d->lowerDevice(), irp) : STATUS_SUCCESS;
            if (NT_SUCCESS(status)) status = PowerUpDevice(d, action);
            return CompleteIrp(irp, status, 0);
        }
        // When powering down, this device leaves D0 before the IRP goes down. The power-down
        // status is ignored and the IRP succeeds.
        PowerDownDevice(d, WdfStateFor(state, action), action);
        irp->IoStatus.Status = STATUS_SUCCESS;
        if (hasLower) return PassDown(d, irp);
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    if (hasLower) return PassDown(d, irp);
    // With nothing below, set-power and query-power succeed. Other minor functions keep the IRP's
    // status.
    if (sp->MinorFunction == IRP_MN_SET_POWER || sp->MinorFunction == IRP_MN_QUERY_POWER)
        return CompleteIrp(irp, STATUS_SUCCESS, 0);
    return CompleteIrpAsIs(irp);
}

} // namespace vorn::wdf
