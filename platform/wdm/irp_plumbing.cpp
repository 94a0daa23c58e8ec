#include "wdm/irp_plumbing.hpp"

namespace vorn {
namespace {

NTSTATUS TakeBack(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CompleteIrpAsIs(PIRP irp)
{
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS CallDriverAndWait(PDEVICE_OBJECT target, PIRP irp)
{
    // The event lives on this stack: the wait below outlives every use the
    // completion routine makes of it.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, TakeBack, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(target, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS ForwardIrpAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    return CallDriverAndWait(lower, irp);
}

namespace {

NTSTATUS SendAndWait(PIRP irp, PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)> &fill, ULONG_PTR *information, NTSTATUS initialStatus)
{
    irp->IoStatus.Status = initialStatus;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = major;
    sp->MinorFunction = minor;
    if (fill) fill(sp);
    NTSTATUS status = CallDriverAndWait(target, irp);
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

} // namespace

NTSTATUS SendNewIrpAndWait(PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                           const std::function<void(PIO_STACK_LOCATION)> &fill, ULONG_PTR *information,
                           NTSTATUS initialStatus)
{
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    return SendAndWait(irp, target, major, minor, fill, information, initialStatus);
}

NTSTATUS SendSystemIrpAndWait(PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                              const std::function<void(PIO_STACK_LOCATION)> &fill, ULONG_PTR *information,
                              NTSTATUS initialStatus)
{
    return SendAndWait(AllocateSystemIrp(target->StackSize), target, major, minor, fill, information, initialStatus);
}

} // namespace vorn
