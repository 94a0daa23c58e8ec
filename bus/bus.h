/* The composite bus driver: its contexts and the routines its files share.
 *
 * The parent device is the function driver of the phone's whole USB device;
 * it selects the configuration, cuts it into CDC functions and creates one
 * child device per function. Children forward their requests to the
 * parent's default queue, which passes them down to the phone's USB stack
 * with send-and-forget.
 *
 * Threads and locks. Neither queue takes a lock: the parent's default queue
 * and the children's queues dispatch in parallel with synchronisation scope
 * none, and what they read (the parent's configuration, a child's
 * description) does not change while they run. ParentDevicesLock (a wait
 * lock, passive level) guards the driver's list of parents and every
 * parent's EnumPending flag, and serialises child enumeration across
 * parents. */
#pragma once

#include "vorn_driver.h"
#include "vorn_locks.h"
#include "vorn_registry.h"
#include "vorn_trace.h"

#include <usbbusif.h>
#include <usbioctl.h>
#include <wdmguid.h>

#define BUS_POOL_TAG VORN_POOL_TAG('B', 'U', 'S', ' ')

/* Identifier strings are built in buffers of this many characters. */
#define BUS_ID_CHARS 256

/* ------------------------------------------------------------ contexts */

/* The lock role of ParentDevicesLock (common/vorn_locks.h), defined in
 * driver.cpp; the lock is taken and released only through these. */
extern VORN_LOCK_ROLE ParentDevicesLockRole;
#define BUS_WAIT_LOCK(DriverContext) VornWaitLockAcquire((DriverContext)->ParentDevicesLock, ParentDevicesLockRole)
#define BUS_WAIT_UNLOCK(DriverContext) VornWaitLockRelease((DriverContext)->ParentDevicesLock, ParentDevicesLockRole)

typedef struct _DRIVER_CONTEXT {
    WDFCOLLECTION ParentDevices VORN_GUARDED_BY(ParentDevicesLockRole); /* parents from first start to clean-up */
    WDFWAITLOCK ParentDevicesLock;
} DRIVER_CONTEXT, *PDRIVER_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DRIVER_CONTEXT, GetDriverContext)

typedef struct _PARENT_FDO_CONTEXT {
    WDFDEVICE Device;                             /* set once */
    PDEVICE_OBJECT DeviceObject;                  /* set once */
    PDRIVER_OBJECT DriverObject;                  /* set once */
    ULONG InstanceNumber;                         /* set once */
    BOOLEAN EnumPending VORN_GUARDED_BY(ParentDevicesLockRole);
    DEVICE_CAPABILITIES Capabilities;             /* prepare hardware */
    USB_BUS_INTERFACE_USBDI_V1 UsbdiInterface;    /* prepare hardware */
    PVOID UsbdiInterfaceSpecificData;             /* stays NULL */
    WDFUSBDEVICE UsbDevice;                       /* first start */
    ULONG UsbDeviceTraits;                        /* prepare hardware */
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;       /* prepare hardware; bNumConfigurations 1 */
    USHORT LangId;                                /* prepare hardware */
    UNICODE_STRING ProductString;                 /* prepare hardware; characters in ProductStringMemory */
    UNICODE_STRING SerialNumberString;            /* prepare hardware; characters in SerialNumberStringMemory */
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor; /* prepare hardware; in ConfigDescriptorMemory */
    USHORT ConfigDescriptorLength;                /* prepare hardware */
    UCHAR NumberOfInterfaces;                     /* prepare hardware */
    USBD_CONFIGURATION_HANDLE ConfigurationHandle; /* prepare hardware */
    WDFCOLLECTION ChildDescriptions VORN_GUARDED_BY(ParentDevicesLockRole); /* enumeration */
    ULONG DevicePowerState;                       /* power callbacks: the last D0 entry or exit */
    WDFQUEUE DefaultQueue;                        /* set once */
    /* Child devices created and not yet cleaned up (interlocked; reaching 0
     * is checked under ParentDevicesLock). A restart while children of the
     * previous start are still being removed (an application holds a port
     * open) enumerates only once the last of them is gone: their device
     * names would collide with the new children's. */
    LONG LiveChildren;
    BOOLEAN EnumAfterChildren VORN_GUARDED_BY(ParentDevicesLockRole);
    /* The collection whose descriptions were last reported: the children
     * point into its memory (the records, the function descriptors and
     * interface strings are children of their collection). It goes at the
     * next report, when no child of this parent is left. */
    WDFCOLLECTION ReportedDescriptions VORN_GUARDED_BY(ParentDevicesLockRole);
    /* The memory behind ProductString, SerialNumberString and
     * ConfigDescriptor; a restart replaces and deletes it (no child reads
     * it after its creation). */
    WDFMEMORY ProductStringMemory;                /* prepare hardware */
    WDFMEMORY SerialNumberStringMemory;           /* prepare hardware */
    WDFMEMORY ConfigDescriptorMemory;             /* prepare hardware */
} PARENT_FDO_CONTEXT, *PPARENT_FDO_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PARENT_FDO_CONTEXT, GetParentFdoContext)

/* One function: its identification and its own descriptors, which live in
 * memory objects of the parent device and outlive every child. */
typedef struct _CHILD_ID_DESCRIPTION {
    WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER Header;
    BOOLEAN Disabled;
    UCHAR InterfaceClass;
    UCHAR InterfaceSubClass;
    UCHAR InterfaceProtocol;
    UCHAR InterfaceNumber;
    UNICODE_STRING InterfaceString;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;
    USHORT ConfigDescriptorLength;
} CHILD_ID_DESCRIPTION, *PCHILD_ID_DESCRIPTION;

typedef struct _CHILD_PDO_CONTEXT {
    WDFDEVICE Device;
    PDEVICE_OBJECT DeviceObject;
    ULONG DevicePowerState;  /* power callbacks: the last D0 entry or exit */
    WDFDEVICE ParentDevice;
    WDFQUEUE ParentQueue;
    BOOLEAN Counted;         /* set once: counted in the parent's LiveChildren */
} CHILD_PDO_CONTEXT, *PCHILD_PDO_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CHILD_PDO_CONTEXT, GetChildPdoContext)

/* ------------------------------------------------------------ driver.cpp, device.cpp */

extern "C" __attribute__((visibility("default"))) DRIVER_INITIALIZE DriverEntry;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDriverContextCleanup;
EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDeviceContextCleanup;
EVT_WDF_DEVICE_D0_ENTRY ParentFdoEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT ParentFdoEvtDeviceD0Exit;
EVT_WDF_DEVICE_SURPRISE_REMOVAL ParentFdoEvtDeviceSurpriseRemoval;
EVT_WDF_DEVICE_QUERY_REMOVE ParentFdoEvtDeviceQueryRemove;
EVT_WDF_DEVICE_QUERY_STOP ParentFdoEvtDeviceQueryStop;
EVT_WDF_DEVICE_RELATIONS_QUERY ParentFdoEvtDeviceRelationsQuery;
PCSTR BusPowerStateText(WDF_POWER_DEVICE_STATE State);

/* ------------------------------------------------------------ usb.cpp */

EVT_WDF_DEVICE_PREPARE_HARDWARE EvtPrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtReleaseHardware;
NTSTATUS BusUsbInit(WDFDEVICE Device);
/* A string of the phone in the parent's language, in a new memory object
 * (parent Parent); String describes it without a terminating NUL. Nothing
 * is written on failure. */
NTSTATUS BusAllocAndQueryString(PPARENT_FDO_CONTEXT Context, WDFOBJECT Parent, UCHAR Index, PUNICODE_STRING String,
                                WDFMEMORY *Memory);
NTSTATUS BusUsbSetConfiguration(WDFDEVICE Device);
/* The USB bus interface holds a reference on the bus below: given back when
 * the parent stops, when a start fails and before a restart asks again. */
VOID BusReleaseBusInterface(PPARENT_FDO_CONTEXT Context);

/* ------------------------------------------------------------ enum.cpp */

/* Enumeration in two steps: the descriptions are built while the parent
 * starts (every failure there fails the start) and reported to the child
 * list then, or later, once no child of an earlier start is left. */
NTSTATUS BusEnumerateChildren(WDFDEVICE Device) VORN_REQUIRES(ParentDevicesLockRole);
NTSTATUS BusPrepareChildDescriptions(WDFDEVICE Device) VORN_REQUIRES(ParentDevicesLockRole);
NTSTATUS BusReportChildren(WDFDEVICE Device) VORN_REQUIRES(ParentDevicesLockRole);
NTSTATUS BusGenerateIdentificationDescriptions(WDFDEVICE Device, WDFCOLLECTION Collection);
BOOLEAN BusGenerateIdDescriptionFromCdcInterface(WDFDEVICE Device, PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor,
                                                 WDFCOLLECTION Collection);
BOOLEAN BusFindNextInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigStart, USHORT TotalLength, PUCHAR *Current,
                                       PUSHORT BlockLength);
BOOLEAN BusFindInterfaceDescriptorByNumber(PUSB_CONFIGURATION_DESCRIPTOR ConfigStart, USHORT TotalLength,
                                           UCHAR InterfaceNumber, PUSB_INTERFACE_DESCRIPTOR *Descriptor,
                                           PUSHORT BlockLength);
VOID BusRemoveChildren(WDFDEVICE Device);

/* ------------------------------------------------------------ child.cpp */

VOID BusInitChildList(PWDFDEVICE_INIT DeviceInit);
EVT_WDF_CHILD_LIST_CREATE_DEVICE BusEvtChildListCreateDevice;
EVT_WDF_CHILD_LIST_DEVICE_REENUMERATED BusEvtChildListDeviceReenumerated;
EVT_WDF_DEVICE_D0_ENTRY ChildPdoEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT ChildPdoEvtDeviceD0Exit;
EVT_WDF_DEVICE_SURPRISE_REMOVAL ChildPdoEvtDeviceSurpriseRemoval;
EVT_WDF_DEVICE_QUERY_REMOVE ChildPdoEvtDeviceQueryRemove;
EVT_WDF_DEVICE_QUERY_STOP ChildPdoEvtDeviceQueryStop;
EVT_WDF_OBJECT_CONTEXT_CLEANUP ChildPdoEvtDeviceContextCleanup;

/* ------------------------------------------------------------ childio.cpp, parentio.cpp */

EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL ChildPdoEvtIoInternalDeviceControl;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ChildPdoEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_DEFAULT ChildPdoEvtIoDefault;
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL ParentFdoEvtIoInternalDeviceControl;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ParentFdoEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_DEFAULT ParentFdoEvtIoDefault;
NTSTATUS ParentFdoForwardRequestThenCompleteIfError(WDFDEVICE Device, WDFREQUEST Request);

/* ------------------------------------------------------------ requests.cpp */

typedef enum _BUS_REQUEST_ACTION {
    BusRequestForward, /* passed on toward the phone */
    BusRequestRefuse,  /* completed with Status */
    BusRequestAnswer,  /* answered by the device that holds the answer, else passed on */
} BUS_REQUEST_ACTION;

typedef struct _BUS_REQUEST_POLICY {
    ULONG IoControlCode;
    BUS_REQUEST_ACTION Action;
    NTSTATUS Status;       /* BusRequestRefuse: a child's status */
    NTSTATUS ParentStatus; /* BusRequestRefuse: the parent's */
} BUS_REQUEST_POLICY;

/* The policy for a control code of an internal (Internal) or ordinary
 * device control request, the same for a child and for the parent; an
 * unknown code is passed on, traced "Unknown IoControlCode" at the
 * caller's level and its four fields at level 2. */
const BUS_REQUEST_POLICY *BusRequestPolicy(BOOLEAN Internal, ULONG IoControlCode, ULONG UnknownTraceLevel);
