#include "vorn_registry.h"

#include "vorn_trace.h"

#ifdef VORN_REGISTRY_SERIAL
#define VORN_GET_FDO_TEXT "%sSerialGetFdoRegistryKeyValue %ws %d \n"
#define VORN_PUT_FDO_FAILED_TEXT "%sSerialPutFdoRegistryKeyValue faild.\n"
#else
#define VORN_GET_FDO_TEXT "%sGetFdoRegistryKeyValue\n"
#define VORN_PUT_FDO_FAILED_TEXT "%sBusPutFdoRegistryKeyValue faild.\n"
#endif

namespace {

BOOLEAN QueryULong(WDFKEY Key, PCWSTR Name, PULONG Value)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return NT_SUCCESS(WdfRegistryQueryULong(Key, &name, Value)) ? TRUE : FALSE;
}

} // namespace

BOOLEAN VORN_GET_FDO_REGISTRY_KEY_VALUE(PWDFDEVICE_INIT DeviceInit, PCWSTR Name, PULONG Value)
{
    *Value = 0;
    BOOLEAN read = FALSE;
    WDFKEY key = NULL;
    if (NT_SUCCESS(WdfFdoInitOpenRegistryKey(DeviceInit, PLUGPLAY_REGKEY_DEVICE, VORN_REGISTRY_ACCESS,
                                             WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        read = QueryULong(key, Name, Value);
        if (!read) *Value = 0;
        WdfRegistryClose(key);
    }
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, VORN_GET_FDO_TEXT, VORN_TRACE_PREFIX, Name, *Value);
    return read;
}

BOOLEAN PutFdoRegistryKeyValue(PWDFDEVICE_INIT DeviceInit, PCWSTR Name, ULONG Value)
{
    WDFKEY key = NULL;
    if (!NT_SUCCESS(WdfFdoInitOpenRegistryKey(DeviceInit, PLUGPLAY_REGKEY_DEVICE, VORN_REGISTRY_ACCESS,
                                              WDF_NO_OBJECT_ATTRIBUTES, &key)))
        return FALSE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    NTSTATUS status = WdfRegistryAssignULong(key, &name, Value);
    WdfRegistryClose(key);
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

BOOLEAN GetRegistrySoftwareKeyValue(WDFDEVICE Device, PCWSTR Name, PULONG Value)
{
    *Value = 0;
    BOOLEAN read = FALSE;
    WDFKEY key = NULL;
    if (NT_SUCCESS(WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DRIVER, VORN_REGISTRY_ACCESS,
                                            WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        read = QueryULong(key, Name, Value);
        if (!read) *Value = 0;
        WdfRegistryClose(key);
    }
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_PNP, "%sGetRegistrySoftwareKeyValue %ws %d \n", VORN_TRACE_PREFIX, Name,
              *Value);
    return read;
}

NTSTATUS GetThenUpdateNextInstanceNumber(WDFDRIVER Driver, PULONG Number)
{
    WDFKEY key = NULL;
    NTSTATUS status = WdfDriverOpenParametersRegistryKey(Driver, VORN_REGISTRY_ACCESS, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfDriverOpenParametersRegistryKey failed %X.\n", VORN_TRACE_PREFIX,
                  status);
        return status;
    }
    DECLARE_CONST_UNICODE_STRING(valueName, u"NextInstanceNumber");
    status = WdfRegistryQueryULong(key, &valueName, Number);
    if (NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sNextInstanceNumber = %d.\n", VORN_TRACE_PREFIX, *Number);
    } else {
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sWdfRegistryQueryULong failed %X.\n", VORN_TRACE_PREFIX, status);
        *Number = 0;
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sAssigning NextInstanceNumber.\n", VORN_TRACE_PREFIX);
    }
    // Wraps at the largest 32-bit value: numbering starts again at 0.
    ULONG next = *Number + 1;
    status = WdfRegistryAssignULong(key, &valueName, next);
    if (!NT_SUCCESS(status))
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sWdfRegistryAssignULong(%d) failed %X.\n", VORN_TRACE_PREFIX, next,
                  status);
    WdfRegistryClose(key);
    return status;
}

NTSTATUS GetInstanceNumber(PWDFDEVICE_INIT DeviceInit, WDFDRIVER Driver, PULONG Number)
{
    if (VORN_GET_FDO_REGISTRY_KEY_VALUE(DeviceInit, u"InstanceNumber", Number)) {
        VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sInstanceNumber is %d.\n", VORN_TRACE_PREFIX, *Number);
        return STATUS_SUCCESS;
    }
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sInstanceNumber not found. It Must be New one.\n", VORN_TRACE_PREFIX);
    NTSTATUS status = GetThenUpdateNextInstanceNumber(Driver, Number);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, "%sGetThenUpdateNextInstanceNumber faild.\n", VORN_TRACE_PREFIX);
        return status;
    }
    VornTrace(TRACE_LEVEL_VERBOSE, DBG_PNP, "%sNew InstanceNumber is %d.\n", VORN_TRACE_PREFIX, *Number);
    // The counter has already moved on: a device whose number cannot be
    // stored takes a new one at its next addition.
    if (!PutFdoRegistryKeyValue(DeviceInit, u"InstanceNumber", *Number)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_PNP, VORN_PUT_FDO_FAILED_TEXT, VORN_TRACE_PREFIX);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
