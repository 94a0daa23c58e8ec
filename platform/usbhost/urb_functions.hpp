// The URB functions as the host stack knows them, one table for every
// place that asks about a function (the dispatch, the control request
// decoding, the result written back, UrbFunctionName).
#pragma once

#include <usb.h>

namespace vorn::usb::detail {

// What the stack knows of each URB function: where SubmitUrb sends it, how
// a control function becomes a setup packet, the length its URB must have,
// whether it reports a transfer length, and its name.
enum class UrbRoute : UCHAR {
    Unknown,      // USBD_STATUS_INVALID_URB_FUNCTION
    NotSupported, // known, not implemented: USBD_STATUS_NOT_SUPPORTED
    SelectConfiguration,
    SelectInterface,
    BulkOrInterrupt,
    PipeRequest, // abort, reset, clear stall
    FrameNumber,
    Control, // a request on the default pipe
};

// The URB record a control function's setup packet is read from.
enum class ControlForm : UCHAR { None, Descriptor, Status, Feature, VendorOrClass, Transfer, Configuration, Interface };

struct UrbFunctionInfo {
    UrbRoute route = UrbRoute::Unknown;
    ControlForm form = ControlForm::None;
    // bmRequestType and bRequest where the function fixes them; for vendor
    // and class requests only the type and recipient (the direction comes
    // from TransferFlags, bRequest from the URB).
    UCHAR requestType = 0;
    UCHAR request = 0;
    USHORT minLength = 0; // Hdr.Length below it: USBD_STATUS_INVALID_PARAMETER
    USHORT lengthAt = 0;  // offset of TransferBufferLength; 0: the URB has none
    const char *name = nullptr; // "URB_FUNCTION_..."; null: unknown
};

const UrbFunctionInfo &UrbFunction(USHORT function);

// A URB's outcome as its client reads it: Hdr.Status, and `transferred` in
// TransferBufferLength for the functions that carry one (in a URB long
// enough to hold it).
void WriteUrbResult(PURB urb, USBD_STATUS status, ULONG transferred);

} // namespace vorn::usb::detail
