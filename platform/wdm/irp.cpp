// IRPs: allocation, dispatch down a device stack, completion up it, and
// cancellation.
//
// An IRP's stack locations follow it in memory; CurrentLocation counts from
// StackCount + 1 (not yet dispatched) down to 1 (the lowest device). Each
// IRP is preceded by an IrpPrivate record holding the I/O manager's
// finalizer (for IRPs it built) and the verifier's completion count.
//
// Completion runs the completion routines from the lowest location up, each
// with the device object of the location above it, as the platform does;
// STATUS_MORE_PROCESSING_REQUIRED stops the walk and hands the IRP back to
// the routine's owner, who may complete it again later.
#include <bugcodes.h>
#include <wdm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wdm/io_private.hpp"
#include "wdm/irql.hpp"
#include "wdm/verifier.hpp"

namespace vorn {

IrpPrivate *PrivateOf(PIRP irp)
{
    auto *p = reinterpret_cast<IrpPrivate *>(irp) - 1;
    if (p->magic != kIrpMagic)
        verifier::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP routine called on something that is not an IRP",
                           irp, reinterpret_cast<ULONG_PTR>(irp));
    return p;
}

void SetIrpFinalizer(PIRP irp, IrpFinalizer finalizer, void *context)
{
    IrpPrivate *p = PrivateOf(irp);
    p->finalizer = finalizer;
    p->finalizerContext = context;
}

namespace {

KSPIN_LOCK g_cancelSpinLock;

PIRP AllocateIrp(CCHAR StackSize, bool fromIoAllocateIrp)
{
    size_t size = sizeof(IrpPrivate) + IoSizeOfIrp(StackSize);
    void *mem = std::aligned_alloc(16, (size + 15) & ~size_t(15));
    if (mem == nullptr) return nullptr;
    auto *p = new (mem) IrpPrivate;
    p->magic = kIrpMagic;
    p->completions.store(0);
    p->finalizer = nullptr;
    p->finalizerContext = nullptr;
    p->allocatedStacks = static_cast<UCHAR>(StackSize);
    p->frameworkRequest = nullptr;
    p->fromIoAllocateIrp = fromIoAllocateIrp;
    p->onFree = nullptr;
    auto *irp = reinterpret_cast<PIRP>(p + 1);
    IoInitializeIrp(irp, IoSizeOfIrp(StackSize), StackSize);
    return irp;
}

[[noreturn]] void IrpViolation(ULONG code, const char *rule, PIRP irp, ULONG_PTR p2 = 0, ULONG_PTR p3 = 0)
{
    verifier::BugCheck(code, rule, irp, reinterpret_cast<ULONG_PTR>(irp), p2, p3);
}

} // namespace

PIRP AllocateIoManagerIrp(CCHAR stackSize) { return AllocateIrp(stackSize, false); }
PIRP AllocateSystemIrp(CCHAR stackSize) { return AllocateIrp(stackSize, true); }

void FreeIrpMemory(PIRP irp)
{
    IrpPrivate *p = PrivateOf(irp);
    p->magic = 0;
    p->~IrpPrivate();
    std::free(p);
}

} // namespace vorn

using namespace vorn;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN)
{
    verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (StackSize < 1) return nullptr;
    if (VORN_INJECT_FAULT("IoAllocateIrp")) return nullptr;
    return AllocateIrp(StackSize, true);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    std::memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(reinterpret_cast<PUCHAR>(Irp) + sizeof(IRP)) + StackSize;
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    IrpPrivate *p = PrivateOf(Irp);
    if (Irp->CancelRoutine != nullptr)
        IrpViolation(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoReuseIrp on an IRP that still has a cancel routine", Irp);
    UCHAR flags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Iostatus;
    p->completions.store(0);
}

VOID IoFreeIrp(PIRP Irp)
{
    IrpPrivate *p = PrivateOf(Irp);
    if (!p->fromIoAllocateIrp)
        IrpViolation(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IoFreeIrp on an IRP the I/O manager owns", Irp);
    if (Irp->CancelRoutine != nullptr)
        IrpViolation(CANCEL_STATE_IN_COMPLETED_IRP, "IoFreeIrp on an IRP that still has a cancel routine", Irp,
                     reinterpret_cast<ULONG_PTR>(Irp->CancelRoutine));
    if (p->onFree != nullptr) {
        p->onFree(Irp, p->finalizerContext);
        return;
    }
    FreeIrpMemory(Irp);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IrpPrivate *p = PrivateOf(Irp);
    verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    if (--Irp->CurrentLocation <= 0)
        IrpViolation(NO_MORE_IRP_STACK_LOCATIONS, "IoCallDriver with no stack location left for the next driver",
                     Irp);
    PIO_STACK_LOCATION sp = --Irp->Tail.Overlay.CurrentStackLocation;
    sp->DeviceObject = DeviceObject;
    // A new trip down the stack: the IRP may be completed once more.
    p->completions.store(0, std::memory_order_relaxed);
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[sp->MajorFunction];
    CallbackScope scope("dispatch routine", DeviceObject);
    return dispatch(DeviceObject, Irp);
}

VOID IofCompleteRequest(PIRP Irp, CCHAR)
{
    IrpPrivate *p = PrivateOf(Irp);
    verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    if (Irp->CurrentLocation > Irp->StackCount + 1 || p->completions.fetch_add(1) != 0)
        IrpViolation(MULTIPLE_IRP_COMPLETE_REQUESTS, "IRP completed twice", Irp,
                     static_cast<ULONG_PTR>(Irp->CurrentLocation));
    if (Irp->IoStatus.Status == STATUS_PENDING)
        IrpViolation(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP completed with STATUS_PENDING", Irp);
    if (PDRIVER_CANCEL routine = __atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE))
        IrpViolation(CANCEL_STATE_IN_COMPLETED_IRP, "IRP completed while a cancel routine is still set", Irp,
                     reinterpret_cast<ULONG_PTR>(routine));

    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    for (Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++;
         Irp->CurrentLocation <= static_cast<CHAR>(Irp->StackCount + 1);
         sp++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        Irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        bool success = NT_SUCCESS(Irp->IoStatus.Status);
        if (sp->CompletionRoutine &&
            ((success && (sp->Control & SL_INVOKE_ON_SUCCESS)) ||
             (!success && (sp->Control & SL_INVOKE_ON_ERROR)) ||
             (Irp->Cancel && (sp->Control & SL_INVOKE_ON_CANCEL)))) {
            PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
            PVOID context = sp->Context;
            std::memset(sp, 0, sizeof(*sp));
            PDEVICE_OBJECT device = Irp->CurrentLocation == static_cast<CHAR>(Irp->StackCount + 1)
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // The routine may complete the IRP again itself (and must then
            // return STATUS_MORE_PROCESSING_REQUIRED), so it sees the IRP as
            // not being completed.
            p->completions.store(0);
            NTSTATUS status;
            {
                CallbackScope scope("completion routine", Irp);
                status = routine(device, Irp, context);
            }
            if (status == STATUS_MORE_PROCESSING_REQUIRED) return; // the IRP is the routine owner's again
            if (p->completions.exchange(1) != 0)
                IrpViolation(MULTIPLE_IRP_COMPLETE_REQUESTS,
                             "IRP completed twice: a completion routine completed it and did not return "
                             "STATUS_MORE_PROCESSING_REQUIRED",
                             Irp, reinterpret_cast<ULONG_PTR>(routine));
        } else {
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
            std::memset(sp, 0, sizeof(*sp));
        }
    }

    if (p->finalizer != nullptr) {
        p->finalizer(Irp, p->finalizerContext);
        return;
    }
    IrpViolation(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                 "an IRP allocated with IoAllocateIrp finished its completion; the allocating driver's completion "
                 "routine must return STATUS_MORE_PROCESSING_REQUIRED and free or reuse it",
                 Irp);
}

// ------------------------------------------------------------ cancellation

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { *Irql = KeAcquireSpinLockRaiseToDpc(&g_cancelSpinLock); }

VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelSpinLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp)
{
    PrivateOf(Irp);
    verifier::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                                                    : nullptr;
    size_t heldBefore = locks::HeldCount() - 1; // without the cancel spin lock the routine releases
    routine(device, Irp);
    if (locks::IsHeldByCurrentThread(g_cancelSpinLock.Id))
        verifier::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                           "cancel routine returned without releasing the cancel spin lock", Irp,
                           reinterpret_cast<ULONG_PTR>(routine));
    if (locks::HeldCount() > heldBefore)
        verifier::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "cancel routine returned with a lock still held",
                           Irp, reinterpret_cast<ULONG_PTR>(routine));
    if (CurrentIrql() != irql)
        verifier::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                           "cancel routine returned at another IRQL than the cancel spin lock was taken at", Irp,
                           CurrentIrql(), irql);
    return TRUE;
}
