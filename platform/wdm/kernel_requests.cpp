// Requests the I/O manager builds for kernel-mode senders
// (IoBuildDeviceIoControlRequest, IoBuildSynchronousFsdRequest,
// IoBuildAsynchronousFsdRequest): the sender waits on its own event, the
// completion sets its status block, and an asynchronous one may be taken
// back and freed by the sender's completion routine.
#include <wdm.h>

#include <cstring>

#include "wdm/io_private.hpp"
#include "wdm/io_requests.hpp"
#include "wdm/irql.hpp"
#include "wdm/verifier.hpp"

using namespace vorn;
using namespace vorn::io;
using namespace vorn::io::detail;

namespace {

PIRP BuildKernelRequest(PDEVICE_OBJECT DeviceObject, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock, IoRequest **out)
{
    PIRP irp = AllocateIoManagerIrp(DeviceObject->StackSize);
    auto *req = new IoRequest;
    req->kind = Kind::Kernel;
    req->references.store(1); // only the completion: the sender waits on its own event
    req->userEvent = Event;
    req->userIosb = IoStatusBlock;
    SetIrpFinalizer(irp, FinalizeRequest, req);
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(CurrentThreadToken());
    *out = req;
    return irp;
}

// A kernel-built request that could not be completed (no pool for its
// buffer or MDL) is freed unsent; the builder returns NULL as documented.
PIRP AbandonKernelRequest(PIRP irp, IoRequest *req)
{
    ReleaseRequest(irp, req);
    return nullptr;
}

// IoFreeIrp of an IRP from IoBuildAsynchronousFsdRequest, taken back by its
// sender's completion routine. The MDL is the sender's to free, as the
// documentation says; the system buffer is the I/O manager's, and a read's
// data is copied to the sender's buffer before it goes, so nothing read is
// lost on this path either.
void FreeAsynchronousRequest(PIRP irp, void *context)
{
    auto *req = static_cast<IoRequest *>(context);
    irp->MdlAddress = nullptr;
    CopyBack(irp, *req);
    ReleaseRequest(irp, req);
}

} // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    verifier::RequirePassive("IoBuildDeviceIoControlRequest");
    if (VORN_INJECT_FAULT("IoBuildDeviceIoControlRequest")) return nullptr;
    IoRequest *req;
    PIRP irp = BuildKernelRequest(DeviceObject, Event, IoStatusBlock, &req);
    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    req->method = method;
    req->userOut = OutputBuffer;
    req->outLength = OutputBuffer ? OutputBufferLength : 0;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (method) {
    case METHOD_BUFFERED: {
        ULONG size = std::max(InputBufferLength, OutputBufferLength);
        if (size) {
            irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, size, 'fbMI');
            if (irp->AssociatedIrp.SystemBuffer == nullptr) return AbandonKernelRequest(irp, req);
            std::memset(irp->AssociatedIrp.SystemBuffer, 0, size);
            if (InputBuffer && InputBufferLength)
                std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        irp->UserBuffer = OutputBuffer;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (InputBuffer && InputBufferLength) {
            irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, InputBufferLength, 'fbMI');
            if (irp->AssociatedIrp.SystemBuffer == nullptr) return AbandonKernelRequest(irp, req);
            std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer && OutputBufferLength) {
            irp->MdlAddress = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, nullptr);
            if (irp->MdlAddress == nullptr) return AbandonKernelRequest(irp, req);
        }
        break;
    default:
        sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    return irp;
}

static PIRP BuildFsd(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                     PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    IoRequest *req;
    PIRP irp = BuildKernelRequest(DeviceObject, Event, IoStatusBlock, &req);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = static_cast<UCHAR>(MajorFunction);
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        sp->Parameters.Read.Length = Length;
        if (StartingOffset) sp->Parameters.Read.ByteOffset = *StartingOffset;
        ULONG method = MethodForDevice(DeviceObject);
        if (method == METHOD_BUFFERED) {
            irp->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, Length ? Length : 1, 'fbMI');
            if (irp->AssociatedIrp.SystemBuffer == nullptr) return AbandonKernelRequest(irp, req);
            if (MajorFunction == IRP_MJ_WRITE && Length) std::memcpy(irp->AssociatedIrp.SystemBuffer, Buffer, Length);
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (MajorFunction == IRP_MJ_READ) {
                // Reads copy back through the same path as an application's read.
                req->kind = Kind::Kernel;
                req->method = METHOD_BUFFERED;
                req->userOut = Buffer;
                req->outLength = Length;
                irp->Flags |= IRP_INPUT_OPERATION;
            }
        } else if (method == METHOD_IN_DIRECT && Length) {
            irp->MdlAddress = IoAllocateMdl(Buffer, Length, FALSE, FALSE, nullptr);
            if (irp->MdlAddress == nullptr) return AbandonKernelRequest(irp, req);
        }
        irp->UserBuffer = Buffer;
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    verifier::RequirePassive("IoBuildSynchronousFsdRequest");
    if (VORN_INJECT_FAULT("IoBuildSynchronousFsdRequest")) return nullptr;
    return BuildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, Event, IoStatusBlock);
}

PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock)
{
    verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IoBuildAsynchronousFsdRequest");
    if (VORN_INJECT_FAULT("IoBuildAsynchronousFsdRequest")) return nullptr;
    PIRP irp = BuildFsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, nullptr, IoStatusBlock);
    if (irp != nullptr) {
        IrpPrivate *p = PrivateOf(irp);
        p->fromIoAllocateIrp = true;
        p->onFree = FreeAsynchronousRequest;
    }
    return irp;
}
