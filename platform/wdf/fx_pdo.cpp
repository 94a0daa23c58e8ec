// Child devices' initialisation (WdfPdoInit*), bus information for
// children, query interfaces and forwarding from a child to its parent.
//
// Choices where the documentation leaves room:
// - A second WdfPdoInitAddDeviceText for a locale already given replaces
//   the earlier text.
// - WdfDeviceAddQueryInterface for an interface type the device already
//   answers returns STATUS_OBJECT_NAME_COLLISION.
// - A query whose INTERFACE is smaller than the stored one fails with
//   STATUS_INVALID_PARAMETER; otherwise the stored record is copied whole
//   and its InterfaceReference routine called.
// - WdfFdoQueryForInterface sends IRP_MN_QUERY_INTERFACE to the device
//   below the FDO and waits for it; the answer's status is returned.
#include <wdf.h>

#include <cstring>

#include "wdf/fx_childlist.hpp"
#include "wdf/fx_device.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_pnp.hpp"
#include "wdf/fx_queue.hpp"
#include "wdf/fx_reject.hpp"
#include "wdf/fx_request.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

using namespace vorn;
using namespace vorn::wdf;

namespace {

// Every WdfPdoInit* call goes through here, so a NULL record, one already consumed by
// WdfDeviceCreate or one without child data stops with a violation instead of returning a status.
// The returned FxPdoData is held by the record itself.
FxPdoData *PdoInit(PWDFDEVICE_INIT init, const char *api)
{
    if (init == nullptr) ViolationF(nullptr, "%s called with a NULL device initialisation record", api);
    auto *i = reinterpret_cast<FxDeviceInit *>(init);
    if (i->created) ViolationF(init, "%s called with a device initialisation record already used by WdfDeviceCreate", api);
    if (i->pdoData == nullptr) ViolationF(init, "%s called with an initialisation record that is not a child's", api);
    return i->pdoData.get();
}

// `name` is the caller's argument, for the trace of a rejection.
NTSTATUS CopyId(std::u16string *to, PCUNICODE_STRING from, const char *api, const char *name)
{
    // A NULL string is refused with a trace that names the caller's argument. The destination is
    // left as it was on this failure and on the injected one below.
    if (from == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "%s is NULL", name);
    // This fault point runs before anything is copied, so an injected
    // STATUS_INSUFFICIENT_RESOURCES leaves *to unchanged.
    if (VORN_INJECT_FAULT(api)) return STATUS_INSUFFICIENT_RESOURCES;
    *to = std::u16string(View(from));
    return STATUS_SUCCESS;
}

} // namespace

// Assigning again replaces the stored ID. A failed call keeps the earlier one.
NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID)
{
    verifier::RequirePassive(__func__);
    return CopyId(&PdoInit(DeviceInit, __func__)->deviceId, DeviceID, __func__, "DeviceID");
}

// Same rules as the device ID: the last successful call wins.
NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID)
{
    verifier::RequirePassive(__func__);
    return CopyId(&PdoInit(DeviceInit, __func__)->instanceId, InstanceID, __func__, "InstanceID");
}

// Hardware IDs accumulate in call order. Duplicates are not filtered out.
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID)
{
    verifier::RequirePassive(__func__);
    FxPdoData *pdo = PdoInit(DeviceInit, __func__);
    std::u16string id;
    // The copy goes into a local first, so a rejected or injected failure appends nothing to the
    // list.
    NTSTATUS status = CopyId(&id, HardwareID, __func__, "HardwareID");
    if (NT_SUCCESS(status)) pdo->hardwareIds.push_back(std::move(id));
    return status;
}

// Same as hardware IDs. The order given here is the order the IDs are reported in.
NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID)
{
    verifier::RequirePassive(__func__);
    FxPdoData *pdo = PdoInit(DeviceInit, __func__);
    std::u16string id;
    NTSTATUS status = CopyId(&id, CompatibleID, __func__, "CompatibleID");
    if (NT_SUCCESS(status)) pdo->compatibleIds.push_back(std::move(id));
    return status;
}

// Each locale keeps at most one text pair, and that uniqueness is what the device-text query
// relies on.
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, LCID LocaleId)
{
    verifier::RequirePassive(__func__);
    FxPdoData *pdo = PdoInit(DeviceInit, __func__);
    // Both strings are required. They are checked before the fault point, so a NULL argument is
    // always traced as a rejection.
    if (DeviceDescription == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "DeviceDescription is NULL");
    if (DeviceLocation == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "DeviceLocation is NULL");
    if (VORN_INJECT_FAULT("WdfPdoInitAddDeviceText")) return STATUS_INSUFFICIENT_RESOURCES;
    FxPdoData::Text text{std::u16string(View(DeviceDescription)), std::u16string(View(DeviceLocation)), LocaleId};
    // If LocaleId is already present, its entry is overwritten in place. For example, two calls
    // with the same LocaleId leave one entry holding the second pair.
    for (auto &t : pdo->texts) {
        if (t.locale == LocaleId) {
            t = std::move(text);
            return STATUS_SUCCESS;
        }
    }
    // A new locale is appended, so the list keeps the order in which locales were first added.
    pdo->texts.push_back(std::move(text));
    return STATUS_SUCCESS;
}

// The default locale is the fallback when a text query names a locale with no entry. No check is
// made that a text for this locale exists.
VOID WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId)
{
    PdoInit(DeviceInit, __func__)->defaultLocale = LocaleId;
}

// The forwarding call refuses requests from child devices whose record did not set this flag.
VOID WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit)
{
    PdoInit(DeviceInit, __func__)->allowForwarding = true;
}

// The structure is copied, so the caller's buffer need not outlive the call. A later call
// overwrites the copy, and each child's bus-information query is answered from it.
VOID WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation)
{
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    // NULL is a violation here, not a rejection, because the function returns nothing.
    if (BusInformation == nullptr) Violation("WdfDeviceSetBusInformationForChildren with NULL bus information", Device);
    d->busInformation = *BusInformation;
    d->hasBusInformation = true;
}

NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE Device, PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig)
{
    verifier::RequirePassive(__func__);
    FxDevice *d = Check<FxDevice>(Device, FxType::Device, __func__);
    // A NULL config is reported with the same status as a wrong Size.
    if (InterfaceConfig == nullptr) return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "InterfaceConfig is NULL");
    if (InterfaceConfig->Size != sizeof(WDF_QUERY_INTERFACE_CONFIG))
        return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "InterfaceConfig->Size %u is not %zu",
                      InterfaceConfig->Size, sizeof(WDF_QUERY_INTERFACE_CONFIG));
    if (InterfaceConfig->Interface == nullptr)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "InterfaceConfig->Interface is NULL");
    if (InterfaceConfig->InterfaceType == nullptr)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "InterfaceConfig->InterfaceType is NULL");
    // The stored record must at least hold the INTERFACE header, since answering a query reads
    // Size and InterfaceReference from it.
    if (InterfaceConfig->Interface->Size < sizeof(INTERFACE))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "InterfaceConfig->Interface->Size %u is below %zu",
                      InterfaceConfig->Interface->Size, sizeof(INTERFACE));
    // Sending the query to the parent's stack needs the parent a child device records. Any other
    // device is refused.
    if (InterfaceConfig->SendQueryToParentStack && !d->isPdo())
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST,
                      "InterfaceConfig->SendQueryToParentStack on a device that is not a child device");
    if (VORN_INJECT_FAULT("WdfDeviceAddQueryInterface")) return STATUS_INSUFFICIENT_RESOURCES;
    FxQueryInterface q;
    q.type = *InterfaceConfig->InterfaceType;
    // All Interface->Size bytes are copied, including fields beyond INTERFACE. The driver's
    // structure therefore need not stay valid after this call.
    auto *bytes = reinterpret_cast<const UCHAR *>(InterfaceConfig->Interface);
    q.interfaceCopy.assign(bytes, bytes + InterfaceConfig->Interface->Size);
    q.sendToParentStack = InterfaceConfig->SendQueryToParentStack != FALSE;
    q.import = InterfaceConfig->ImportInterface != FALSE;
    q.callback = InterfaceConfig->EvtDeviceProcessQueryInterfaceRequest;
    NTSTATUS status = d->AddQueryInterface(std::move(q));
    // A second registration of the same interface type comes back from AddQueryInterface as a
    // collision. Only that case is traced; other statuses pass through untraced.
    if (status == STATUS_OBJECT_NAME_COLLISION)
        return Reject(__func__, status, "InterfaceConfig->InterfaceType is already added to Device");
    return status;
}

// The query is answered by the lower stack. Size and Version go down unchecked, and Interface is
// filled by whichever driver answers.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData)
{
    verifier::RequirePassive(__func__);
    FxDevice *d = Check<FxDevice>(Fdo, FxType::Device, __func__);
    // Calling this on a child device is a violation, not a returned error.
    if (d->isPdo()) Violation("WdfFdoQueryForInterface on a child device", Fdo);
    if (InterfaceType == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "InterfaceType is NULL");
    if (Interface == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Interface is NULL");
    // A device with nothing below it cannot send the query, so it is refused instead of sending to
    // NULL.
    if (d->lowerDevice() == nullptr)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Fdo has no device below it");
    return SendQueryInterface(d->lowerDevice(), InterfaceType, Interface, Size, Version, InterfaceSpecificData);
}

NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST Request, WDFQUEUE ParentDeviceQueue,
                                                PWDF_REQUEST_FORWARD_OPTIONS ForwardOptions)
{
    // This function may run at DISPATCH_LEVEL, unlike the initialisation calls above, which
    // require PASSIVE_LEVEL.
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto *r = Check<FxRequest>(Request, FxType::Request, __func__);
    auto *q = Check<FxIoQueue>(ParentDeviceQueue, FxType::Queue, __func__);
    // A NULL options pointer is refused the same way as a wrong Size.
    if (ForwardOptions == nullptr) return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "ForwardOptions is NULL");
    if (ForwardOptions->Size != sizeof(WDF_REQUEST_FORWARD_OPTIONS))
        return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "ForwardOptions->Size %u is not %zu",
                      ForwardOptions->Size, sizeof(WDF_REQUEST_FORWARD_OPTIONS));
    // Only send-and-forget exists: the child's driver is done with the
    // request once it is forwarded.
    if (ForwardOptions->Flags != WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "ForwardOptions->Flags 0x%X is not send-and-forget",
                      ForwardOptions->Flags);
    // Only a request that came in through a queue, is currently owned by the driver and still has
    // its IRP can move to another queue.
    FxIoQueue *source = r->queue();
    if (r->origin() != FxRequest::Origin::Incoming || source == nullptr || !r->OwnedByDriver() || r->irp() == nullptr)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Request is not one a queue presented to the driver");
    // The child device is the owner of the request's current queue, not of the target queue.
    FxDevice *child = source->owner();
    if (!child->isPdo() || !child->pdoData()->allowForwarding)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST,
                      "Request comes from a device that may not forward to its parent");
    // The target must be a queue of the parent recorded in the child's data. The source queue
    // itself is refused even when the owners would match.
    if (q == source || q->owner() != child->pdoData()->parent)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "ParentDeviceQueue is not a queue of the parent device");
    // A request still marked cancelable is refused before anything moves.
    if (r->IsCancelable()) return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Request is cancelable");
    // ForwardToParent reports a missing stack location and a target queue that is not accepting
    // with distinct statuses. Both are traced here; any other status is returned as is.
    NTSTATUS status = source->ForwardToParent(r, q);
    if (status == STATUS_REQUEST_NOT_ACCEPTED)
        return Reject(__func__, status, "Request's IRP has no stack location left for the parent");
    if (status == STATUS_WDF_BUSY) return Reject(__func__, status, "ParentDeviceQueue is not accepting requests");
    return status;
}
