// The IRP plumbing the platform's own drivers and managers share: ending an
// IRP with a status, and sending an IRP down and taking it back once the
// stack below has finished with it. PnP, the framework's PnP side, the hub
// and the tests' drivers use these instead of their own copies.
#pragma once

#include <wdm.h>

#include <functional>

namespace vorn {

// Sets the IRP's status and Information, completes it and returns the
// status (so a dispatch routine can `return CompleteIrp(...)`).
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// Completes the IRP with the status and Information it already carries (a
// bus driver leaving a PnP IRP it does not answer as it found it).
NTSTATUS CompleteIrpAsIs(PIRP irp);

// Passes the IRP, whose next stack location the caller has set up, to
// `target` and waits at PASSIVE_LEVEL until the stack below completes it.
// The completion routine stops the completion there (the caller owns the
// IRP again: it completes or frees it). Returns IoStatus.Status.
NTSTATUS CallDriverAndWait(PDEVICE_OBJECT target, PIRP irp);

// A filter or function driver's "forward and wait": copies the current
// stack location to the next and does CallDriverAndWait on `lower`.
NTSTATUS ForwardIrpAndWait(PDEVICE_OBJECT lower, PIRP irp);

// Builds an IRP of the given major and minor function for `target`'s stack
// size, lets `fill` set its parameters, sends it and waits, and frees it.
// IoStatus starts as `initialStatus` (STATUS_NOT_SUPPORTED for PnP IRPs, as
// the PnP manager sends them). Information goes to `information` when
// given. STATUS_INSUFFICIENT_RESOURCES when no IRP could be had.
NTSTATUS SendNewIrpAndWait(PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                           const std::function<void(PIO_STACK_LOCATION)> &fill = {},
                           ULONG_PTR *information = nullptr, NTSTATUS initialStatus = STATUS_NOT_SUPPORTED);

// An IRP of the system's own, freed with IoFreeIrp (never fails, and is not
// a fault injection point).
PIRP AllocateSystemIrp(CCHAR stackSize);

// The same as SendNewIrpAndWait for the system's own requests (the Plug and Play and power
// manager's): their IRP is not a driver's allocation, so the fault
// injection point "IoAllocateIrp", which stands for a driver's allocation
// failing, does not apply to it. A remove or power request the manager
// cannot send would leave a device behind that the manager goes on to
// treat as gone.
NTSTATUS SendSystemIrpAndWait(PDEVICE_OBJECT target, UCHAR major, UCHAR minor,
                              const std::function<void(PIO_STACK_LOCATION)> &fill = {},
                              ULONG_PTR *information = nullptr, NTSTATUS initialStatus = STATUS_NOT_SUPPORTED);

} // namespace vorn
