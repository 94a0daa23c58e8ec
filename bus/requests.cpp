/* What the bus does with the control codes its devices receive: one table
 * for a child's queue and the parent's, since a child's requests reach the
 * parent's queue unchanged (a code both refuse may be refused with another
 * status when sent to the parent itself: the idle notification). A code is passed on toward the phone, refused
 * with a status (one function must not reset, disable, cycle or power the
 * port the phone's other functions share), or answered by the bus: a child
 * answers its function's descriptors and the hub name, the parent a
 * select-configuration and the node information; a device that does not
 * hold the answer passes the request on. Codes the table does not name are
 * passed on and traced. The tables are constant: any thread reads them. */
#include "bus.h"

namespace {

const BUS_REQUEST_POLICY InternalPolicies[] = {
    {IOCTL_INTERNAL_USB_SUBMIT_URB, BusRequestAnswer, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_INTERNAL_USB_RESET_PORT, BusRequestRefuse, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
    {IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_INTERNAL_USB_GET_PORT_STATUS, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_INTERNAL_USB_ENABLE_PORT, BusRequestRefuse, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
    {IOCTL_INTERNAL_USB_GET_HUB_COUNT, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_INTERNAL_USB_CYCLE_PORT, BusRequestRefuse, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
    {IOCTL_INTERNAL_USB_GET_HUB_NAME, BusRequestAnswer, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, BusRequestRefuse, STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL},
    {IOCTL_INTERNAL_USB_GET_BUS_INFO, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_INTERNAL_USB_GET_BUSGUID_INFO, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
};

const BUS_REQUEST_POLICY DeviceControlPolicies[] = {
    {IOCTL_USB_HCD_GET_STATS_1, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_DIAGNOSTIC_MODE_ON, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_DIAGNOSTIC_MODE_OFF, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_GET_NODE_INFORMATION, BusRequestAnswer, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_GET_NODE_CONNECTION_NAME, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_DIAG_IGNORE_HUBS_ON, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_DIAG_IGNORE_HUBS_OFF, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_GET_HCD_DRIVERKEY_NAME, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_HCD_GET_STATS_2, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_HCD_DISABLE_PORT, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_HCD_ENABLE_PORT, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_USER_REQUEST, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_GET_HUB_CAPABILITIES, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_GET_NODE_CONNECTION_ATTRIBUTES, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
    {IOCTL_USB_HUB_CYCLE_PORT, BusRequestRefuse, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
    {IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS},
};

/* An unknown code is passed on. */
const BUS_REQUEST_POLICY UnknownPolicy = {0, BusRequestForward, STATUS_SUCCESS, STATUS_SUCCESS};

/* A control code's four fields (level 2). */
VOID TraceIoControlCode(ULONG IoControlCode)
{
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sDeviceType = 0x%X\n", VORN_TRACE_PREFIX, IoControlCode >> 16);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sAccess = 0x%X\n", VORN_TRACE_PREFIX, (IoControlCode >> 14) & 3);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sFunction = 0x%X\n", VORN_TRACE_PREFIX, (IoControlCode >> 2) & 0xFFF);
    VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sMethod = 0x%X\n", VORN_TRACE_PREFIX, IoControlCode & 3);
}

} // namespace

const BUS_REQUEST_POLICY *BusRequestPolicy(BOOLEAN Internal, ULONG IoControlCode, ULONG UnknownTraceLevel)
{
    const BUS_REQUEST_POLICY *table = Internal ? InternalPolicies : DeviceControlPolicies;
    const size_t count = Internal ? ARRAYSIZE(InternalPolicies) : ARRAYSIZE(DeviceControlPolicies);
    for (size_t i = 0; i < count; ++i)
        if (table[i].IoControlCode == IoControlCode) return &table[i];
    VornTrace(UnknownTraceLevel, DBG_IOCTL, "%sUnknown IoControlCode\n", VORN_TRACE_PREFIX);
    TraceIoControlCode(IoControlCode);
    return &UnknownPolicy;
}
