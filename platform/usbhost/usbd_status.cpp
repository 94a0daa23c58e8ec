#include "usbhost/usbd_status.hpp"

#include <cstdio>

#include "usbhost/urb_functions.hpp"

namespace vorn::usb {

namespace {

#define CODE(x) {x, #x}
const struct {
    USBD_STATUS code;
    const char *name;
} kCodes[] = {
    CODE(USBD_STATUS_SUCCESS),
    CODE(USBD_STATUS_PENDING),
    CODE(USBD_STATUS_CRC),
    CODE(USBD_STATUS_BTSTUFF),
    CODE(USBD_STATUS_DATA_TOGGLE_MISMATCH),
    CODE(USBD_STATUS_STALL_PID),
    CODE(USBD_STATUS_DEV_NOT_RESPONDING),
    CODE(USBD_STATUS_PID_CHECK_FAILURE),
    CODE(USBD_STATUS_UNEXPECTED_PID),
    CODE(USBD_STATUS_DATA_OVERRUN),
    CODE(USBD_STATUS_DATA_UNDERRUN),
    CODE(USBD_STATUS_BUFFER_OVERRUN),
    CODE(USBD_STATUS_BUFFER_UNDERRUN),
    CODE(USBD_STATUS_NOT_ACCESSED),
    CODE(USBD_STATUS_FIFO),
    CODE(USBD_STATUS_XACT_ERROR),
    CODE(USBD_STATUS_BABBLE_DETECTED),
    CODE(USBD_STATUS_DATA_BUFFER_ERROR),
    CODE(USBD_STATUS_ENDPOINT_HALTED),
    CODE(USBD_STATUS_INVALID_URB_FUNCTION),
    CODE(USBD_STATUS_INVALID_PARAMETER),
    CODE(USBD_STATUS_ERROR_BUSY),
    CODE(USBD_STATUS_INVALID_PIPE_HANDLE),
    CODE(USBD_STATUS_NO_BANDWIDTH),
    CODE(USBD_STATUS_INTERNAL_HC_ERROR),
    CODE(USBD_STATUS_ERROR_SHORT_TRANSFER),
    CODE(USBD_STATUS_BAD_START_FRAME),
    CODE(USBD_STATUS_ISOCH_REQUEST_FAILED),
    CODE(USBD_STATUS_FRAME_CONTROL_OWNED),
    CODE(USBD_STATUS_FRAME_CONTROL_NOT_OWNED),
    CODE(USBD_STATUS_NOT_SUPPORTED),
    CODE(USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR),
    CODE(USBD_STATUS_INSUFFICIENT_RESOURCES),
    CODE(USBD_STATUS_SET_CONFIG_FAILED),
    CODE(USBD_STATUS_BUFFER_TOO_SMALL),
    CODE(USBD_STATUS_INTERFACE_NOT_FOUND),
    CODE(USBD_STATUS_INAVLID_PIPE_FLAGS),
    CODE(USBD_STATUS_TIMEOUT),
    CODE(USBD_STATUS_DEVICE_GONE),
    CODE(USBD_STATUS_STATUS_NOT_MAPPED),
    CODE(USBD_STATUS_HUB_INTERNAL_ERROR),
    CODE(USBD_STATUS_CANCELED),
    CODE(USBD_STATUS_ISO_NOT_ACCESSED_BY_HW),
    CODE(USBD_STATUS_ISO_TD_ERROR),
    CODE(USBD_STATUS_ISO_NA_LATE_USBPORT),
    CODE(USBD_STATUS_ISO_NOT_ACCESSED_LATE),
};
#undef CODE

} // namespace

const char *UsbdStatusName(USBD_STATUS status)
{
    for (const auto &c : kCodes)
        if (c.code == status) return c.name;
    return nullptr;
}

std::optional<USBD_STATUS> UsbdStatusFromName(std::string_view name)
{
    for (const auto &c : kCodes)
        if (name == c.name) return c.code;
    return std::nullopt;
}

std::string UsbdStatusText(USBD_STATUS status)
{
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
    const char *name = UsbdStatusName(status);
    return name ? std::string(name) + " (" + number + ")" : std::string(number);
}

NTSTATUS NtStatusFromUsbd(USBD_STATUS status, NTSTATUS deviceGone)
{
    if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
    switch (status) {
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return deviceGone;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INAVLID_PIPE_FLAGS: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    case USBD_STATUS_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_ERROR_BUSY: return STATUS_DEVICE_BUSY;
    default: return STATUS_UNSUCCESSFUL;
    }
}

bool HaltsPipe(USBD_STATUS status)
{
    auto u = static_cast<ULONG>(status);
    return (u & 0xF0000000u) == 0xC0000000u && (u & 0x0FFFFFFFu) != 0 && (u & 0x0FFFFFFFu) < 0x100u;
}

std::string UrbFunctionName(USHORT function)
{
    if (const char *name = detail::UrbFunction(function).name) return name;
    char text[32];
    std::snprintf(text, sizeof text, "URB function 0x%04X", function);
    return text;
}

} // namespace vorn::usb
