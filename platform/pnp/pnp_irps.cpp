// The PnP manager's requests to a device's stack: PnP and power IRPs sent
// to the top of the stack and waited for, and the ID and text queries.
#include "pnp/pnp_internal.hpp"

#include "wdm/irp_plumbing.hpp"
#include "wdm/pool_strings.hpp"

namespace vorn::pnp::detail {

// Sends to the top of the stack, not to the PDO itself, so every driver attached above the bus
// driver sees the request first; fill sets the stack location's parameters, and information
// receives what SendSystemIrpAndWait reports.
NTSTATUS SendIrp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill,
                 ULONG_PTR *information)
{
    // The topmost device comes back with a reference held, so it cannot be freed while the IRP is
    // outstanding; the dereference after the wait balances it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    NTSTATUS status = SendSystemIrpAndWait(top, major, minor, fill, information);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill,
                 ULONG_PTR *information)
{
    return SendIrp(pdo, IRP_MJ_PNP, minor, fill, information);
}

std::string QueryIdString(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type, NTSTATUS *status)
{
    ULONG_PTR info = 0;
    NTSTATUS s = SendPnp(pdo, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = type; },
                         &info);
    // The status is handed back even on failure, so a caller can tell a failed query from an ID
    // that is really empty.
    if (status) *status = s;
    return NT_SUCCESS(s) ? TakePoolWideString(info) : std::string();
}

std::vector<std::string> QueryIdList(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type)
{
    ULONG_PTR info = 0;
    NTSTATUS s = SendPnp(pdo, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = type; },
                         &info);
    // A failed query and an empty list both give an empty vector here.
    return NT_SUCCESS(s) ? TakePoolWideMultiString(info) : std::vector<std::string>();
}

std::string QueryText(PDEVICE_OBJECT pdo, DEVICE_TEXT_TYPE type)
{
    ULONG_PTR info = 0;
    NTSTATUS s = SendPnp(
        pdo, IRP_MN_QUERY_DEVICE_TEXT,
        [type](PIO_STACK_LOCATION sp) {
            sp->Parameters.QueryDeviceText.DeviceTextType = type;
            // The locale is fixed, so every text query asks for the same language.
            sp->Parameters.QueryDeviceText.LocaleId = 0x409;
        },
        &info);
    return NT_SUCCESS(s) ? TakePoolWideString(info) : std::string();
}

} // namespace vorn::pnp::detail
