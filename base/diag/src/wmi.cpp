/* The five standard serial WMI data blocks, read-only. Queries run at
 * passive level in the WMI service's context, beside the port's I/O. */
#include "diag.h"

namespace {

// Used twice: as the minimum buffer size the properties instance registers with, and as the exact
// byte count QueryWmiProperties reports, zeroes and fills; the ULONG written at offset 60 ends at
// byte 64, inside it.
const ULONG CommPropertiesBlockSize = 68;

// Builds one provider and one instance per GUID, with Register set so WMI can query the block as
// soon as creation succeeds; the instance handle is not kept, and the call's status is passed back
// unchanged.
NTSTATUS CreateWmiInstance(WDFDEVICE Device, const GUID *Guid, ULONG MinInstanceBufferSize,
                           PFN_WDF_WMI_INSTANCE_QUERY_INSTANCE Query)
{
    WDF_WMI_PROVIDER_CONFIG providerConfig;
    WDF_WMI_PROVIDER_CONFIG_INIT(&providerConfig, Guid);
    providerConfig.MinInstanceBufferSize = MinInstanceBufferSize;
    WDF_WMI_INSTANCE_CONFIG instanceConfig;
    WDF_WMI_INSTANCE_CONFIG_INIT_PROVIDER_CONFIG(&instanceConfig, &providerConfig);
    instanceConfig.Register = TRUE;
    instanceConfig.EvtWmiInstanceQueryInstance = Query;
    return WdfWmiInstanceCreate(Device, &instanceConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

// BufferUsed is set before the size check so a caller with too small a buffer still learns the
// size it needs: OutBufferSize 16 and Size 40 give BufferUsed 40, nothing copied, and a failure
// status.
NTSTATUS CopyBlock(PVOID Block, ULONG Size, ULONG OutBufferSize, PVOID OutBuffer, PULONG BufferUsed)
{
    *BufferUsed = Size;
    if (OutBufferSize < Size) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(OutBuffer, Block, Size);
    return STATUS_SUCCESS;
}

PDIAG_DEVICE_CONTEXT InstanceContext(WDFWMIINSTANCE WmiInstance)
{
    return DiagGetDeviceContext(WdfWmiInstanceGetDevice(WmiInstance));
}

} // namespace

// The block is a USHORT byte count followed by that many bytes of name, with no terminator.
// SerialReadSymName is handed the capacity, 256 bytes, in size and leaves the name's length there,
// so a 10-byte name gives BufferUsed 12.
NTSTATUS QueryWmiPortName(WDFWMIINSTANCE WmiInstance, ULONG OutBufferSize, PVOID OutBuffer, PULONG BufferUsed)
{
    WCHAR name[128];
    USHORT size = sizeof(name);
    NTSTATUS status = SerialReadSymName(WdfWmiInstanceGetDevice(WmiInstance), name, &size);
    if (!NT_SUCCESS(status)) return status;
    *BufferUsed = size + sizeof(USHORT);
    if (OutBufferSize < *BufferUsed) return STATUS_BUFFER_TOO_SMALL;
    PUCHAR out = static_cast<PUCHAR>(OutBuffer);
    RtlCopyMemory(out, &size, sizeof(USHORT));
    RtlCopyMemory(out + sizeof(USHORT), name, size);
    return STATUS_SUCCESS;
}

// Copies the block straight from the device context, without taking a lock.
NTSTATUS QueryWmiCommData(WDFWMIINSTANCE WmiInstance, ULONG OutBufferSize, PVOID OutBuffer, PULONG BufferUsed)
{
    PDIAG_DEVICE_CONTEXT context = InstanceContext(WmiInstance);
    return CopyBlock(&context->WmiCommData, sizeof(SERIAL_WMI_COMM_DATA), OutBufferSize, OutBuffer, BufferUsed);
}

NTSTATUS QueryWmiHwData(WDFWMIINSTANCE WmiInstance, ULONG OutBufferSize, PVOID OutBuffer, PULONG BufferUsed)
{
    PDIAG_DEVICE_CONTEXT context = InstanceContext(WmiInstance);
    return CopyBlock(&context->WmiHwData, sizeof(SERIAL_WMI_HW_DATA), OutBufferSize, OutBuffer, BufferUsed);
}

NTSTATUS QueryWmiPerfData(WDFWMIINSTANCE WmiInstance, ULONG OutBufferSize, PVOID OutBuffer, PULONG BufferUsed)
{
    PDIAG_DEVICE_CONTEXT context = InstanceContext(WmiInstance);
    // The completion routines count under SyncSpinLock while the port moves
    // data; the copy takes it too, so the six counters are one snapshot.
    SERIAL_WMI_PERF_DATA perf;
    DIAG_LOCK(context, SyncSpinLock);
    perf = context->WmiPerfData;
    DIAG_UNLOCK(context, SyncSpinLock);
    return CopyBlock(&perf, sizeof perf, OutBufferSize, OutBuffer, BufferUsed);
}

// The whole block is zeroed first, so any bytes SerialGetProperties does not write read as zero;
// its status is ignored and the query always succeeds once the buffer is big enough.
NTSTATUS QueryWmiProperties(WDFWMIINSTANCE WmiInstance, ULONG OutBufferSize, PVOID OutBuffer, PULONG BufferUsed)
{
    *BufferUsed = CommPropertiesBlockSize;
    if (OutBufferSize < CommPropertiesBlockSize) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(OutBuffer, CommPropertiesBlockSize);
    (void)SerialGetProperties(InstanceContext(WmiInstance), static_cast<PSERIAL_COMMPROP>(OutBuffer));
    // The block counts its provider characters where the record has them: none.
    ULONG none = 0;
    // Written after SerialGetProperties, so it overrides whatever that call left at this offset.
    RtlCopyMemory(static_cast<PUCHAR>(OutBuffer) + 60, &none, sizeof none);
    return STATUS_SUCCESS;
}

NTSTATUS SerialWmiRegistration(WDFDEVICE Device)
{
    PDIAG_DEVICE_CONTEXT context = DiagGetDeviceContext(Device);
    // The counters start at zero before any instance exists, so the first performance query cannot
    // see stale values.
    RtlZeroMemory(&context->WmiPerfData, sizeof context->WmiPerfData);
    struct Block {
        const GUID *guid;
        ULONG size;
        PFN_WDF_WMI_INSTANCE_QUERY_INSTANCE query;
    };
    // The name block registers a minimum size of 0 because its length depends on the name.
    const Block blocks[] = {
        {&SERIAL_PORT_WMI_NAME_GUID, 0, QueryWmiPortName},
        {&SERIAL_PORT_WMI_COMM_GUID, sizeof(SERIAL_WMI_COMM_DATA), QueryWmiCommData},
        {&SERIAL_PORT_WMI_HW_GUID, sizeof(SERIAL_WMI_HW_DATA), QueryWmiHwData},
        {&SERIAL_PORT_WMI_PERF_GUID, sizeof(SERIAL_WMI_PERF_DATA), QueryWmiPerfData},
        {&SERIAL_PORT_WMI_PROPERTIES_GUID, CommPropertiesBlockSize, QueryWmiProperties},
    };
    NTSTATUS status = STATUS_SUCCESS;
    for (const Block &block : blocks) {
        status = CreateWmiInstance(Device, block.guid, block.size, block.query);
        // Stops at the first failure; instances created before it stay registered.
        if (!NT_SUCCESS(status)) return status;
    }
    return status;
}
