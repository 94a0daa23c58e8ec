/* The serial port driver: its contexts, build constants and the routines
 * its files share.
 *
 * One source, two builds: the high-speed (modem) port build, and the
 * diagnostic port build when VORN_DIAG_PORT_BUILD is defined.
 *
 * Threads and locks. The device is created with synchronisation scope
 * device: the callbacks of its three queues, their stop and resume notices,
 * the cancel routines of their requests and the two read timers never run
 * at the same time as one another ("the scope" below). Outside it run the
 * bulk IN and OUT completion routines (dispatch level; two bulk IN
 * completions may run at once), the read-pipe reset work item (passive), and
 * the PnP, power and file callbacks (passive). What they share with the
 * scope is guarded by the spin locks named on each field. Lock order:
 * ReadPipeWaitLock, then ReadSyncSpinLock, then WaitMaskSyncSpinLock;
 * WriteSyncSpinLock and SyncSpinLock are never held with another driver
 * lock. ReadPipeWaitLock is taken at passive level only. */
#pragma once

#include "vorn_driver.h"
#include "vorn_locks.h"
#include "vorn_registry.h"
#include "vorn_trace.h"

/* ------------------------------------------------------------ build */

#ifdef VORN_DIAG_PORT_BUILD
#define DIAG_NAME_STEM u"VORNdiag"
#define DIAG_POOL_TAG VORN_POOL_TAG('D', 'I', 'A', 'G')
#define DIAG_READ_MEMORY_LIMIT_NUM 140
#define DIAG_ZLP_SPLIT_CONFIGURABLE 0
#else
#define DIAG_NAME_STEM u"VORNhspt"
#define DIAG_POOL_TAG VORN_POOL_TAG('H', 'S', 'P', 'T')
#define DIAG_READ_MEMORY_LIMIT_NUM 200
#define DIAG_ZLP_SPLIT_CONFIGURABLE 1
#endif

/* Receive-buffer size before rounding to the bulk IN packet size. */
#define DIAG_READ_SIZE_HIGH_SPEED 6656
#define DIAG_READ_SIZE_FULL_SPEED 1216

/* Receive hold bits of RxHoldReasons. */
#define DIAG_RX_HOLD_DTR 0x1
#define DIAG_RX_HOLD_XOFF 0x2
#define DIAG_RX_HOLD_RTS 0x4

/* Every serial event bit the port accepts in a wait mask. */
#define DIAG_VALID_WAIT_MASK 0x7FF

/* The modem status lines always read as on: CTS, DSR, RI and DCD. */
#define DIAG_MODEM_STATUS 0xF0

/* ------------------------------------------------------------ locks */

/* The lock roles of the context's lock fields (vorn_locks.h), defined in
 * driver.cpp. Take and release a lock of a context only through these: */
extern VORN_LOCK_ROLE ReadSyncSpinLockRole;
extern VORN_LOCK_ROLE WriteSyncSpinLockRole;
extern VORN_LOCK_ROLE SyncSpinLockRole;
extern VORN_LOCK_ROLE WaitMaskSyncSpinLockRole;
extern VORN_LOCK_ROLE ReadPipeWaitLockRole;
#define DIAG_LOCK(Context, Lock) VornSpinLockAcquire((Context)->Lock, Lock##Role)
#define DIAG_UNLOCK(Context, Lock) VornSpinLockRelease((Context)->Lock, Lock##Role)
#define DIAG_WAIT_LOCK(Context, Lock) VornWaitLockAcquire((Context)->Lock, Lock##Role)
#define DIAG_WAIT_UNLOCK(Context, Lock) VornWaitLockRelease((Context)->Lock, Lock##Role)

/* ------------------------------------------------------------ contexts */

/* The USB and receive-pump part of the device context. Routines that work
 * on it alone receive a pointer to it (the work-item context holds one). */
typedef struct _DIAG_USB_CONTEXT {
    WDFDEVICE Device;                        /* set once */
    WDFUSBDEVICE UsbDevice;                  /* set once (prepare hardware) */
    ULONG UsbDeviceTraits;                   /* set once; 0x4: attached at high speed */
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;  /* set once */
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptor;    /* set once */
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;     /* set once; points into ConfigDescriptor */
    WDFUSBINTERFACE UsbInterface;            /* set once */
    WDFUSBPIPE BulkReadPipe;                 /* set once */
    ULONG BulkReadMaxPacketSize;             /* set once */
    WDFUSBPIPE BulkWritePipe;                /* set once */
    ULONG BulkWriteMaxPacketSize;            /* set once */
    ULONG ReadSize;                          /* set at open, before the pump runs */
    ULONG ReadMemoryLimitNum VORN_GUARDED_BY(ReadSyncSpinLockRole);                /* ReadSyncSpinLock when grown */
    WDFCOLLECTION FreeReadMemoryCollection VORN_GUARDED_BY(ReadSyncSpinLockRole);  /* ReadSyncSpinLock: empty receive buffers */
    WDFCOLLECTION ReadMemoryCollection VORN_GUARDED_BY(ReadSyncSpinLockRole);      /* ReadSyncSpinLock: buffers with unread data, oldest first */
    BOOLEAN ReadPipeStopped VORN_GUARDED_BY(ReadSyncSpinLockRole);                 /* ReadSyncSpinLock */
    BOOLEAN ResetReadPipePending VORN_GUARDED_BY(ReadSyncSpinLockRole);            /* ReadSyncSpinLock */
    ULONG ErrorCount VORN_GUARDED_BY(ReadSyncSpinLockRole);                        /* ReadSyncSpinLock */
    WDFCOLLECTION UsbReadRequestCollection VORN_GUARDED_BY(ReadSyncSpinLockRole);  /* ReadSyncSpinLock: the pump's two requests */
    WDFCOLLECTION WriteRequestCollection VORN_GUARDED_BY(WriteSyncSpinLockRole);    /* WriteSyncSpinLock: requests being sent on BulkWritePipe */
    ULONG EnableDevidedPacketAsZLP;          /* set once (device creation) */
    ULONG EnableExtraIO;                     /* set once (device creation) */
    WDFREQUEST WaitNotifyRequest;            /* the scope */
    ULONG SystemPowerState VORN_GUARDED_BY(SyncSpinLockRole);                  /* SyncSpinLock: power callbacks write, vendor requests read */
    BOOLEAN PowerOffPending VORN_GUARDED_BY(SyncSpinLockRole);                 /* SyncSpinLock: power callbacks write, vendor requests read */
    ULONG DevicePowerStateDx VORN_GUARDED_BY(SyncSpinLockRole);                /* SyncSpinLock: power callbacks write, vendor requests read */
    WDFREQUEST VorndevNotifyRequest;         /* the scope */
    ULONG ZlpSplitConfigurable;              /* set once: the build's constant */
    /* Submission order of the pump's transfers. Two completions may run at
     * once and take ReadSyncSpinLock in either order; each transfer carries
     * its sequence number in its buffer's context, and a completion that
     * comes early parks its buffer until the earlier one has delivered, so
     * bytes reach reads in the order the device sent them. A transfer's
     * request goes back to UsbReadRequestCollection only with its buffer
     * delivered (a parked buffer keeps its request beside it), so no more
     * than two buffers are ever undelivered and one slot would do. */
    ULONG ReadSubmitSequence VORN_GUARDED_BY(ReadSyncSpinLockRole);                /* ReadSyncSpinLock: number of the next transfer sent */
    ULONG ReadDeliverSequence VORN_GUARDED_BY(ReadSyncSpinLockRole);               /* ReadSyncSpinLock: number of the next transfer to deliver */
    WDFMEMORY ParkedReadMemory[2] VORN_GUARDED_BY(ReadSyncSpinLockRole);           /* ReadSyncSpinLock: early completions' buffers */
    WDFREQUEST ParkedReadRequest[2] VORN_GUARDED_BY(ReadSyncSpinLockRole);         /* ReadSyncSpinLock: the requests of those buffers */
    /* One thread at a time numbers and sends the pump's transfers, so they
     * reach the pipe in the order of their numbers; a kick that finds
     * another at work leaves the sending to it (it looks for free requests
     * and buffers again, under the lock, before it stops). */
    BOOLEAN ReadKickActive VORN_GUARDED_BY(ReadSyncSpinLockRole);                  /* ReadSyncSpinLock */
    /* Why ReadPipeStopped is set: the device (gone, or MaxReadErrors in a
     * row), or the host (close, power-down, a failed open). */
    BOOLEAN ReadPipeStoppedByDevice VORN_GUARDED_BY(ReadSyncSpinLockRole); /* ReadSyncSpinLock */
} DIAG_USB_CONTEXT, *PDIAG_USB_CONTEXT;

/* All per-port state: the typed context of the framework device. The
 * settings fields are written only from control requests (in the scope) and
 * at prepare hardware, open and close, and read there without a lock; those
 * the data path reads outside the scope (Timeouts, HandFlow, Chars) are
 * written under the lock it reads them under. */
typedef struct _DIAG_DEVICE_CONTEXT {
    WDFDEVICE Device;                        /* set once */
    PDEVICE_OBJECT DeviceObject;             /* set once */
    UNICODE_STRING DeviceName;               /* set once; Buffer NULL when external naming failed */
    PDRIVER_OBJECT DriverObject;             /* set once */
    BOOLEAN CreatedSerialCommEntry;          /* set once */
    BOOLEAN SerialCountIncremented;          /* set once, last step of device creation */
    LONG DeviceIsOpened;                     /* interlocked: file callbacks write it, power callbacks read it */
    LONG DevicePowerState;                   /* interlocked (DiagSetPowerState/DiagPowerState): power callbacks write it, file callbacks read it */
    WDFQUEUE ReadIoQueue;                    /* set once */
    WDFTIMER ReadRequestTotalTimer;          /* set once */
    WDFTIMER ReadRequestIntervalTimer;       /* set once */
    WDFSPINLOCK ReadSyncSpinLock;            /* set once */
    WDFREQUEST CurrentReadRequest VORN_GUARDED_BY(ReadSyncSpinLockRole);           /* ReadSyncSpinLock */
    ULONG BufferSize;                        /* open and set-queue-size, without a lock */
    WDFQUEUE WriteIoQueue;                   /* set once; stopped while held by XOFF */
    WDFSPINLOCK WriteSyncSpinLock;           /* set once */
    SERIAL_TIMEOUTS Timeouts VORN_GUARDED_BY(SyncSpinLockRole);                /* control path; written under SyncSpinLock (the bulk OUT completion reads the write time-outs) */
    WDFWAITLOCK ReadPipeWaitLock;            /* set once */
    WDFSPINLOCK SyncSpinLock;                /* set once */
    WDFSPINLOCK WaitMaskSyncSpinLock;        /* set once */
    WDFREQUEST CurrentWaitOnMaskRequest VORN_GUARDED_BY(WaitMaskSyncSpinLockRole);     /* WaitMaskSyncSpinLock */
    ULONG WaitMask VORN_GUARDED_BY(WaitMaskSyncSpinLockRole);                          /* WaitMaskSyncSpinLock */
    ULONG HistoryMask VORN_GUARDED_BY(WaitMaskSyncSpinLockRole);                       /* WaitMaskSyncSpinLock */
    ULONG TxHoldReasons;                     /* control path: SERIAL_TX_WAITING_FOR_XON only */
    ULONG RxHoldReasons VORN_GUARDED_BY(ReadSyncSpinLockRole);                     /* ReadSyncSpinLock: DIAG_RX_HOLD_* */
    ULONG BaudRate;                          /* control path */
    SERIAL_LINE_CONTROL LineControl;         /* control path */
    ULONG ModemControl;                      /* control path: SERIAL_DTR_STATE | SERIAL_RTS_STATE */
    SERIAL_HANDFLOW HandFlow VORN_GUARDED_BY(ReadSyncSpinLockRole);                /* control path; written under ReadSyncSpinLock, which the pump reads it under */
    SERIAL_CHARS Chars VORN_GUARDED_BY(WaitMaskSyncSpinLockRole);                      /* control path; written under WaitMaskSyncSpinLock (the receive completion reads EventChar) */
    SERIALPERF_STATS PerfStats VORN_GUARDED_BY(SyncSpinLockRole);              /* SyncSpinLock */
    SERIAL_WMI_COMM_DATA WmiCommData;        /* control path */
    SERIAL_WMI_HW_DATA WmiHwData;            /* fixed at prepare hardware */
    SERIAL_WMI_PERF_DATA WmiPerfData VORN_GUARDED_BY(SyncSpinLockRole);        /* SyncSpinLock */
    DIAG_USB_CONTEXT Usb;                    /* per field */
    /* The characters DeviceName points to. The name is needed by the
     * device's cleanup callback, which runs after the framework has deleted
     * the device's children, so it lives in the context itself rather than
     * in a string object of the device. */
    WCHAR DeviceNameBuffer[128];             /* set once */
} DIAG_DEVICE_CONTEXT, *PDIAG_DEVICE_CONTEXT;

/* The framework does not serialise the file callbacks with the power
 * callbacks: the power state crosses between them interlocked. */
FORCEINLINE WDF_POWER_DEVICE_STATE DiagPowerState(PDIAG_DEVICE_CONTEXT Context)
{
    return static_cast<WDF_POWER_DEVICE_STATE>(ReadNoFence(&Context->DevicePowerState));
}
FORCEINLINE VOID DiagSetPowerState(PDIAG_DEVICE_CONTEXT Context, WDF_POWER_DEVICE_STATE State)
{
    (void)InterlockedExchange(&Context->DevicePowerState, static_cast<LONG>(State));
}
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DIAG_DEVICE_CONTEXT, DiagGetDeviceContext)

/* On every request the framework presents to the driver. Status and
 * Information are written by whoever finishes the request. */
typedef struct _REQUEST_CONTEXT {
    ULONG RequestType;                       /* WDF_REQUEST_TYPE as dispatched: 3, 4, 14 or 15 */
    ULONG IoControlCode;
    ULONG Length;                            /* bytes to transfer (1 for the immediate character) */
    PVOID Buffer;                            /* the system buffer while the driver holds the request */
    WDFMEMORY WriteMemory;                   /* a write's input memory while its last byte is still to go */
    ULONG Information;
    NTSTATUS Status;
    PFN_WDF_REQUEST_CANCEL CancelRoutine;    /* registered now; NULL when not cancelable */
    PFN_WDF_REQUEST_CANCEL SavedCancelRoutine; /* set aside while suspended */
    LONGLONG IntervalTime;                   /* relative due time in 100 ns, 0 for none */
    BOOLEAN SendZeroLengthPacket;
    BOOLEAN SendLastByte;
} REQUEST_CONTEXT, *PREQUEST_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, GetRequestContext)

/* On every receive buffer (ReadSize bytes of non-paged pool). Guarded by
 * ReadSyncSpinLock with the collections that hold the buffer. */
typedef struct _USB_MEMORY_CONTEXT {
    ULONG DataLength;                        /* received bytes not yet copied to a read */
    ULONG DataOffset;                        /* offset of the first of them */
    ULONG Sequence;                          /* the pump transfer that filled it (submission order) */
} USB_MEMORY_CONTEXT, *PUSB_MEMORY_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(USB_MEMORY_CONTEXT, GetUsbMemoryContext)

/* On the read-pipe reset work item. */
typedef struct _WORKITEM_CONTEXT {
    PDIAG_DEVICE_CONTEXT DeviceContext;
    PDIAG_USB_CONTEXT UsbContext;
    ULONG Parameter;
} WORKITEM_CONTEXT, *PWORKITEM_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WORKITEM_CONTEXT, GetWorkItemContext)

/* ------------------------------------------------------------ globals */

extern WDFSTRING DiagRegistryPath;

/* ------------------------------------------------------------ driver, device (driver.cpp, device.cpp) */

extern "C" __attribute__((visibility("default"))) DRIVER_INITIALIZE DriverEntry;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDriverContextCleanup;
EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDeviceContextCleanup;

/* ------------------------------------------------------------ held requests (request.cpp) */

VOID CompleteRequest(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);
/* STATUS_SUCCESS: the request is cancelable. STATUS_CANCELLED: it was
 * already cancelled and is not cancelable; the caller, who still owns it,
 * completes it with STATUS_CANCELLED once it has released its locks. */
NTSTATUS SetCancelRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL CancelRoutine);
NTSTATUS ClearCancelRoutine(WDFREQUEST Request);
EVT_WDF_IO_QUEUE_IO_STOP EvtIoDefaultStop;
EVT_WDF_IO_QUEUE_IO_RESUME EvtIoDefaultResume;

/* ------------------------------------------------------------ control requests (ioctl.cpp, internal.cpp) */

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;

/* ------------------------------------------------------------ vendor requests (vendor.cpp) */

/* A code outside the standard table on a port with EnableExtraIO: the
 * status (STATUS_PENDING: the request is held) and the Information. */
NTSTATUS VendorIoControl(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG IoControlCode, PULONG Information);
EVT_WDF_REQUEST_CANCEL EvtVornserWaitNotifyCancel;
EVT_WDF_REQUEST_CANCEL EvtVornusbVorndevNotifyCancel;
BOOLEAN StopVornserWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN StopVornusbVorndevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN ResumeVornserWaitNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
BOOLEAN ResumeVornusbVorndevNotify(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);

/* ------------------------------------------------------------ naming (naming.cpp) */

/* PortName of the hardware key into Name (Size bytes in, the name's length
 * in bytes out, NUL-terminated). */
NTSTATUS SerialReadSymName(WDFDEVICE Device, PWCHAR Name, PUSHORT Size);
NTSTATUS SerialDoExternalNaming(PDIAG_DEVICE_CONTEXT Context);
VOID SerialUndoExternalNaming(PDIAG_DEVICE_CONTEXT Context);

/* ------------------------------------------------------------ WMI (wmi.cpp) */

NTSTATUS SerialWmiRegistration(WDFDEVICE Device);
EVT_WDF_WMI_INSTANCE_QUERY_INSTANCE QueryWmiPortName;
EVT_WDF_WMI_INSTANCE_QUERY_INSTANCE QueryWmiCommData;
EVT_WDF_WMI_INSTANCE_QUERY_INSTANCE QueryWmiHwData;
EVT_WDF_WMI_INSTANCE_QUERY_INSTANCE QueryWmiPerfData;
EVT_WDF_WMI_INSTANCE_QUERY_INSTANCE QueryWmiProperties;

/* ------------------------------------------------------------ preprocessing (flush.cpp) */

EVT_WDFDEVICE_WDM_IRP_PREPROCESS EvtMjFlushBuffer;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS EvtSerialQueryInformationFile;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS EvtSerialSetInformationFile;
IO_COMPLETION_ROUTINE MjFlushBufferCompletion;

/* ------------------------------------------------------------ settings (serialemu.cpp) */

NTSTATUS SerialEmuInit(PDIAG_DEVICE_CONTEXT Context);
NTSTATUS SerialEmuSetLineControl(PDIAG_DEVICE_CONTEXT Context, PSERIAL_LINE_CONTROL LineControl);
NTSTATUS SerialEmuSetChars(PDIAG_DEVICE_CONTEXT Context, PSERIAL_CHARS Chars);
NTSTATUS SerialEmuSetBaudRate(PDIAG_DEVICE_CONTEXT Context, ULONG BaudRate);
NTSTATUS SerialEmuSetTimeouts(PDIAG_DEVICE_CONTEXT Context, PSERIAL_TIMEOUTS Timeouts);
NTSTATUS SerialEmuSetHandFlow(PDIAG_DEVICE_CONTEXT Context, PSERIAL_HANDFLOW HandFlow);
/* Store checked settings under the locks the data path reads them under:
 * Timeouts under SyncSpinLock; HandFlow under ReadSyncSpinLock, releasing
 * the receive holds whose handshake it no longer configures. */
VOID SerialEmuStoreTimeouts(PDIAG_DEVICE_CONTEXT Context, const SERIAL_TIMEOUTS *Timeouts);
VOID SerialEmuStoreHandFlow(PDIAG_DEVICE_CONTEXT Context, const SERIAL_HANDFLOW *HandFlow);
/* Copies of the settings the data path shares, taken under their locks. */
SERIAL_HANDFLOW SerialEmuGetHandFlow(PDIAG_DEVICE_CONTEXT Context);
SERIAL_TIMEOUTS SerialEmuGetTimeouts(PDIAG_DEVICE_CONTEXT Context);
SERIAL_CHARS SerialEmuGetChars(PDIAG_DEVICE_CONTEXT Context);
NTSTATUS SerialEmuSetDtr(PDIAG_DEVICE_CONTEXT Context, BOOLEAN On);
NTSTATUS SerialEmuSetRts(PDIAG_DEVICE_CONTEXT Context, BOOLEAN On);
/* IOCTL_SERIAL_SET_MODEM_CONTROL: DTR and RTS; STATUS_INVALID_PARAMETER when
 * it would change a line a handshake drives. */
NTSTATUS SerialEmuSetModemControl(PDIAG_DEVICE_CONTEXT Context, ULONG ModemControl);
NTSTATUS SerialEmuSetXoff(PDIAG_DEVICE_CONTEXT Context);
NTSTATUS SerialEmuSetXon(PDIAG_DEVICE_CONTEXT Context);
NTSTATUS SerialEmuSetQueueSize(PDIAG_DEVICE_CONTEXT Context, PSERIAL_QUEUE_SIZE QueueSize);
NTSTATUS SerialGetProperties(PDIAG_DEVICE_CONTEXT Context, PSERIAL_COMMPROP Properties);
NTSTATUS SerialGetCommStatus(PDIAG_DEVICE_CONTEXT Context, PSERIAL_STATUS Status);
NTSTATUS SerialClearStats(PDIAG_DEVICE_CONTEXT Context);
/* Takes every object out of a collection (no lock: the caller's own) and
 * deletes it. */
VOID DiagDeleteCollectionItems(WDFCOLLECTION Collection);
/* One receive buffer of ReadSize bytes with its context, parent the device. */
NTSTATUS SerialCreateReadMemory(PDIAG_DEVICE_CONTEXT Context, WDFMEMORY *Memory);

/* ------------------------------------------------------------ wait-on-mask (waitmask.cpp) */

NTSTATUS SetMask(PDIAG_DEVICE_CONTEXT Context, PULONG NewMask);
VOID StartWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
/* Reports events from the data path (any thread, dispatch level at most;
 * may be called with ReadSyncSpinLock held). */
VOID CompleteWaitOnMask(PDIAG_DEVICE_CONTEXT Context, ULONG Events);
VOID CancelWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
EVT_WDF_REQUEST_CANCEL EvtWaitOnMaskCancel;
BOOLEAN StopWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN ResumeWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
VOID StopOrResumeWaitOnMask(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop);

/* ------------------------------------------------------------ open and close (open.cpp) */

VOID MarkOpen(PDIAG_DEVICE_CONTEXT Context);
VOID MarkClose(PDIAG_DEVICE_CONTEXT Context);
BOOLEAN IsDeviceOpened(PDIAG_DEVICE_CONTEXT Context);
EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
EVT_WDF_FILE_CLOSE EvtFileClose;
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtPrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
EVT_WDF_DEVICE_SURPRISE_REMOVAL DiagEvtDeviceSurpriseRemoval;

/* ------------------------------------------------------------ USB discovery (usb.cpp) */

NTSTATUS DiagUsbInit(WDFDEVICE Device);
NTSTATUS DiagUsbGetInterfaces(WDFDEVICE Device);

/* ------------------------------------------------------------ receive pump (pump.cpp) */

NTSTATUS StartUsbRead(PDIAG_DEVICE_CONTEXT Context);
NTSTATUS StopUsbRead(PDIAG_DEVICE_CONTEXT Context);
NTSTATUS KickUsbRead(PDIAG_DEVICE_CONTEXT Context, PULONG Events);
EVT_WDF_REQUEST_COMPLETION_ROUTINE UsbTargetPipeReadCompletionRoutine;
EVT_WDF_WORKITEM DiagEvtWorkItemResetUsbReadPipe;
NTSTATUS CreateAndEnqueueWorkItem(PDIAG_DEVICE_CONTEXT Context, PDIAG_USB_CONTEXT UsbContext,
                                  PFN_WDF_WORKITEM Callback, ULONG Parameter);
/* Discards unread data: every buffer of ReadMemoryCollection goes back to
 * FreeReadMemoryCollection, oldest first (takes ReadSyncSpinLock). */
VOID FlushReadMemoryCollection(PDIAG_DEVICE_CONTEXT Context);

/* Milliseconds (a 64-bit count) as a relative due time in 100 ns units. A
 * count too large for the record saturates at the longest relative time
 * instead of wrapping into a short or absolute one. */
LONGLONG DiagRelativeTime(ULONGLONG Milliseconds);

/* ------------------------------------------------------------ purge (purge.cpp) */

NTSTATUS Purge(PDIAG_DEVICE_CONTEXT Context, PULONG Mask);
NTSTATUS PurgeTxAbort(PDIAG_DEVICE_CONTEXT Context);
NTSTATUS PurgeRxAbort(PDIAG_DEVICE_CONTEXT Context);

/* ------------------------------------------------------------ reads (read.cpp) */

/* How a read of Length bytes ends under the serial time-outs (a pure
 * function of the two). Due times are relative: negative, 100 ns units. */
typedef struct _DIAG_READ_TIMING {
    BOOLEAN ReturnWhatIsPresent;   /* complete at once with what is buffered */
    BOOLEAN ReturnOnFirstBytes;    /* complete as soon as any bytes arrive */
    BOOLEAN CrunchDownToOne;       /* ... by waiting for one byte only */
    BOOLEAN UseTotalTimer;         /* TotalTime applies (it may be 0: at once) */
    LONGLONG TotalTime;            /* the total time-out */
    LONGLONG IntervalTime;         /* the time-out between two bytes; 0: none */
} DIAG_READ_TIMING;
DIAG_READ_TIMING DiagReadTiming(const SERIAL_TIMEOUTS *Timeouts, ULONG Length);
NTSTATUS StartIoRead(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
VOID CancelIoRead(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, NTSTATUS Status);
EVT_WDF_REQUEST_CANCEL EvtIoReadCancel;
EVT_WDF_TIMER EvtReadRequestTotalTimerFunc;
EVT_WDF_TIMER EvtReadRequestIntervalTimerFunc;
NTSTATUS PurgeIoReadRequest(PDIAG_DEVICE_CONTEXT Context);
VOID StopOrResumeIoRead(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop);
BOOLEAN SetTimer(WDFTIMER Timer, LONGLONG DueTime);
BOOLEAN CancelTimer(WDFTIMER Timer);
VOID DrainTimers(PDIAG_DEVICE_CONTEXT Context);
/* Copies what fits of one receive buffer into the held read (ReadSyncSpinLock
 * held); TRUE when that filled the read. */
BOOLEAN DiagFillHeldRead(PDIAG_DEVICE_CONTEXT Context, WDFMEMORY Memory, PUSB_MEMORY_CONTEXT MemoryContext)
    VORN_REQUIRES(ReadSyncSpinLockRole);

/* ------------------------------------------------------------ writes (diagwrite.cpp) */

VOID StartIoWrite(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
EVT_WDF_REQUEST_COMPLETION_ROUTINE EvtRequestWriteCompletionRoutine;
BOOLEAN StopOrResumeIoWrite(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, BOOLEAN Stop);
BOOLEAN CancelIoWrite(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
NTSTATUS PurgeIoWriteRequest(PDIAG_DEVICE_CONTEXT Context);
WDFREQUEST FindRequestImmediateChar(PDIAG_DEVICE_CONTEXT Context);
VOID StartImmediateChar(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
BOOLEAN StopImmediateChar(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request, ULONG ActionFlags);
BOOLEAN ResumeImmediateChar(PDIAG_DEVICE_CONTEXT Context, WDFREQUEST Request);
BOOLEAN IsIoQueueIdle(WDFQUEUE Queue);

/* ------------------------------------------------------------ queue callbacks of reads and writes */

EVT_WDF_IO_QUEUE_IO_READ EvtIoRead;
EVT_WDF_IO_QUEUE_IO_STOP EvtIoReadStop;
EVT_WDF_IO_QUEUE_IO_RESUME EvtIoReadResume;
EVT_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
EVT_WDF_IO_QUEUE_IO_STOP EvtIoWriteStop;
EVT_WDF_IO_QUEUE_IO_RESUME EvtIoWriteResume;
