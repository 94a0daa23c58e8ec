// The root enumerator: the bus driver of the devices the host adds by hand
// (a USB host controller, test buses). It reports its devices' identifiers
// from their RootDeviceConfig and answers power requests at once.
#include "pnp/pnp_internal.hpp"

#include "wdm/irp_plumbing.hpp"
#include "wdm/pool_strings.hpp"

namespace vorn::pnp::detail {
namespace {

PWCHAR PoolString(std::string_view utf8) { return PoolWideString(utf8, kPoolTag); }
PWCHAR PoolMultiString(const std::vector<std::string> &list) { return PoolWideMultiString(list, kPoolTag); }

NTSTATUS RootPnp(PDEVICE_OBJECT d, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    RootPdo *r = RootOf(d);
    switch (sp->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: return CompleteIrp(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return CompleteIrp(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_REMOVE_DEVICE: {
        bool missing = r->missing;
        CompleteIrp(irp, STATUS_SUCCESS);
        if (missing) {
            delete r;
            *static_cast<RootPdo **>(d->DeviceExtension) = nullptr;
            IoDeleteDevice(d);
        }
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: {
        PWCHAR answer = nullptr;
        switch (sp->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: answer = PoolString(r->config.deviceId); break;
        case BusQueryInstanceID: answer = PoolString(r->config.instanceId); break;
        case BusQueryHardwareIDs:
            if (r->config.hardwareIds.empty()) return CompleteIrpAsIs(irp);
            answer = PoolMultiString(r->config.hardwareIds);
            break;
        case BusQueryCompatibleIDs:
            if (r->config.compatibleIds.empty()) return CompleteIrpAsIs(irp);
            answer = PoolMultiString(r->config.compatibleIds);
            break;
        default: return CompleteIrpAsIs(irp);
        }
        if (answer == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        const std::string &text = sp->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                                      ? r->config.description
                                      : r->config.location;
        if (text.empty()) return CompleteIrpAsIs(irp);
        PWCHAR answer = PoolString(text);
        if (answer == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
        return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES c = sp->Parameters.DeviceCapabilities.Capabilities;
        c->UniqueID = 1; // root instance identifiers are unique by construction
        c->SurpriseRemovalOK = r->config.surpriseRemovalOk ? 1 : 0;
        c->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) c->DeviceState[s] = PowerDeviceD3;
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (sp->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto *rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
            if (rel == nullptr) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            rel->Count = 1;
            rel->Objects[0] = d;
            ObReferenceObject(d);
            return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
        }
        return CompleteIrpAsIs(irp);
    default: return CompleteIrpAsIs(irp);
    }
}

NTSTATUS RootPower(PDEVICE_OBJECT, PIRP irp)
{
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) return CompleteIrp(irp, STATUS_SUCCESS);
    return CompleteIrpAsIs(irp);
}

NTSTATUS RootOther(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST); }

} // namespace

NTSTATUS RootDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction) f = RootOther;
    driver->MajorFunction[IRP_MJ_PNP] = RootPnp;
    driver->MajorFunction[IRP_MJ_POWER] = RootPower;
    return STATUS_SUCCESS;
}

} // namespace vorn::pnp::detail
