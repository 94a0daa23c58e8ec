/* The port's COM name: PortName from the hardware key becomes the link
 * \DosDevices\<name>, a value under the device map's SERIALCOMM key and a
 * COM-port device interface; undone when the device object is cleaned up.
 * Passive level (device add, device cleanup, WMI queries); no lock. */
#include "diag.h"

// Reads PortName from the device's hardware key into Name. On entry *Size is Name's capacity in
// bytes; on success it becomes the text's length in bytes without the NUL. For example, a capacity
// of 256 bytes and the name COM3 give a Length of 8, so *Size becomes 8 and Name[4] is set to the
// NUL.
NTSTATUS SerialReadSymName(WDFDEVICE Device, PWCHAR Name, PUSHORT Size)
{
    UNICODE_STRING name;
    name.Length = 0;
    name.MaximumLength = *Size;
    name.Buffer = Name;
    WDFKEY key = NULL;
    NTSTATUS status =
        WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, VORN_REGISTRY_ACCESS, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (NT_SUCCESS(status)) {
        DECLARE_CONST_UNICODE_STRING(valueName, u"PortName");
        status = WdfRegistryQueryUnicodeString(key, &valueName, NULL, &name);
        WdfRegistryClose(key);
    }
    if (NT_SUCCESS(status)) {
        // One WCHAR must stay free past the queried text. With a capacity of 256 bytes, a 254-byte
        // name still passes and its NUL lands in slot 127, the last one.
        if (name.Length > *Size - sizeof(WCHAR)) {
            status = STATUS_UNSUCCESSFUL; // no room for the NUL
        } else {
            *Size = name.Length;
            Name[name.Length / sizeof(WCHAR)] = UNICODE_NULL;
        }
    }
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sSerialReadSymName %X\n", VORN_TRACE_PREFIX, status);
    return status;
}

// Copies the device object's name into the context's own buffer and reads the port name. It then
// creates, in order, the \DosDevices link, the SERIALCOMM value and the COM-port interface, and
// each step runs only if every earlier one succeeded. On any failure the SERIALCOMM value is
// deleted if it was written, and DeviceName is emptied so SerialUndoExternalNaming finds nothing
// to undo.
NTSTATUS SerialDoExternalNaming(PDIAG_DEVICE_CONTEXT Context)
{
    WDFSTRING deviceName = NULL;
    WCHAR portName[128];
    // Passed in as the capacity in bytes (256) and handed back as the name's length in bytes
    // without its NUL.
    USHORT portNameSize = sizeof(portName);
    DECLARE_UNICODE_STRING_SIZE(linkName, 128);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    NTSTATUS status = WdfStringCreate(NULL, &attributes, &deviceName);
    if (NT_SUCCESS(status)) status = WdfDeviceRetrieveDeviceName(Context->Device, deviceName);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING retrieved;
        WdfStringGetUnicodeString(deviceName, &retrieved);
        Context->DeviceName.Buffer = Context->DeviceNameBuffer;
        Context->DeviceName.Length = 0;
        // One character is kept for the NUL the device-map value name needs.
        Context->DeviceName.MaximumLength = sizeof(Context->DeviceNameBuffer) - sizeof(WCHAR);
        status = RtlUnicodeStringCopy(&Context->DeviceName, &retrieved);
        // The NUL goes into the slot kept free above, so Buffer can serve as the NUL-terminated
        // value name that RtlWriteRegistryValue takes.
        if (NT_SUCCESS(status)) Context->DeviceNameBuffer[Context->DeviceName.Length / sizeof(WCHAR)] = UNICODE_NULL;
    }
    if (NT_SUCCESS(status)) status = SerialReadSymName(Context->Device, portName, &portNameSize);
    if (NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sDosName is %ws\n", VORN_TRACE_PREFIX, portName);
        // For example, a PortName of COM3 gives \DosDevices\COM3.
        status = RtlUnicodeStringPrintf(&linkName, u"\\%ws\\%ws", u"DosDevices", portName);
    }
    if (NT_SUCCESS(status)) {
        status = WdfDeviceCreateSymbolicLink(Context->Device, &linkName);
        if (!NT_SUCCESS(status))
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sCouldn't create the symbolic link for port %wZ\n",
                      VORN_TRACE_PREFIX, &linkName);
    }
    if (NT_SUCCESS(status)) {
        // The value is named after the device object and holds the port name. Its byte count adds
        // back the NUL that SerialReadSymName left out of portNameSize.
        status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", Context->DeviceName.Buffer, REG_SZ,
                                       portName, portNameSize + sizeof(WCHAR));
        if (!NT_SUCCESS(status))
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sCouldn't create the device map entry\n------- for port %ws\n",
                      VORN_TRACE_PREFIX, Context->DeviceName.Buffer);
    }
    if (NT_SUCCESS(status)) {
        // Set before the interface is created, so that a failure of that last step still deletes
        // the written value in the unwind below.
        Context->CreatedSerialCommEntry = TRUE;
        status = WdfDeviceCreateDeviceInterface(Context->Device, &GUID_DEVINTERFACE_COMPORT, NULL);
        if (!NT_SUCCESS(status))
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sCouldn't register class association\nfor port %wZ\n",
                      VORN_TRACE_PREFIX, &Context->DeviceName);
    }
    // The WDF string was needed only to copy the name out; the context keeps its own copy in
    // DeviceNameBuffer.
    if (deviceName != NULL) WdfObjectDelete(deviceName);
    deviceName = NULL;
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;

    if (Context->CreatedSerialCommEntry) {
        (void)RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", Context->DeviceName.Buffer);
        Context->CreatedSerialCommEntry = FALSE;
    }
    Context->DeviceName.Buffer = NULL;
    Context->DeviceName.Length = 0;
    Context->DeviceName.MaximumLength = 0;
    return status;
}

// Deletes the device-map value only when a name is held and this context wrote the value. Clearing
// the flag makes a second call a no-op; the link and the interface are not touched here.
VOID SerialUndoExternalNaming(PDIAG_DEVICE_CONTEXT Context)
{
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sIn SerialUndoExternalNaming for extension: %p of port %ws\n",
              VORN_TRACE_PREFIX, Context, Context->DeviceName.Buffer != NULL ? Context->DeviceName.Buffer : u"");
    if (Context->DeviceName.Buffer != NULL && Context->CreatedSerialCommEntry) {
        NTSTATUS status = RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", Context->DeviceName.Buffer);
        if (!NT_SUCCESS(status))
            VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sCouldn't delete value entry %ws\n", VORN_TRACE_PREFIX,
                      Context->DeviceName.Buffer);
        Context->CreatedSerialCommEntry = FALSE;
    }
}
