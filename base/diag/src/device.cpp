/* Device creation: one serial port on each phone function Plug and Play
 * gives the driver. Every step that fails traces and returns its status at
 * once; before WdfDeviceCreate the framework discards the initialisation
 * record, after it the framework deletes the half-built device, and the
 * cleanup callback undoes only what the context records. */
#include "diag.h"

namespace {

/* The diagnostic port build's own device interface class. */
#ifdef VORN_DIAG_PORT_BUILD
const GUID DiagInterfaceGuid = {0x753CCA03, 0x4E48, 0x4BC3, {0xA8, 0xFD, 0xBF, 0x70, 0xE0, 0x43, 0x31, 0xB5}};
#endif

// Builds the device's three queues and routes reads and writes to two of them. Queues must exist
// before the dispatch calls name them. Each queue is a child of the device, so one that fails part
// way leaves the earlier queues for the framework to delete with the device.
NTSTATUS CreateQueues(PDIAG_DEVICE_CONTEXT Context)
{
    WDF_IO_QUEUE_CONFIG config;
    // The default queue gets every request not routed elsewhere, here the control requests.
    // Parallel dispatch lets a new control request arrive while earlier ones are still held. Its
    // handle is not kept; the framework owns it as the device's child.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    config.EvtIoInternalDeviceControl = EvtIoInternalDeviceControl;
    config.EvtIoStop = EvtIoDefaultStop;
    config.EvtIoResume = EvtIoDefaultResume;
    WDFQUEUE queue = NULL;
    NTSTATUS status = WdfIoQueueCreate(Context->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfIoQueueCreate(DeviceControl2IoQueue) failed %X\n",
                  VORN_TRACE_PREFIX, status);
        return status;
    }

    // Sequential dispatch gives the driver one read at a time. The next read comes only after the
    // current one is completed or requeued. The write queue at 43 works the same way for writes.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoRead = EvtIoRead;
    config.EvtIoStop = EvtIoReadStop;
    config.EvtIoResume = EvtIoReadResume;
    status = WdfIoQueueCreate(Context->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &Context->ReadIoQueue);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfIoQueueCreate(ReadIoQueue) failed %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }

    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
    config.EvtIoWrite = EvtIoWrite;
    config.EvtIoStop = EvtIoWriteStop;
    config.EvtIoResume = EvtIoWriteResume;
    status = WdfIoQueueCreate(Context->Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &Context->WriteIoQueue);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfIoQueueCreate(WriteIoQueue) failed %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }

    // Without these two calls, reads and writes would fall to the default queue, which sets no
    // read or write callback.
    status = WdfDeviceConfigureRequestDispatching(Context->Device, Context->ReadIoQueue, WdfRequestTypeRead);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfDeviceConfigureRequestDispatching(WdfRequestTypeRead) failed %X\n",
                  VORN_TRACE_PREFIX, status);
        return status;
    }
    status = WdfDeviceConfigureRequestDispatching(Context->Device, Context->WriteIoQueue, WdfRequestTypeWrite);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP,
                  "%sWdfDeviceConfigureRequestDispatching(WdfRequestTypeWrite) failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    return STATUS_SUCCESS;
}

// The lock's parent is the device, so it is freed with the device on both success and a failed
// add. The Name argument appears only in the failure trace.
NTSTATUS CreateSpinLock(PDIAG_DEVICE_CONTEXT Context, WDFSPINLOCK *Lock, PCSTR Name)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    NTSTATUS status = WdfSpinLockCreate(&attributes, Lock);
    if (!NT_SUCCESS(status))
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sCreating %s failed %X\n", VORN_TRACE_PREFIX, Name, status);
    return status;
}

// The four spin locks come first, then the wait lock, which is for passive level only. Creation
// stops at the first failure. Locks made before it stay parented to the device.
NTSTATUS CreateLocks(PDIAG_DEVICE_CONTEXT Context)
{
    NTSTATUS status = CreateSpinLock(Context, &Context->SyncSpinLock, "SyncSpinLock");
    if (!NT_SUCCESS(status)) return status;
    status = CreateSpinLock(Context, &Context->ReadSyncSpinLock, "ReadSyncSpinLock");
    if (!NT_SUCCESS(status)) return status;
    status = CreateSpinLock(Context, &Context->WriteSyncSpinLock, "WriteSyncSpinLock");
    if (!NT_SUCCESS(status)) return status;
    status = CreateSpinLock(Context, &Context->WaitMaskSyncSpinLock, "WaitMaskSyncSpinLock");
    if (!NT_SUCCESS(status)) return status;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    status = WdfWaitLockCreate(&attributes, &Context->ReadPipeWaitLock);
    if (!NT_SUCCESS(status))
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sCreating WdfWaitLockCreate failed %X\n", VORN_TRACE_PREFIX, status);
    return status;
}

// With AutomaticSerialization, the timer callback runs inside the device's synchronisation scope.
// That scope belongs to the parent, so the parent must be the device. This keeps both read timers
// from running alongside the queue callbacks and cancel routines.
NTSTATUS CreateReadTimer(PDIAG_DEVICE_CONTEXT Context, PFN_WDF_TIMER Function, WDFTIMER *Timer)
{
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, Function);
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    return WdfTimerCreate(&config, &attributes, Timer);
}

/* Device add, step 1: the device's name, security, type and callbacks,
 * set on its initialisation record. */
NTSTATUS InitDevice(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    // The instance number becomes the name suffix. For example, instance 2 in the diagnostic build
    // gives "\Device\VORNdiag2".
    ULONG instanceNumber = 0;
    NTSTATUS status = GetInstanceNumber(DeviceInit, Driver, &instanceNumber);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sFailed to make Name\n", VORN_TRACE_PREFIX);
        return status;
    }

    // The buffer holds 128 characters. A name that does not fit makes RtlUnicodeStringPrintf
    // return a status that fails NT_SUCCESS, so device add fails rather than keeping a truncated
    // name.
    DECLARE_UNICODE_STRING_SIZE(deviceName, 128);
    status = RtlUnicodeStringPrintf(&deviceName, u"%ws%ws%d", u"\\Device\\", DIAG_NAME_STEM, instanceNumber);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sFailed to make Name\n", VORN_TRACE_PREFIX);
        return status;
    }
    status = WdfDeviceInitAssignName(DeviceInit, &deviceName);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfDeviceInitAssignName failed\n", VORN_TRACE_PREFIX);
        return status;
    }
    // Full access for the system; read and write for administrators and
    // for everyone: serial applications need no administrator rights.
    DECLARE_CONST_UNICODE_STRING(sddl, u"D:P(A;;GA;;;SY)(A;;GRGW;;;BA)(A;;GRGW;;;WD)");
    status = WdfDeviceInitAssignSDDLString(DeviceInit, &sddl);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfDeviceInitAssignSDDLString failed\n", VORN_TRACE_PREFIX);
        return status;
    }
    // An exclusive device allows one open handle at a time; a second open fails while the first is
    // held.
    WdfDeviceInitSetExclusive(DeviceInit, TRUE);
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_SERIAL_PORT);

    // Every request presented to the driver gets a REQUEST_CONTEXT, which the other files read
    // through GetRequestContext.
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, REQUEST_CONTEXT);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);

    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = EvtDeviceD0Entry;
    pnpPower.EvtDeviceD0Exit = EvtDeviceD0Exit;
    pnpPower.EvtDevicePrepareHardware = EvtPrepareHardware;
    pnpPower.EvtDeviceReleaseHardware = EvtReleaseHardware;
    pnpPower.EvtDeviceSurpriseRemoval = DiagEvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPower);

    // File callbacks run at passive level outside the device's scope.
    WDF_FILEOBJECT_CONFIG fileConfig;
    // There is no file cleanup callback, only create and close. The framework tracks its file
    // objects without using their FsContext fields. Because the scope is none, create and close
    // can run alongside power callbacks, which is why DeviceIsOpened is interlocked.
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, EvtDeviceFileCreate, EvtFileClose, WDF_NO_EVENT_CALLBACK);
    fileConfig.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
    fileAttributes.ExecutionLevel = WdfExecutionLevelPassive;
    fileAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);

    struct Preprocess {
        UCHAR major;
        PFN_WDFDEVICE_WDM_IRP_PREPROCESS callback;
        PCSTR failure;
    };
    // Flush, query-information and set-information IRPs reach these WDM callbacks before the
    // framework handles them. The NULL minor list with count 0 covers every minor function.
    const Preprocess preprocess[] = {
        {IRP_MJ_FLUSH_BUFFERS, EvtMjFlushBuffer,
         "%sWdfDeviceInitAssignWdmIrpPreprocessCallback(IRP_MJ_FLUSH_BUFFERS) failed %X\n"},
        {IRP_MJ_QUERY_INFORMATION, EvtSerialQueryInformationFile,
         "%sWdfDeviceInitAssignWdmIrpPreprocessCallback(IRP_MJ_QUERY_INFORMATION) failed %X\n"},
        {IRP_MJ_SET_INFORMATION, EvtSerialSetInformationFile,
         "%sWdfDeviceInitAssignWdmIrpPreprocessCallback(IRP_MJ_SET_INFORMATION) failed %X\n"},
    };
    // Registration stops at the first failure. Its status is returned, and the framework discards
    // the initialisation record.
    for (const Preprocess &p : preprocess) {
        status = WdfDeviceInitAssignWdmIrpPreprocessCallback(DeviceInit, p.callback, p.major, NULL, 0);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, p.failure, VORN_TRACE_PREFIX, status);
            return status;
        }
    }

    return STATUS_SUCCESS;
}

/* Device add, step 3: the queues, locks and read timers of the device. */
NTSTATUS CreateDeviceObjects(PDIAG_DEVICE_CONTEXT Context)
{
    // Queues come first, then locks, then timers; each step stops the add on failure. Everything
    // here is parented to the device, so nothing needs undoing by hand.
    NTSTATUS status = CreateQueues(Context);
    if (!NT_SUCCESS(status)) return status;
    status = CreateLocks(Context);
    if (!NT_SUCCESS(status)) return status;

    status = CreateReadTimer(Context, EvtReadRequestTotalTimerFunc, &Context->ReadRequestTotalTimer);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfTimerCreate(ReadRequestTotalTimer) failed %X\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    status = CreateReadTimer(Context, EvtReadRequestIntervalTimerFunc, &Context->ReadRequestIntervalTimer);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfTimerCreate(ReadRequestIntervalTimer) failed %X\n",
                  VORN_TRACE_PREFIX, status);
        return status;
    }

    return STATUS_SUCCESS;
}

/* Device add, step 4: the port made known (WMI, its names, the diagnostic
 * port's interface), its registry switches read, and the system's serial
 * port count raised last, so cleanup gives back only what was taken. */
NTSTATUS PublishDevice(PDIAG_DEVICE_CONTEXT Context)
{
    WDFDEVICE device = Context->Device;
    // This runs only after all objects exist, so anything a callback reaches is already in place
    // once the port is visible.
    NTSTATUS status = SerialWmiRegistration(device);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sSerialWmiRegistration failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    status = SerialDoExternalNaming(Context);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sExternal Naming Failed - Status %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }

#ifdef VORN_DIAG_PORT_BUILD
    status = WdfDeviceCreateDeviceInterface(device, &DiagInterfaceGuid, NULL);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfDeviceCreateDeviceInterface() Failed - Status %X\n",
                  VORN_TRACE_PREFIX, status);
        return status;
    }
#endif

    (void)GetRegistrySoftwareKeyValue(device, u"EnableExtraIO", &Context->Usb.EnableExtraIO);
    // The split-packet switch is forced to 0 and read from the registry only where the build
    // allows it, which is the modem build.
    Context->Usb.EnableDevidedPacketAsZLP = 0;
    if (Context->Usb.ZlpSplitConfigurable == 1)
        (void)GetRegistrySoftwareKeyValue(device, u"EnableDevidedPacketAsZLP", &Context->Usb.EnableDevidedPacketAsZLP);

    // The system's serial count is raised last. The flag records that it was raised, so the
    // cleanup callback lowers the count only for a device that got this far.
    IoGetConfigurationInformation()->SerialCount++;
    Context->SerialCountIncremented = TRUE;

    // When this line is reached, status is the success of the last step checked.
    return status;
}

} // namespace

// Runs the four add steps in order, stopping at the first failure. A failure after WdfDeviceCreate
// leaves the device to the framework, whose deletion runs EvtDeviceContextCleanup.
NTSTATUS EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    NTSTATUS status = InitDevice(Driver, DeviceInit);
    if (!NT_SUCCESS(status)) return status;

    // Step 2: the device and its context.
    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, DIAG_DEVICE_CONTEXT);
    deviceAttributes.EvtCleanupCallback = EvtDeviceContextCleanup;
    // Device scope serialises the queue callbacks, their cancel routines and the automatically
    // serialised timers with one another.
    deviceAttributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    WDFDEVICE device = NULL;
    // On success the framework takes over the initialisation record, so DeviceInit must not be
    // used after this call.
    status = WdfDeviceCreate(&DeviceInit, &deviceAttributes, &device);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfDeviceCreate failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }

    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(device);
    // These fields must be set before CreateDeviceObjects, which uses Context->Device as the
    // parent of every object it makes.
    context->Usb.ZlpSplitConfigurable = DIAG_ZLP_SPLIT_CONFIGURABLE;
    context->DriverObject = WdfDriverWdmGetDriverObject(Driver);
    context->Device = device;
    context->Usb.Device = device;
    context->DeviceObject = WdfDeviceWdmGetDeviceObject(device);
    context->DeviceIsOpened = FALSE; // before the device is published
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sDeviceObject %p, PhysicalDevice %p, AttachedDevice %p\n",
              VORN_TRACE_PREFIX, context->DeviceObject, WdfDeviceWdmGetPhysicalDevice(device),
              WdfDeviceWdmGetAttachedDevice(device));

    WDF_DEVICE_PNP_CAPABILITIES capabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
    // A surprise removal is reported as acceptable, so the system treats unplugging as an expected
    // removal.
    capabilities.SurpriseRemovalOK = WdfTrue;
    // (ULONG)-1 in Address and UINumber means the driver reports no value for either.
    capabilities.Address = 0xFFFFFFFF;
    capabilities.UINumber = 0xFFFFFFFF;
    WdfDeviceSetPnpCapabilities(device, &capabilities);

    status = CreateDeviceObjects(context);
    if (!NT_SUCCESS(status)) return status;
    status = PublishDevice(context);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sEvtDeviceAdd %X\n", VORN_TRACE_PREFIX, status);
    return status;
}

// Runs when the device is deleted, after a failed add as well as at removal. It undoes only what
// the context shows was done.
VOID EvtDeviceContextCleanup(WDFOBJECT Device)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sEvtDeviceContextCleanup(%p)\n", VORN_TRACE_PREFIX, Device);
    // Clearing the flag keeps a second pass from lowering the count twice.
    if (context->SerialCountIncremented) {
        IoGetConfigurationInformation()->SerialCount--;
        context->SerialCountIncremented = FALSE;
    }
    // This is called even when external naming failed, in which case the context's
    // DeviceName.Buffer is NULL.
    SerialUndoExternalNaming(context);
}
