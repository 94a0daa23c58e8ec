// WDFUSBPIPE: one pipe of the selected configuration, an I/O target of its
// own; bulk and interrupt transfers, abort and reset.
//
// The framework refuses, when formatting (and in the synchronous forms):
//   - a transfer on a pipe that is neither bulk nor interrupt, or against
//     its direction (a read on an OUT pipe, a write on an IN pipe), or with
//     a request still sent to a target: STATUS_INVALID_DEVICE_REQUEST;
//   - a read whose length is not a multiple of the pipe's maximum packet
//     size, unless WdfUsbTargetPipeSetNoMaximumPacketSizeCheck was called:
//     STATUS_INVALID_BUFFER_SIZE (writes are not checked);
//   - an offset past the memory, or an offset and length reaching past it:
//     STATUS_INTEGER_OVERFLOW;
//   - a request whose IRP has no room for the stack below:
//     STATUS_REQUEST_NOT_ACCEPTED.
// Reads carry USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, writes
// USBD_TRANSFER_DIRECTION_OUT. No memory means a zero-length transfer (a
// zero-length packet on the wire).
//
// Choices where the documentation is silent:
//   - WDFMEMORY_OFFSET.BufferLength 0 means the rest of the buffer from
//     BufferOffset. An offset without memory is STATUS_INVALID_PARAMETER.
//   - A read on a pipe reporting a maximum packet size of 0 passes the
//     packet-size check only when it is empty.
//   - WdfUsbTargetPipeResetSynchronously first completes, with
//     STATUS_CANCELLED, the requests waiting in the (stopped) pipe target,
//     as the documentation says; requests already at the device are the
//     stack's to finish. The synchronous reset goes down whatever the pipe
//     target's state (WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE is added
//     to the caller's options): the documented way to reset a pipe is to
//     stop its target first and start it after the reset, so a reset that
//     waited in the stopped target would never return. For the same reason
//     a request formatted for reset passes a stopped target when it is
//     sent. The abort goes out with the caller's options only: on a stopped
//     pipe without WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE it waits
//     there like any request, until the pipe starts or its time-out ends it.
//   - Read/WriteSynchronously report in *BytesRead / *BytesWritten the bytes
//     the stack moved, also when the transfer failed (0 when it never
//     reached the device).
#include "wdf/usb/fx_usb.hpp"

#include <usbdlib.h>

#include "wdf/fx_memory.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

FxUsbPipe::FxUsbPipe(FxUsbInterface *iface, const WDF_USB_PIPE_INFORMATION &info, USBD_PIPE_HANDLE handle)
    : FxIoTarget(iface->usbDevice()->owner(), iface->usbDevice()->targetDevice(), FxType::UsbPipe), info_(info),
      handle_(handle)
{
}

NTSTATUS FxUsbPipe::FormatTransfer(const char *api, FxRequest *r, bool read, FxMemory *memory, size_t offset,
                                   PVOID buffer, PMDL mdl, size_t length)
{
    if (info_.PipeType != WdfUsbPipeTypeBulk && info_.PipeType != WdfUsbPipeTypeInterrupt)
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Pipe is of type %d, neither bulk nor interrupt",
                      static_cast<int>(info_.PipeType));
    if (isIn() != read)
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "Pipe is an %s endpoint, which cannot be %s",
                      isIn() ? "IN" : "OUT", read ? "read" : "written");
    if (length > MAXULONG) return Reject(api, STATUS_INVALID_PARAMETER, "the transfer's %zu bytes are above a ULONG", length);
    if (read && !noPacketSizeCheck_.load(std::memory_order_relaxed)) {
        ULONG packet = info_.MaximumPacketSize;
        if (packet == 0 ? length != 0 : length % packet != 0)
            return Reject(api, STATUS_INVALID_BUFFER_SIZE, "the read's %zu bytes are not a multiple of the pipe's %u-byte packets",
                          length, packet);
    }
    NTSTATUS status;
    FxUsbRequestFormat *format = PrepareUsbFormat(api, this, r, &status);
    if (format == nullptr) return status;
    format->Begin(read ? WdfUsbRequestTypePipeRead : WdfUsbRequestTypePipeWrite, memory);
    ULONG flags = read ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
    UsbBuildInterruptOrBulkTransferRequest(&format->own(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), handle_,
                                           length != 0 ? buffer : nullptr, mdl, length, flags, nullptr);
    WDFMEMORY handle = memory != nullptr ? memory->handleAs<WDFMEMORY>() : nullptr;
    if (read) {
        format->usb.Parameters.PipeRead.Buffer = handle;
        format->usb.Parameters.PipeRead.Offset = offset;
    } else {
        format->usb.Parameters.PipeWrite.Buffer = handle;
        format->usb.Parameters.PipeWrite.Offset = offset;
    }
    CommitUsbFormat(r, format);
    return STATUS_SUCCESS;
}

NTSTATUS FxUsbPipe::FormatPipeRequest(const char *api, FxRequest *r, USHORT function)
{
    NTSTATUS status;
    FxUsbRequestFormat *format = PrepareUsbFormat(api, this, r, &status);
    if (format == nullptr) return status;
    format->Begin(function == URB_FUNCTION_ABORT_PIPE ? WdfUsbRequestTypePipeAbort : WdfUsbRequestTypePipeReset,
                  nullptr);
    struct _URB_PIPE_REQUEST &urb = format->own().UrbPipeRequest;
    urb.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.Hdr.Function = function;
    urb.PipeHandle = handle_;
    CommitUsbFormat(r, format);
    return STATUS_SUCCESS;
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

namespace {

FxUsbPipe *Pipe(WDFUSBPIPE handle, const char *api) { return Check<FxUsbPipe>(handle, FxType::UsbPipe, api); }

// The bytes a memory object and an optional offset record describe.
struct Span {
    FxMemory *memory = nullptr;
    size_t offset = 0;
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    size_t length = 0;
};

// `name` and `offsetsName` are the caller's arguments, for the trace of a
// rejection.
NTSTATUS SpanOfMemory(WDFMEMORY handle, const WDFMEMORY_OFFSET *offsets, const char *api, const char *name,
                      const char *offsetsName, Span *span)
{
    *span = {};
    if (handle == nullptr) {
        if (offsets != nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "%s is set without %s", offsetsName, name);
        return STATUS_SUCCESS;
    }
    auto *memory = Check<FxMemory>(handle, FxType::Memory, api);
    size_t offset = offsets != nullptr ? offsets->BufferOffset : 0;
    if (offset > memory->size())
        return Reject(api, STATUS_INTEGER_OVERFLOW, "%s->BufferOffset %zu is past the %zu-byte %s", offsetsName, offset,
                      memory->size(), name);
    size_t length = offsets != nullptr && offsets->BufferLength != 0 ? offsets->BufferLength : memory->size() - offset;
    if (length > memory->size() - offset)
        return Reject(api, STATUS_INTEGER_OVERFLOW, "%s->BufferLength %zu from offset %zu is past the %zu-byte %s",
                      offsetsName, length, offset, memory->size(), name);
    span->memory = memory;
    span->offset = offset;
    span->buffer = static_cast<UCHAR *>(memory->buffer()) + offset;
    span->length = length;
    return STATUS_SUCCESS;
}

NTSTATUS SpanOfDescriptor(const WDF_MEMORY_DESCRIPTOR *d, const char *api, Span *span)
{
    *span = {};
    if (d == nullptr) return STATUS_SUCCESS; // a zero-length transfer
    switch (d->Type) {
    case WdfMemoryDescriptorTypeBuffer:
        if (d->u.BufferType.Buffer == nullptr && d->u.BufferType.Length != 0)
            return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "MemoryDescriptor's buffer is NULL with a length of %u",
                          d->u.BufferType.Length);
        span->buffer = d->u.BufferType.Buffer;
        span->length = d->u.BufferType.Length;
        return STATUS_SUCCESS;
    case WdfMemoryDescriptorTypeMdl:
        if (d->u.MdlType.Mdl == nullptr) return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "MemoryDescriptor's MDL is NULL");
        span->mdl = d->u.MdlType.Mdl;
        span->length = d->u.MdlType.BufferLength;
        return STATUS_SUCCESS;
    case WdfMemoryDescriptorTypeHandle:
        if (d->u.HandleType.Memory == nullptr)
            return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "MemoryDescriptor's memory handle is NULL");
        return SpanOfMemory(d->u.HandleType.Memory, d->u.HandleType.Offsets, api, "MemoryDescriptor's memory",
                            "MemoryDescriptor's offsets", span);
    default:
        return Reject(api, STATUS_INVALID_DEVICE_REQUEST, "MemoryDescriptor->Type %d is not a descriptor type",
                      static_cast<int>(d->Type));
    }
}

NTSTATUS FormatTransferRequest(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY Memory, PWDFMEMORY_OFFSET Offset,
                               bool read, bool injectFailure, const char *api)
{
    FxUsbPipe *p = ::Pipe(Pipe, api);
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, api);
    Span span;
    NTSTATUS status = SpanOfMemory(Memory, Offset, api, read ? "ReadMemory" : "WriteMemory",
                                   read ? "ReadOffset" : "WriteOffset", &span);
    if (!NT_SUCCESS(status)) return status;
    if (injectFailure) return STATUS_INSUFFICIENT_RESOURCES;
    return p->FormatTransfer(api, r, read, span.memory, span.offset, span.buffer, nullptr, span.length);
}

NTSTATUS TransferSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                               PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG Bytes, bool read, bool injectFailure,
                               const char *api)
{
    FxUsbPipe *p = ::Pipe(Pipe, api);
    FxSyncSend send(p, Request, RequestOptions, injectFailure, api);
    if (!NT_SUCCESS(send.status())) return send.status();
    Span span;
    NTSTATUS status = SpanOfDescriptor(MemoryDescriptor, api, &span);
    if (!NT_SUCCESS(status)) return status;
    status = p->FormatTransfer(api, send.request(), read, span.memory, span.offset, span.buffer, span.mdl, span.length);
    if (!NT_SUCCESS(status)) return status;
    status = send.Send();
    if (Bytes != nullptr) {
        auto *format = static_cast<FxUsbRequestFormat *>(send.request()->specialFormat.get());
        *Bytes = static_cast<ULONG>(read ? format->usb.Parameters.PipeRead.Length
                                         : format->usb.Parameters.PipeWrite.Length);
    }
    return status;
}

NTSTATUS PipeRequestSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                  USHORT function, bool injectFailure, const char *api)
{
    FxUsbPipe *p = ::Pipe(Pipe, api);
    // A reset passes a stopped target (see the top of this file); a record
    // of the wrong size is passed on as it is, for FxSyncSend to refuse.
    WDF_REQUEST_SEND_OPTIONS options;
    PWDF_REQUEST_SEND_OPTIONS use = RequestOptions;
    bool reset = function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    if (reset && (RequestOptions == nullptr || RequestOptions->Size == sizeof(WDF_REQUEST_SEND_OPTIONS))) {
        if (RequestOptions != nullptr)
            options = *RequestOptions;
        else
            WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        options.Flags |= WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE;
        use = &options;
    }
    FxSyncSend send(p, Request, use, injectFailure, api);
    if (!NT_SUCCESS(send.status())) return send.status();
    NTSTATUS status = p->FormatPipeRequest(api, send.request(), function);
    if (!NT_SUCCESS(status)) return status;
    if (reset) p->CancelWaiting();
    return send.Send();
}

} // namespace

VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbPipe *p = ::Pipe(Pipe, __func__);
    if (PipeInformation == nullptr || PipeInformation->Size != sizeof(WDF_USB_PIPE_INFORMATION))
        Violation("WdfUsbTargetPipeGetInformation with a WDF_USB_PIPE_INFORMATION not initialised (Size)", Pipe);
    *PipeInformation = p->information();
}

WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE Pipe)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return ::Pipe(Pipe, __func__)->information().PipeType;
}

BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE Pipe)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return ::Pipe(Pipe, __func__)->isIn() ? TRUE : FALSE;
}

BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE Pipe)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return ::Pipe(Pipe, __func__)->isIn() ? FALSE : TRUE;
}

VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    ::Pipe(Pipe, __func__)->DisablePacketSizeCheck();
}

USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE UsbPipe)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return ::Pipe(UsbPipe, __func__)->handle();
}

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe)
{
    return ::Pipe(Pipe, __func__)->handleAs<WDFIOTARGET>();
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY ReadMemory,
                                              PWDFMEMORY_OFFSET ReadOffset)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, __func__);
    bool inject = NeedsUsbFormat(r) && VORN_INJECT_FAULT("WdfUsbTargetPipeFormatRequestForRead");
    return FormatTransferRequest(Pipe, Request, ReadMemory, ReadOffset, true, inject, __func__);
}

NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY WriteMemory,
                                               PWDFMEMORY_OFFSET WriteOffset)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, __func__);
    bool inject = NeedsUsbFormat(r) && VORN_INJECT_FAULT("WdfUsbTargetPipeFormatRequestForWrite");
    return FormatTransferRequest(Pipe, Request, WriteMemory, WriteOffset, false, inject, __func__);
}

NTSTATUS WdfUsbTargetPipeFormatRequestForReset(WDFUSBPIPE Pipe, WDFREQUEST Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbPipe *p = ::Pipe(Pipe, __func__);
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, __func__);
    if (NeedsUsbFormat(r) && VORN_INJECT_FAULT("WdfUsbTargetPipeFormatRequestForReset"))
        return STATUS_INSUFFICIENT_RESOURCES;
    return p->FormatPipeRequest(__func__, r, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

NTSTATUS WdfUsbTargetPipeFormatRequestForAbort(WDFUSBPIPE Pipe, WDFREQUEST Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbPipe *p = ::Pipe(Pipe, __func__);
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, __func__);
    if (NeedsUsbFormat(r) && VORN_INJECT_FAULT("WdfUsbTargetPipeFormatRequestForAbort"))
        return STATUS_INSUFFICIENT_RESOURCES;
    return p->FormatPipeRequest(__func__, r, URB_FUNCTION_ABORT_PIPE);
}

NTSTATUS WdfUsbTargetPipeFormatRequestForUrb(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY UrbMemory,
                                             PWDFMEMORY_OFFSET UrbOffset)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxUsbPipe *p = ::Pipe(Pipe, __func__);
    FxRequest *r = Check<FxRequest>(Request, FxType::Request, __func__);
    if (UrbMemory == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "UrbMemory is NULL");
    auto *memory = Check<FxMemory>(UrbMemory, FxType::Memory, __func__);
    size_t offset = UrbOffset != nullptr ? UrbOffset->BufferOffset : 0;
    if (offset > memory->size())
        return Reject(__func__, STATUS_INTEGER_OVERFLOW, "UrbOffset->BufferOffset %zu is past the %zu-byte UrbMemory",
                      offset, memory->size());
    if (memory->size() - offset < sizeof(struct _URB_HEADER))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "UrbMemory has %zu bytes from its offset, less than a URB header",
                      memory->size() - offset);
    if (NeedsUsbFormat(r) && VORN_INJECT_FAULT("WdfUsbTargetPipeFormatRequestForUrb"))
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status;
    FxUsbRequestFormat *format = PrepareUsbFormat(__func__, p, r, &status);
    if (format == nullptr) return status;
    format->Begin(WdfUsbRequestTypePipeUrb, memory);
    format->urb = reinterpret_cast<PURB>(static_cast<UCHAR *>(memory->buffer()) + offset);
    format->usb.Parameters.PipeUrb.Buffer = UrbMemory;
    CommitUsbFormat(r, format);
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesRead)
{
    bool inject = Request == nullptr && VORN_INJECT_FAULT("WdfUsbTargetPipeReadSynchronously");
    return TransferSynchronously(Pipe, Request, RequestOptions, MemoryDescriptor, BytesRead, true, inject,
                                 __func__);
}

NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten)
{
    bool inject = Request == nullptr && VORN_INJECT_FAULT("WdfUsbTargetPipeWriteSynchronously");
    return TransferSynchronously(Pipe, Request, RequestOptions, MemoryDescriptor, BytesWritten, false, inject,
                                 __func__);
}

NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions)
{
    bool inject = Request == nullptr && VORN_INJECT_FAULT("WdfUsbTargetPipeResetSynchronously");
    return PipeRequestSynchronously(Pipe, Request, RequestOptions, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                    inject, __func__);
}

NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions)
{
    bool inject = Request == nullptr && VORN_INJECT_FAULT("WdfUsbTargetPipeAbortSynchronously");
    return PipeRequestSynchronously(Pipe, Request, RequestOptions, URB_FUNCTION_ABORT_PIPE, inject,
                                    __func__);
}
