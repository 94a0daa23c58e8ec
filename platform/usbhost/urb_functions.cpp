// The URB function table. A code not listed is unknown to the stack.
#include "usbhost/urb_functions.hpp"

#include <usbspec.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace vorn::usb::detail {

namespace {

// The table is indexed directly by function code, so it has one slot for each code from 0 up to
// the chained-MDL isochronous transfer code. Every code written below must be under this count.
constexpr size_t kUrbFunctionCount = URB_FUNCTION_ISOCH_TRANSFER_USING_CHAINED_MDL + 1;

// A function code and its name.
struct Fn {
    USHORT code;
    const char *name;
};
// Pairs a code with its own spelled-out identifier, so each entry's name matches the macro
// exactly. For example, FN(URB_FUNCTION_ABORT_PIPE) gets the name "URB_FUNCTION_ABORT_PIPE".
#define FN(x) Fn{x, #x}

constexpr std::array<UrbFunctionInfo, kUrbFunctionCount> MakeUrbFunctions()
{
    // Value-initialized, so each slot that nothing below writes keeps route Unknown, a null name
    // and zero lengths.
    std::array<UrbFunctionInfo, kUrbFunctionCount> t{};
    // Fills entries that are not control requests: no setup form, no request fields. Both lengths
    // are narrowed to USHORT, so they must fit in 16 bits.
    auto route = [&t](Fn f, UrbRoute r, size_t minLength, size_t lengthAt) {
        t[f.code] = {r, ControlForm::None, 0, 0, static_cast<USHORT>(minLength), static_cast<USHORT>(lengthAt),
                     f.name};
    };
    auto control = [&t](Fn f, ControlForm form, UCHAR requestType, UCHAR request, size_t minLength, size_t lengthAt) {
        t[f.code] = {UrbRoute::Control, form, requestType, request, static_cast<USHORT>(minLength),
                     static_cast<USHORT>(lengthAt), f.name};
    };
    // A family of functions listed device, interface, endpoint (, other):
    // the recipient is the position in the list.
    auto family = [&control](std::initializer_list<Fn> functions, ControlForm form, UCHAR requestType,
                             UCHAR request, size_t minLength, size_t lengthAt) {
        // Starts at device and adds one for each listed function. With in (0x80), the GET_STATUS
        // family gets 0x80, 0x81, 0x82 and 0x83 for device, interface, endpoint and other.
        UCHAR recipient = BMREQUEST_TO_DEVICE;
        for (Fn f : functions)
            control(f, form, static_cast<UCHAR>(requestType | recipient++), request, minLength, lengthAt);
    };
    constexpr UCHAR in = 0x80; // bmRequestType: device to host

    // The minimum stops at the Interface array, so a URB with no interface entries passes
    // SubmitUrb. Without lengthAt, WriteUrbResult stores only the status.
    route(FN(URB_FUNCTION_SELECT_CONFIGURATION), UrbRoute::SelectConfiguration,
          offsetof(struct _URB_SELECT_CONFIGURATION, Interface), 0);
    // The length must reach its single interface entry's Pipes array, though not any pipe entry.
    route(FN(URB_FUNCTION_SELECT_INTERFACE), UrbRoute::SelectInterface,
          offsetof(struct _URB_SELECT_INTERFACE, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes), 0);
    // lengthAt lets WriteUrbResult report the bytes moved in TransferBufferLength.
    route(FN(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER), UrbRoute::BulkOrInterrupt,
          sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
          offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength));
    // The four functions share one record and one handler, which tells them apart by code.
    for (Fn f : {FN(URB_FUNCTION_ABORT_PIPE), FN(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL),
                 FN(URB_FUNCTION_SYNC_RESET_PIPE), FN(URB_FUNCTION_SYNC_CLEAR_STALL)})
        route(f, UrbRoute::PipeRequest, sizeof(struct _URB_PIPE_REQUEST), 0);
    route(FN(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER), UrbRoute::FrameNumber,
          sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER), 0);

    // Get and set descriptor requests read the same URB record and report their length at the same
    // offset.
    const size_t descriptor = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    const size_t descriptorLength = offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength);
    family({FN(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), FN(URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE),
            FN(URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT)},
           ControlForm::Descriptor, in, USB_REQUEST_GET_DESCRIPTOR, descriptor, descriptorLength);
    // A requestType of 0x00 makes this direction host to device.
    family({FN(URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE), FN(URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE),
            FN(URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT)},
           ControlForm::Descriptor, 0x00, USB_REQUEST_SET_DESCRIPTOR, descriptor, descriptorLength);
    family({FN(URB_FUNCTION_GET_STATUS_FROM_DEVICE), FN(URB_FUNCTION_GET_STATUS_FROM_INTERFACE),
            FN(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT), FN(URB_FUNCTION_GET_STATUS_FROM_OTHER)},
           ControlForm::Status, in, USB_REQUEST_GET_STATUS, sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST),
           offsetof(struct _URB_CONTROL_GET_STATUS_REQUEST, TransferBufferLength));
    // Feature requests move no data: their URB has no transfer length.
    family({FN(URB_FUNCTION_SET_FEATURE_TO_DEVICE), FN(URB_FUNCTION_SET_FEATURE_TO_INTERFACE),
            FN(URB_FUNCTION_SET_FEATURE_TO_ENDPOINT), FN(URB_FUNCTION_SET_FEATURE_TO_OTHER)},
           ControlForm::Feature, 0x00, USB_REQUEST_SET_FEATURE, sizeof(struct _URB_CONTROL_FEATURE_REQUEST), 0);
    family({FN(URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE), FN(URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE),
            FN(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT), FN(URB_FUNCTION_CLEAR_FEATURE_TO_OTHER)},
           ControlForm::Feature, 0x00, USB_REQUEST_CLEAR_FEATURE, sizeof(struct _URB_CONTROL_FEATURE_REQUEST), 0);
    const size_t vendorOrClass = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    const size_t vendorOrClassLength = offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength);
    // Shifting by 5 places the type in bits 5-6 of bmRequestType. Request 0 is a placeholder,
    // since bRequest and the direction are read from the URB.
    family({FN(URB_FUNCTION_VENDOR_DEVICE), FN(URB_FUNCTION_VENDOR_INTERFACE), FN(URB_FUNCTION_VENDOR_ENDPOINT),
            FN(URB_FUNCTION_VENDOR_OTHER)},
           ControlForm::VendorOrClass, BMREQUEST_VENDOR << 5, 0, vendorOrClass, vendorOrClassLength);
    family({FN(URB_FUNCTION_CLASS_DEVICE), FN(URB_FUNCTION_CLASS_INTERFACE), FN(URB_FUNCTION_CLASS_ENDPOINT),
            FN(URB_FUNCTION_CLASS_OTHER)},
           ControlForm::VendorOrClass, BMREQUEST_CLASS << 5, 0, vendorOrClass, vendorOrClassLength);
    // requestType and request stay 0 because the whole setup packet is copied from the URB.
    control(FN(URB_FUNCTION_CONTROL_TRANSFER), ControlForm::Transfer, 0, 0, sizeof(struct _URB_CONTROL_TRANSFER),
            offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength));
    control(FN(URB_FUNCTION_CONTROL_TRANSFER_EX), ControlForm::Transfer, 0, 0,
            sizeof(struct _URB_CONTROL_TRANSFER_EX), offsetof(struct _URB_CONTROL_TRANSFER_EX, TransferBufferLength));
    // These requests have a single fixed recipient, so they are added directly rather than through
    // family.
    control(FN(URB_FUNCTION_GET_CONFIGURATION), ControlForm::Configuration, in | BMREQUEST_TO_DEVICE,
            USB_REQUEST_GET_CONFIGURATION, sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST),
            offsetof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST, TransferBufferLength));
    control(FN(URB_FUNCTION_GET_INTERFACE), ControlForm::Interface, in | BMREQUEST_TO_INTERFACE,
            USB_REQUEST_GET_INTERFACE, sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST),
            offsetof(struct _URB_CONTROL_GET_INTERFACE_REQUEST, TransferBufferLength));

    // A minLength of 0 means any URB with a full header gets USBD_STATUS_NOT_SUPPORTED rather than
    // USBD_STATUS_INVALID_PARAMETER.
    for (Fn f : {FN(URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL), FN(URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL),
                 FN(URB_FUNCTION_GET_FRAME_LENGTH), FN(URB_FUNCTION_SET_FRAME_LENGTH), FN(URB_FUNCTION_ISOCH_TRANSFER),
                 FN(URB_FUNCTION_ISOCH_TRANSFER_USING_CHAINED_MDL),
                 FN(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL), FN(URB_FUNCTION_OPEN_STATIC_STREAMS),
                 FN(URB_FUNCTION_CLOSE_STATIC_STREAMS), FN(URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR)})
        route(f, UrbRoute::NotSupported, 0, 0);
    return t;
}

// Built as a constant, so the table needs no setup at run time.
constexpr std::array<UrbFunctionInfo, kUrbFunctionCount> kUrbFunctions = MakeUrbFunctions();

#undef FN

} // namespace

const UrbFunctionInfo &UrbFunction(USHORT function)
{
    // Route Unknown, no length checks, no length field, null name: the entry for every code past
    // the table.
    static constexpr UrbFunctionInfo unknown{};
    // Codes inside the table that were never written also resolve to an Unknown entry, through the
    // value-initialized slots.
    return function < kUrbFunctions.size() ? kUrbFunctions[function] : unknown;
}

void WriteUrbResult(PURB urb, USBD_STATUS status, ULONG transferred)
{
    // The status is always written, even for unknown functions.
    urb->UrbHeader.Status = status;
    // An offset of 0 means the function's URB carries no transfer length, so only the status is
    // written.
    const size_t at = UrbFunction(urb->UrbHeader.Function).lengthAt;
    // The count is written only if it falls wholly inside the client's Hdr.Length. For example,
    // with a 4-byte ULONG at offset 20, Length must be at least 24. The bytes are copied rather
    // than assigned through a typed field.
    if (at != 0 && urb->UrbHeader.Length >= at + sizeof(ULONG))
        std::memcpy(reinterpret_cast<UCHAR *>(urb) + at, &transferred, sizeof transferred);
}

} // namespace vorn::usb::detail
