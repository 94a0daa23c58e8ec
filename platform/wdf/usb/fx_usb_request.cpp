// Requests formatted for USB targets, and the synchronous sends.
//
// Choices where the documentation is silent:
//   - A request that never reached the device (it waited in a stopped
//     target and was cancelled there, or timed out there) completes with
//     UsbdStatus USBD_STATUS_CANCELED and a transferred length of 0: the
//     framework cancelled it before any URB processing, as a cancel in the
//     stack would have.
//   - A synchronous send refuses send-and-forget in its options with
//     STATUS_INVALID_PARAMETER (it would never report a completion).
//   - The framework's own request for a synchronous send is a child of the
//     target's framework device and is deleted before the call returns. A
//     driver's request used for a synchronous send must be formatted again
//     before another WdfRequestSend (its URB may describe the caller's
//     stack); the memory it references is let go at reuse, reformat or
//     deletion, as after any format.
#include "wdf/usb/fx_usb.hpp"

#include <cstring>
#include <new>

#include "wdf/fx_device.hpp"
#include "wdf/fx_memory.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/irql.hpp"

namespace vorn::wdf {

FxUsbRequestFormat::~FxUsbRequestFormat() { Clear(); }

void FxUsbRequestFormat::Begin(WDF_USB_REQUEST_TYPE type, FxMemory *memory)
{
    Clear();
    active_ = true;
    delivered_ = false;
    std::memset(&usb, 0, sizeof usb);
    usb.Type = type;
    std::memset(&own_, 0, sizeof own_);
    urb = &own_;
    memory_ = memory;
    if (memory_ != nullptr) memory_->AddRef(); // dropped by Clear: reuse, reformat or deletion
}

void FxUsbRequestFormat::Clear()
{
    active_ = false;
    if (FxMemory *m = memory_) {
        memory_ = nullptr;
        m->Release();
    }
}

void FxUsbRequestFormat::OnSend(WDF_REQUEST_COMPLETION_PARAMS &params)
{
    delivered_ = false;
    params.Type = WdfRequestTypeUsb;
    params.Parameters.Usb.Completion = &usb;
}

void FxUsbRequestFormat::OnComplete(WDF_REQUEST_COMPLETION_PARAMS &params)
{
    usb.UsbdStatus = delivered_ ? urb->UrbHeader.Status : USBD_STATUS_CANCELED;
    // Reads and writes carry the format's own transfer URB; the stack wrote
    // the bytes it moved into TransferBufferLength.
    if (usb.Type == WdfUsbRequestTypePipeRead || usb.Type == WdfUsbRequestTypePipeWrite) {
        ULONG transferred = delivered_ ? own_.UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
        if (usb.Type == WdfUsbRequestTypePipeRead)
            usb.Parameters.PipeRead.Length = transferred;
        else
            usb.Parameters.PipeWrite.Length = transferred;
    }
    params.Type = WdfRequestTypeUsb;
    params.Parameters.Usb.Completion = &usb;
}

FxUsbRequestFormat *FxUsbRequestFormat::Of(FxRequest *r)
{
    FxRequestFormat *format = r->specialFormat.get();
    return format != nullptr && format->kind() == Kind::Usb ? static_cast<FxUsbRequestFormat *>(format) : nullptr;
}

bool NeedsUsbFormat(FxRequest *r) { return FxUsbRequestFormat::Of(r) == nullptr; }

FxUsbRequestFormat *PrepareUsbFormat(const char *api, FxIoTarget *target, FxRequest *r, NTSTATUS *status)
{
    PIRP irp = r->irp();
    if (irp == nullptr) {
        *status = Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request has been completed");
        return nullptr;
    }
    if (r->sent) {
        *status = Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Request is still sent to a target");
        return nullptr;
    }
    if (irp->CurrentLocation - 1 < target->targetDevice()->StackSize) {
        *status = Reject(api, STATUS_REQUEST_NOT_ACCEPTED,
                         "Request's IRP has %d stack locations left where the target needs %d",
                         irp->CurrentLocation - 1, target->targetDevice()->StackSize);
        return nullptr;
    }
    FxUsbRequestFormat *format = FxUsbRequestFormat::Of(r);
    if (format == nullptr) {
        r->ClearSpecialFormat();
        format = new (std::nothrow) FxUsbRequestFormat;
        if (format == nullptr) {
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return nullptr;
        }
        r->specialFormat.reset(format);
    } else {
        format->Clear();
    }
    *status = STATUS_SUCCESS;
    return format;
}

void CommitUsbFormat(FxRequest *r, FxUsbRequestFormat *format)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp());
    std::memset(next, 0, sizeof(*next));
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = format->urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    r->formatted = true;
}

FxSyncSend::FxSyncSend(FxIoTarget *target, WDFREQUEST request, const WDF_REQUEST_SEND_OPTIONS *options,
                       bool injectFailure, const char *api)
    : target_(target), api_(api)
{
    // These routines document a status for a wrong IRQL rather than a stop.
    if (CurrentIrql() != PASSIVE_LEVEL) {
        status_ = Reject(api, STATUS_INVALID_DEVICE_REQUEST, "called at IRQL %u, above PASSIVE_LEVEL", CurrentIrql());
        return;
    }
    WDF_REQUEST_SEND_OPTIONS_INIT(&options_, 0);
    if (options != nullptr) {
        if (options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
            status_ = Reject(api, STATUS_INFO_LENGTH_MISMATCH, "RequestOptions->Size %u is not %zu", options->Size,
                             sizeof(WDF_REQUEST_SEND_OPTIONS));
            return;
        }
        if (options->Flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) {
            status_ = Reject(api, STATUS_INVALID_PARAMETER,
                             "RequestOptions->Flags asks for send-and-forget of a synchronous send");
            return;
        }
        options_ = *options;
    }
    options_.Flags |= WDF_REQUEST_SEND_OPTION_SYNCHRONOUS;
    if (request != nullptr) {
        request_ = Check<FxRequest>(request, FxType::Request, api);
        return;
    }
    if (injectFailure) {
        status_ = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(target->targetDevice()->StackSize + 1), FALSE);
    if (irp == nullptr) {
        status_ = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    IoSetNextIrpStackLocation(irp); // the framework's own location
    auto *r = new FxRequest(target->owner(), irp, FxRequest::Origin::Created);
    FxObject *parent = target->owner() != nullptr ? static_cast<FxObject *>(target->owner()) : target;
    status_ = r->Initialize(nullptr, parent);
    if (!NT_SUCCESS(status_)) return; // the request freed itself and its IRP
    request_ = r;
    own_ = true;
}

FxSyncSend::~FxSyncSend()
{
    if (own_) request_->Delete();
}

NTSTATUS FxSyncSend::Send()
{
    target_->Send(api_, request_, &options_);
    // The URB may point at the caller's stack (a string reply, a memory
    // descriptor's buffer): the driver's request must be formatted afresh
    // before it is sent again.
    if (!own_) request_->formatted = false;
    return request_->status();
}

} // namespace vorn::wdf
