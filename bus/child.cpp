/* Child devices: the default child list of the parent and the creation of
 * one physical device object per reported function, with its identifiers,
 * text, capabilities, queue and the parent's USB bus interface. */
#include "bus.h"

namespace {

/* Formats into a counted buffer of BUS_ID_CHARS characters and passes the
 * NUL-terminated text to Use. */
template <class Use> NTSTATUS WithId(Use use, NTSTRSAFE_PCWSTR Format, ...)
{
    // The buffer holds one character more than MaximumLength allows, so the NUL written below
    // always fits, even when the text fills all BUS_ID_CHARS characters: 256 characters give a
    // Length of 512 bytes and an index of 256, the extra slot.
    WCHAR buffer[BUS_ID_CHARS + 1];
    UNICODE_STRING text;
    text.Buffer = buffer;
    text.Length = 0;
    text.MaximumLength = BUS_ID_CHARS * sizeof(WCHAR);
    va_list args;
    va_start(args, Format);
    // Any formatting failure, such as text too long for the counted buffer, is returned as it is,
    // and Use is not called.
    NTSTATUS status = RtlUnicodeStringVPrintf(&text, Format, args);
    va_end(args);
    if (!NT_SUCCESS(status)) return status;
    buffer[text.Length / sizeof(WCHAR)] = UNICODE_NULL;
    // The string points into this frame's buffer, so it is valid only for the duration of the call
    // to Use.
    return use(&text);
}

/* The child's device, hardware, compatible and instance identifiers. */
NTSTATUS AssignChildIdentifiers(PWDFDEVICE_INIT ChildInit, PPARENT_FDO_CONTEXT ParentContext,
                                PCHILD_ID_DESCRIPTION Description)
{
    // These values are formatted as lowercase hexadecimal of fixed width. For example, vendor
    // 0x12AB, product 0x0C, interface 2 give the device ID "USB\Vid_12ab&Pid_000c&Mi_02".
    const USHORT vid = ParentContext->DeviceDescriptor.idVendor;
    const USHORT pid = ParentContext->DeviceDescriptor.idProduct;
    const USHORT rev = ParentContext->DeviceDescriptor.bcdDevice;
    const UCHAR mi = Description->InterfaceNumber;
    const UCHAR cls = Description->InterfaceClass, sub = Description->InterfaceSubClass,
                prot = Description->InterfaceProtocol;
    auto assignDevice = [&](PCUNICODE_STRING id) { return WdfPdoInitAssignDeviceID(ChildInit, id); };
    auto addHardware = [&](PCUNICODE_STRING id) { return WdfPdoInitAddHardwareID(ChildInit, id); };
    auto addCompatible = [&](PCUNICODE_STRING id) { return WdfPdoInitAddCompatibleID(ChildInit, id); };
    NTSTATUS status = WithId(assignDevice, u"USB\\Vid_%04x&Pid_%04x&Mi_%02x", vid, pid, mi);
    if (!NT_SUCCESS(status)) return status;
    // Hardware IDs are added from most to least specific: revision and interface, then interface,
    // then class with subclass and protocol, then class with subclass, then class alone. Each
    // comes with and then without "&Os_NT". The first failure stops the chain and its status is
    // returned; the IDs already added stay.
    if (!NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Rev_%04x&Mi_%02x&Os_NT", vid, pid, rev, mi)) ||
        !NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Rev_%04x&Mi_%02x", vid, pid, rev, mi)) ||
        !NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Mi_%02x&Os_NT", vid, pid, mi)) ||
        !NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Mi_%02x", vid, pid, mi)) ||
        !NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Class_%02x&SubClass_%02x&Prot_%02x&Os_NT",
                                    vid, pid, cls, sub, prot)) ||
        !NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Class_%02x&SubClass_%02x&Prot_%02x", vid,
                                    pid, cls, sub, prot)) ||
        !NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Class_%02x&SubClass_%02x&Os_NT", vid, pid,
                                    cls, sub)) ||
        !NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Class_%02x&SubClass_%02x", vid, pid, cls,
                                    sub)) ||
        !NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Class_%02x&Os_NT", vid, pid, cls)) ||
        !NT_SUCCESS(status = WithId(addHardware, u"USB\\Vid_%04x&Pid_%04x&Class_%02x", vid, pid, cls)))
        return status;
    // Compatible IDs carry neither vendor nor product. They run from class, subclass and protocol
    // down to class alone, and stop at the first failure.
    if (!NT_SUCCESS(status = WithId(addCompatible, u"USB\\Class_%02x&SubClass_%02x&Prot_%02x", cls, sub, prot)) ||
        !NT_SUCCESS(status = WithId(addCompatible, u"USB\\Class_%02x&SubClass_%02x", cls, sub)) ||
        !NT_SUCCESS(status = WithId(addCompatible, u"USB\\Class_%02x", cls)))
        return status;

    // A phone with a unique serial number: "<serial>_<mi>"; otherwise "<mi>".
    DECLARE_UNICODE_STRING_SIZE(instance, BUS_ID_CHARS);
    DECLARE_UNICODE_STRING_SIZE(suffix, BUS_ID_CHARS);
    // UniqueID comes from the parent's capabilities, read while preparing hardware. With serial
    // "A1" and interface 3 the instance ID is "A1_03"; without a unique serial it is "03", which
    // differs only among the children of one parent. A serial or combined text longer than
    // BUS_ID_CHARS characters makes the copy or the concatenation fail, and so fails the child's
    // creation.
    if (ParentContext->Capabilities.UniqueID) {
        status = RtlUnicodeStringCopy(&instance, &ParentContext->SerialNumberString);
        if (NT_SUCCESS(status)) status = RtlUnicodeStringPrintf(&suffix, u"_%02x", mi);
    } else {
        instance.Length = 0;
        status = RtlUnicodeStringPrintf(&suffix, u"%02x", mi);
    }
    if (NT_SUCCESS(status)) status = RtlUnicodeStringCat(&instance, &suffix);
    if (NT_SUCCESS(status)) status = WdfPdoInitAssignInstanceID(ChildInit, &instance);
    return status;
}

/* What the child device offers once created: its capabilities, its
 * default queue (each request routed by childio.cpp) and the parent's USB
 * bus interface. */
NTSTATUS FinishChildDevice(WDFDEVICE Child, PPARENT_FDO_CONTEXT ParentContext, UCHAR InterfaceNumber)
{
    // The child is not removable on its own, its address is its interface number, and UniqueID
    // follows the parent so that the serial-based instance ID is declared unique only when the
    // parent's is.
    WDF_DEVICE_PNP_CAPABILITIES caps;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
    caps.Removable = WdfFalse;
    caps.UniqueID = ParentContext->Capabilities.UniqueID ? WdfTrue : WdfFalse;
    caps.Address = InterfaceNumber;
    caps.UINumber = MAXULONG;
    WdfDeviceSetPnpCapabilities(Child, &caps);

    WDF_IO_QUEUE_CONFIG queueConfig;
    // Parallel and not power-managed: requests reach the child's callbacks whatever its power
    // state, and each is answered, refused or forwarded at once.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.PowerManaged = WdfFalse;
    queueConfig.EvtIoDefault = ChildPdoEvtIoDefault;
    queueConfig.EvtIoDeviceControl = ChildPdoEvtIoDeviceControl;
    queueConfig.EvtIoInternalDeviceControl = ChildPdoEvtIoInternalDeviceControl;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    // Scope none overrides the device-level scope set on the child device at creation, so this
    // queue's callbacks are not serialised against one another.
    queueAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WDFQUEUE queue = NULL;
    NTSTATUS status = WdfIoQueueCreate(Child, &queueConfig, &queueAttributes, &queue);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfIoQueueCreate failed 0x%x\n", VORN_TRACE_PREFIX, status);
        return status;
    }

    WDF_QUERY_INTERFACE_CONFIG interfaceConfig;
    // A query for USB_BUS_INTERFACE_USBDI_GUID on the child is answered with the parent's
    // interface, obtained while preparing hardware. That interface holds a reference on the bus
    // below, given back by BusReleaseBusInterface.
    WDF_QUERY_INTERFACE_CONFIG_INIT(&interfaceConfig, reinterpret_cast<PINTERFACE>(&ParentContext->UsbdiInterface),
                                    &USB_BUS_INTERFACE_USBDI_GUID, WDF_NO_EVENT_CALLBACK);
    status = WdfDeviceAddQueryInterface(Child, &interfaceConfig);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfDeviceAddQueryInterface failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    return STATUS_SUCCESS;
}

} // namespace

VOID BusInitChildList(PWDFDEVICE_INIT DeviceInit)
{
    WDF_CHILD_LIST_CONFIG config;
    // Every identification description of this list is a whole CHILD_ID_DESCRIPTION. The create
    // callback recovers the record from its header.
    WDF_CHILD_LIST_CONFIG_INIT(&config, sizeof(CHILD_ID_DESCRIPTION), BusEvtChildListCreateDevice);
    // The reenumerated callback always refuses, so a description reported again never reuses the
    // old device object.
    config.EvtChildListDeviceReenumerated = BusEvtChildListDeviceReenumerated;
    WdfFdoInitSetDefaultChildListConfig(DeviceInit, &config, WDF_NO_OBJECT_ATTRIBUTES);
}

NTSTATUS BusEvtChildListCreateDevice(WDFCHILDLIST ChildList,
                                     PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
                                     PWDFDEVICE_INIT ChildInit)
{
    WDFDEVICE parent = WdfChildListGetDevice(ChildList);
    PPARENT_FDO_CONTEXT parentContext = GetParentFdoContext(parent);
    // The record is found from its header whatever the header's offset.
    PCHILD_ID_DESCRIPTION description = CONTAINING_RECORD(IdentificationDescription, CHILD_ID_DESCRIPTION, Header);

    WdfDeviceInitSetDeviceType(ChildInit, FILE_DEVICE_BUS_EXTENDER);
    NTSTATUS status = AssignChildIdentifiers(ChildInit, parentContext, description);
    if (!NT_SUCCESS(status)) return status;
    // The device description is the function's interface string and the location is the phone's
    // product string, both in the parent's language.
    status = WdfPdoInitAddDeviceText(ChildInit, &description->InterfaceString, &parentContext->ProductString,
                                     parentContext->LangId);
    if (!NT_SUCCESS(status)) return status;
    WdfPdoInitSetDefaultLocale(ChildInit, parentContext->LangId);
    // Required for the child's queue to forward requests to the parent's default queue.
    WdfPdoInitAllowForwardingRequestToParent(ChildInit);

    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = ChildPdoEvtDeviceD0Entry;
    pnpPower.EvtDeviceD0Exit = ChildPdoEvtDeviceD0Exit;
    pnpPower.EvtDeviceSurpriseRemoval = ChildPdoEvtDeviceSurpriseRemoval;
    pnpPower.EvtDeviceQueryRemove = ChildPdoEvtDeviceQueryRemove;
    pnpPower.EvtDeviceQueryStop = ChildPdoEvtDeviceQueryStop;
    WdfDeviceInitSetPnpPowerEventCallbacks(ChildInit, &pnpPower);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CHILD_PDO_CONTEXT);
    attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    attributes.EvtCleanupCallback = ChildPdoEvtDeviceContextCleanup;
    WDFDEVICE child = NULL;
    status = WdfDeviceCreate(&ChildInit, &attributes, &child);
    // A failure here happens before the count below is taken, so nothing needs undoing.
    if (!NT_SUCCESS(status)) return status;
    PCHILD_PDO_CONTEXT context = GetChildPdoContext(child);
    context->Device = child;
    context->DeviceObject = WdfDeviceWdmGetDeviceObject(child);
    context->ParentDevice = parent;
    // Counting starts only once the device exists, and Counted marks it. If FinishChildDevice then
    // fails, the framework deletes the device and its clean-up still decrements, keeping
    // LiveChildren balanced.
    InterlockedIncrement(&parentContext->LiveChildren);
    context->Counted = TRUE;
    // The parent's default queue is set once, before any child exists; every forwarded request of
    // this child goes there.
    context->ParentQueue = parentContext->DefaultQueue;
    return FinishChildDevice(child, parentContext, description->InterfaceNumber);
}

VOID ChildPdoEvtDeviceContextCleanup(WDFOBJECT Device)
{
    PCHILD_PDO_CONTEXT context = GetChildPdoContext(static_cast<WDFDEVICE>(Device));
    // The context starts zeroed, so a device never counted decrements nothing.
    if (!context->Counted) return;
    PPARENT_FDO_CONTEXT parentContext = GetParentFdoContext(context->ParentDevice);
    // The decrement needs no lock; only the child that brings the count to 0 takes it. With two
    // children left, the first clean-up leaves 1 and returns here.
    if (InterlockedDecrement(&parentContext->LiveChildren) != 0) return;

    // The last child of an earlier start is gone: a restart that waited for
    // it reports the children it prepared now. The flag is set and cleared
    // under the lock, so a restart that saw this child alive finds its
    // report done here.
    PDRIVER_CONTEXT driverContext = GetDriverContext(WdfGetDriver());
    BUS_WAIT_LOCK(driverContext);
    if (parentContext->EnumAfterChildren) {
        parentContext->EnumAfterChildren = FALSE;
        // BusReportChildren requires the lock held above. Clean-up cannot fail, so an error is
        // only traced.
        NTSTATUS status = BusReportChildren(context->ParentDevice);
        if (!NT_SUCCESS(status))
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sBusEnumerateChildren failed %X\n", VORN_TRACE_PREFIX, status);
    }
    BUS_WAIT_UNLOCK(driverContext);
}

BOOLEAN BusEvtChildListDeviceReenumerated(WDFCHILDLIST ChildList, WDFDEVICE OldDevice,
                                          PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER AddressDescription,
                                          PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription)
{
    UNREFERENCED_PARAMETER(ChildList);
    UNREFERENCED_PARAMETER(AddressDescription);
    UNREFERENCED_PARAMETER(IdentificationDescription);
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sBusEvtChildListDeviceReenumerated(0x%p): refused\n",
              VORN_TRACE_PREFIX, OldDevice);
    // Returning FALSE makes the framework treat the old device as gone and create a new one from
    // the description.
    return FALSE;
}

NTSTATUS ChildPdoEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sChildPdoEvtDeviceD0Entry(0x%p) - coming from %s\n",
              VORN_TRACE_PREFIX, Device, BusPowerStateText(PreviousState));
    // Records D0; exit records the target state, so the field holds the last transition of either
    // kind.
    GetChildPdoContext(Device)->DevicePowerState = WdfPowerDeviceD0;
    return STATUS_SUCCESS;
}

NTSTATUS ChildPdoEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_POWER, "%sChildPdoEvtDeviceD0Exit(0x%p) - moving to %s\n",
              VORN_TRACE_PREFIX, Device, BusPowerStateText(TargetState));
    GetChildPdoContext(Device)->DevicePowerState = TargetState;
    return STATUS_SUCCESS;
}

// Only traced: the child holds no state of its own to undo when it disappears.
VOID ChildPdoEvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sChildPdoEvtDeviceSurpriseRemoval(dev=%p)\n", VORN_TRACE_PREFIX,
              Device);
}

NTSTATUS ChildPdoEvtDeviceQueryRemove(WDFDEVICE Device)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sChildPdoEvtDeviceQueryRemove(dev=%p)\n", VORN_TRACE_PREFIX, Device);
    // Always succeeds, so a child never vetoes its removal.
    return STATUS_SUCCESS;
}

NTSTATUS ChildPdoEvtDeviceQueryStop(WDFDEVICE Device)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sChildPdoEvtDeviceQueryStop(dev=%p)\n", VORN_TRACE_PREFIX, Device);
    // Always succeeds, so a child never vetoes a stop.
    return STATUS_SUCCESS;
}
