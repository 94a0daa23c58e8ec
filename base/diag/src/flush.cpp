/* Requests that reach the port outside the framework's queues: a flush is
 * turned into a zero-length write (which the write queue, not accepting
 * zero-length requests, lets the framework complete at once), and the two
 * file-information requests get the answers a serial port gives. They run
 * in the sender's thread at passive level and touch no device state. */
#include "diag.h"

// Puts the flush major function back on the stack location when the write finishes. Returning
// STATUS_SUCCESS lets completion go on upward. It is registered for success, error and cancel
// alike, so it runs however the write ends.
NTSTATUS MjFlushBufferCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Context);
    // Everything above this driver sees a flush again.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_WRITE, "%sMajorFunction=%x %x\n", VORN_TRACE_PREFIX, stack->MajorFunction,
              IRP_MJ_FLUSH_BUFFERS);
    return STATUS_SUCCESS;
}

NTSTATUS EvtMjFlushBuffer(WDFDEVICE Device, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE, "%sEvtMjFlushBuffer(%p, %p)\n", VORN_TRACE_PREFIX, Device, Irp);
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_WRITE, "%sMajorFunction=%x %x\n", VORN_TRACE_PREFIX, stack->MajorFunction,
              IRP_MJ_FLUSH_BUFFERS);
    // The flush becomes a zero-length write with zero key and offset. The write path completes
    // zero-length requests with success without sending anything to the device.
    stack->MajorFunction = IRP_MJ_WRITE;
    stack->Parameters.Write.Length = 0;
    stack->Parameters.Write.Key = 0;
    stack->Parameters.Write.ByteOffset.QuadPart = 0;
    // The copy carries the rewritten write parameters to the next location, where the completion
    // routine is attached before the framework dispatches the packet.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, MjFlushBufferCompletion, NULL, TRUE, TRUE, TRUE);
    // The framework now processes the packet as an ordinary write; its status is returned to the
    // sender unchanged.
    NTSTATUS status = WdfDeviceWdmDispatchPreprocessedIrp(Device, Irp);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_WRITE, "%sEvtMjFlushBuffer %x\n", VORN_TRACE_PREFIX, status);
    return status;
}

// Completed here without forwarding. Standard and position queries get zero-filled answers, so the
// size and position read as 0. A buffer shorter than the structure gets STATUS_BUFFER_TOO_SMALL
// with Information 0, and any other class gets STATUS_INVALID_PARAMETER.
NTSTATUS EvtSerialQueryInformationFile(WDFDEVICE Device, PIRP Irp)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%s-->EvtSerialQueryInformationFile(%p, %p)\n", VORN_TRACE_PREFIX,
              Device, Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG length = stack->Parameters.QueryFile.Length;
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    NTSTATUS status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
        if (length < sizeof(FILE_STANDARD_INFORMATION)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlZeroMemory(buffer, sizeof(FILE_STANDARD_INFORMATION));
            // Information reports exactly the structure size, even when the caller's buffer is
            // larger.
            Irp->IoStatus.Information = sizeof(FILE_STANDARD_INFORMATION);
        }
        break;
    case FilePositionInformation:
        if (length < sizeof(FILE_POSITION_INFORMATION)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlZeroMemory(buffer, sizeof(FILE_POSITION_INFORMATION));
            Irp->IoStatus.Information = sizeof(FILE_POSITION_INFORMATION);
        }
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%s<--EvtSerialQueryInformationFile %X\n", VORN_TRACE_PREFIX, status);
    return status;
}

// End-of-file and allocation changes are accepted with success and change nothing. Any other class
// is refused with STATUS_INVALID_PARAMETER, and the packet is completed here in both cases.
NTSTATUS EvtSerialSetInformationFile(WDFDEVICE Device, PIRP Irp)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%s-->EvtSerialSetInformationFile(%p, %p)\n", VORN_TRACE_PREFIX,
              Device, Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    FILE_INFORMATION_CLASS infoClass = stack->Parameters.SetFile.FileInformationClass;
    NTSTATUS status = infoClass == FileEndOfFileInformation || infoClass == FileAllocationInformation
                          ? STATUS_SUCCESS
                          : STATUS_INVALID_PARAMETER;
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%s<--EvtSerialSetInformationFile %X\n", VORN_TRACE_PREFIX, status);
    return status;
}
