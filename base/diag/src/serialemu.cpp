/* The emulated port settings. There is no UART behind the port: bytes
 * travel over bulk pipes whatever the host sets. Settings are accepted,
 * checked the way a real port checks them, stored and reported, and the WMI
 * communication block is kept in step. Only XOFF/XON (the write queue), the
 * time-outs (reads), the handshake settings (which receive holds the pump
 * reports) and the receive queue size (the receive-buffer pool) act on the
 * data path.
 *
 * Everything here runs from the control path in the device's
 * synchronisation scope, or at prepare hardware and open. Shared with the
 * completion routines: RxHoldReasons and the receive-buffer pool
 * (ReadSyncSpinLock) and the statistics (SyncSpinLock). */
#include "diag.h"

namespace {

/* SERIAL_LINE_CONTROL parity to the WMI block's numbering, where mark and
 * space are the other way round. */
ULONG WmiParity(UCHAR Parity)
{
    switch (Parity) {
    case MARK_PARITY:
        return SERIAL_WMI_PARITY_MARK;
    case SPACE_PARITY:
        return SERIAL_WMI_PARITY_SPACE;
    default:
        return Parity;
    }
}

/* Count new receive buffers in a new collection; a failure leaves nothing. */
NTSTATUS CreateReceiveBuffers(PDIAG_DEVICE_CONTEXT Context, ULONG Count, WDFCOLLECTION *Buffers)
{
    WDFCOLLECTION added = NULL;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    NTSTATUS status = WdfCollectionCreate(&attributes, &added);
    if (!NT_SUCCESS(status)) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sWdfCollectionCreate failed %X\n", VORN_TRACE_PREFIX, status);
        return status;
    }
    for (ULONG i = 0; i < Count; ++i) {
        WDFMEMORY memory = NULL;
        status = SerialCreateReadMemory(Context, &memory);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sWdfMemoryCreate failed\n", VORN_TRACE_PREFIX);
            break;
        }
        status = WdfCollectionAdd(added, memory);
        if (!NT_SUCCESS(status)) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
            WdfObjectDelete(memory);
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        DiagDeleteCollectionItems(added);
        WdfObjectDelete(added);
        return status;
    }
    *Buffers = added;
    return STATUS_SUCCESS;
}

/* Adds the new buffers to the free ones and raises the count, all or
 * nothing, under the lock the pump takes them under; *LimitNum gets the
 * count. */
NTSTATUS JoinThePool(PDIAG_DEVICE_CONTEXT Context, WDFCOLLECTION Added, PULONG LimitNum)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    const ULONG count = WdfCollectionGetCount(Added);
    NTSTATUS status = STATUS_SUCCESS;
    DIAG_LOCK(Context, ReadSyncSpinLock);
    ULONG appended = 0;
    for (; appended < count; ++appended) {
        status = WdfCollectionAdd(usb->FreeReadMemoryCollection, WdfCollectionGetItem(Added, appended));
        if (!NT_SUCCESS(status)) break;
    }
    if (NT_SUCCESS(status)) {
        usb->ReadMemoryLimitNum += count;
    } else {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sWdfCollectionAdd failed\n", VORN_TRACE_PREFIX);
        // The pump may have taken none of them yet: they were added under
        // the lock held since.
        while (appended > 0) {
            --appended;
            WdfCollectionRemove(usb->FreeReadMemoryCollection, WdfCollectionGetItem(Added, appended));
        }
    }
    *LimitNum = usb->ReadMemoryLimitNum;
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    return status;
}

} // namespace

NTSTATUS SerialEmuInit(PDIAG_DEVICE_CONTEXT Context)
{
    Context->BaudRate = 1200;
    Context->LineControl.StopBits = STOP_BIT_1;
    Context->LineControl.Parity = EVEN_PARITY;
    Context->LineControl.WordLength = 8;
    Context->ModemControl = 0;

    SERIAL_HANDFLOW handFlow = {};
    handFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    handFlow.FlowReplace = SERIAL_RTS_CONTROL;
    SerialEmuStoreHandFlow(Context, &handFlow);

    // EventChar keeps its value: a restart does not forget it.
    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    Context->Chars.EofChar = 0;
    Context->Chars.ErrorChar = 0;
    Context->Chars.BreakChar = 0;
    Context->Chars.XonChar = 0x11;
    Context->Chars.XoffChar = 0x13;
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);

    SERIAL_WMI_COMM_DATA *comm = &Context->WmiCommData;
    RtlZeroMemory(comm, sizeof *comm);
    comm->BaudRate = 1200;
    comm->BitsPerByte = 8;
    comm->Parity = SERIAL_WMI_PARITY_EVEN;
    comm->ParityCheckEnable = TRUE;
    comm->StopBits = SERIAL_WMI_STOP_1;
    comm->XoffCharacter = 0x13;
    comm->XoffXmitThreshold = 0;
    comm->XonCharacter = 0x11;
    comm->XonXmitThreshold = 0;
    comm->MaximumBaudRate = 128000;
    comm->MaximumOutputBufferSize = 0xFFFFFFFF;
    comm->MaximumInputBufferSize = 0xFFFFFFFF;
    comm->Support16BitMode = FALSE;
    comm->SupportDTRDSR = TRUE;
    comm->SupportIntervalTimeouts = TRUE;
    comm->SupportParityCheck = TRUE;
    comm->SupportRTSCTS = TRUE;
    comm->SupportXonXoff = TRUE;
    comm->SettableBaudRate = TRUE;
    comm->SettableDataBits = TRUE;
    comm->SettableFlowControl = TRUE;
    comm->SettableParity = TRUE;
    comm->SettableParityCheck = TRUE;
    comm->SettableStopBits = TRUE;
    comm->IsBusy = FALSE;

    SERIAL_WMI_HW_DATA *hw = &Context->WmiHwData;
    RtlZeroMemory(hw, sizeof *hw);
    hw->IrqNumber = 0xFFFFFFFF;
    hw->IrqVector = 0xFFFFFFFF;
    hw->IrqLevel = 0xFFFFFFFF;
    hw->IrqAffinityMask = 0;
    hw->InterruptType = 0xFFFFFFFF;
    hw->BaseIOAddress = 0x00000000FFFFFFFFULL;
    return STATUS_SUCCESS;
}

NTSTATUS SerialEmuSetBaudRate(PDIAG_DEVICE_CONTEXT Context, ULONG BaudRate)
{
    // Any value, 0 included: nothing on the wire depends on it.
    Context->BaudRate = BaudRate;
    Context->WmiCommData.BaudRate = BaudRate;
    VornTrace(TRACE_LEVEL_INFORMATION, DBG_IOCTL, "%sBaudRate = %d\n", VORN_TRACE_PREFIX, BaudRate);
    return STATUS_SUCCESS;
}

NTSTATUS SerialEmuSetLineControl(PDIAG_DEVICE_CONTEXT Context, PSERIAL_LINE_CONTROL LineControl)
{
    if (LineControl->WordLength != 8) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sUnsupported WordLength %d\n", VORN_TRACE_PREFIX,
                  LineControl->WordLength);
        return STATUS_INVALID_PARAMETER;
    }
    if (LineControl->Parity > SPACE_PARITY) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sUnsupported Parity %d\n", VORN_TRACE_PREFIX, LineControl->Parity);
        return STATUS_INVALID_PARAMETER;
    }
    if (LineControl->StopBits != STOP_BIT_1 && LineControl->StopBits != STOP_BITS_2) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sUnsupported StopBits %d\n", VORN_TRACE_PREFIX,
                  LineControl->StopBits);
        return STATUS_INVALID_PARAMETER;
    }
    Context->LineControl = *LineControl;
    Context->WmiCommData.BitsPerByte = 8;
    Context->WmiCommData.Parity = WmiParity(LineControl->Parity);
    Context->WmiCommData.StopBits = LineControl->StopBits;
    return STATUS_SUCCESS;
}

NTSTATUS SerialEmuSetChars(PDIAG_DEVICE_CONTEXT Context, PSERIAL_CHARS Chars)
{
    // The receive completion reads EventChar under this lock.
    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    Context->Chars = *Chars;
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);
    Context->WmiCommData.XonCharacter = Chars->XonChar;
    Context->WmiCommData.XoffCharacter = Chars->XoffChar;
    return STATUS_SUCCESS;
}

NTSTATUS SerialEmuSetTimeouts(PDIAG_DEVICE_CONTEXT Context, PSERIAL_TIMEOUTS Timeouts)
{
    if (Timeouts->ReadIntervalTimeout == MAXULONG && Timeouts->ReadTotalTimeoutMultiplier == MAXULONG &&
        Timeouts->ReadTotalTimeoutConstant == MAXULONG) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sInvalid time-outs\n", VORN_TRACE_PREFIX);
        return STATUS_INVALID_PARAMETER;
    }
    SerialEmuStoreTimeouts(Context, Timeouts);
    return STATUS_SUCCESS;
}

VOID SerialEmuStoreTimeouts(PDIAG_DEVICE_CONTEXT Context, const SERIAL_TIMEOUTS *Timeouts)
{
    // The bulk OUT completion reads the write time-outs under this lock.
    DIAG_LOCK(Context, SyncSpinLock);
    Context->Timeouts = *Timeouts;
    DIAG_UNLOCK(Context, SyncSpinLock);
}

NTSTATUS SerialEmuSetHandFlow(PDIAG_DEVICE_CONTEXT Context, PSERIAL_HANDFLOW HandFlow)
{
    // Error character, null stripping and break character are not emulated.
    const ULONG notEmulated = SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING | SERIAL_BREAK_CHAR;
    if ((HandFlow->ControlHandShake & SERIAL_CONTROL_INVALID) != 0 ||
        (HandFlow->FlowReplace & SERIAL_FLOW_INVALID) != 0 || (HandFlow->FlowReplace & notEmulated) != 0 ||
        (HandFlow->ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK || HandFlow->XonLimit < 0 ||
        static_cast<ULONG>(HandFlow->XonLimit) > Context->BufferSize || HandFlow->XoffLimit < 0 ||
        static_cast<ULONG>(HandFlow->XoffLimit) > Context->BufferSize) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sInvalid handflow %x %x %d %d\n", VORN_TRACE_PREFIX,
                  HandFlow->ControlHandShake, HandFlow->FlowReplace, HandFlow->XonLimit, HandFlow->XoffLimit);
        return STATUS_INVALID_PARAMETER;
    }
    SerialEmuStoreHandFlow(Context, HandFlow);
    return STATUS_SUCCESS;
}

VOID SerialEmuStoreHandFlow(PDIAG_DEVICE_CONTEXT Context, const SERIAL_HANDFLOW *HandFlow)
{
    // The pump reads the handshake under ReadSyncSpinLock when the pool
    // fills, and sets the receive holds under it: the holds whose handshake
    // is no longer configured are released in the same step.
    DIAG_LOCK(Context, ReadSyncSpinLock);
    Context->HandFlow = *HandFlow;
    if ((HandFlow->ControlHandShake & SERIAL_DTR_MASK) != SERIAL_DTR_HANDSHAKE)
        Context->RxHoldReasons &= ~DIAG_RX_HOLD_DTR;
    if ((HandFlow->FlowReplace & SERIAL_RTS_MASK) != SERIAL_RTS_HANDSHAKE) Context->RxHoldReasons &= ~DIAG_RX_HOLD_RTS;
    if ((HandFlow->FlowReplace & SERIAL_AUTO_RECEIVE) == 0) Context->RxHoldReasons &= ~DIAG_RX_HOLD_XOFF;
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
}

SERIAL_HANDFLOW SerialEmuGetHandFlow(PDIAG_DEVICE_CONTEXT Context)
{
    DIAG_LOCK(Context, ReadSyncSpinLock);
    const SERIAL_HANDFLOW handFlow = Context->HandFlow;
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    return handFlow;
}

SERIAL_TIMEOUTS SerialEmuGetTimeouts(PDIAG_DEVICE_CONTEXT Context)
{
    DIAG_LOCK(Context, SyncSpinLock);
    const SERIAL_TIMEOUTS timeouts = Context->Timeouts;
    DIAG_UNLOCK(Context, SyncSpinLock);
    return timeouts;
}

SERIAL_CHARS SerialEmuGetChars(PDIAG_DEVICE_CONTEXT Context)
{
    DIAG_LOCK(Context, WaitMaskSyncSpinLock);
    const SERIAL_CHARS chars = Context->Chars;
    DIAG_UNLOCK(Context, WaitMaskSyncSpinLock);
    return chars;
}

NTSTATUS SerialEmuSetDtr(PDIAG_DEVICE_CONTEXT Context, BOOLEAN On)
{
    if ((SerialEmuGetHandFlow(Context).ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sDTR is under handshake control\n", VORN_TRACE_PREFIX);
        return STATUS_INVALID_PARAMETER;
    }
    if (On) {
        Context->ModemControl |= SERIAL_DTR_STATE;
    } else {
        Context->ModemControl &= ~SERIAL_DTR_STATE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SerialEmuSetRts(PDIAG_DEVICE_CONTEXT Context, BOOLEAN On)
{
    ULONG rts = SerialEmuGetHandFlow(Context).FlowReplace & SERIAL_RTS_MASK;
    if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sRTS is under handshake control\n", VORN_TRACE_PREFIX);
        return STATUS_INVALID_PARAMETER;
    }
    if (On) {
        Context->ModemControl |= SERIAL_RTS_STATE;
    } else {
        Context->ModemControl &= ~SERIAL_RTS_STATE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SerialEmuSetModemControl(PDIAG_DEVICE_CONTEXT Context, ULONG ModemControl)
{
    // A line a handshake drives is not the application's to change, here as
    // with SET_DTR/CLR_DTR and SET_RTS/CLR_RTS; giving it its current state
    // is no change.
    const ULONG value = ModemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
    const ULONG changed = value ^ Context->ModemControl;
    const SERIAL_HANDFLOW handFlow = SerialEmuGetHandFlow(Context);
    const ULONG rts = handFlow.FlowReplace & SERIAL_RTS_MASK;
    if (((changed & SERIAL_DTR_STATE) != 0 &&
         (handFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) ||
        ((changed & SERIAL_RTS_STATE) != 0 && (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE))) {
        VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sModem control %x changes a line under handshake control\n",
                  VORN_TRACE_PREFIX, ModemControl);
        return STATUS_INVALID_PARAMETER;
    }
    Context->ModemControl = value;
    return STATUS_SUCCESS;
}

NTSTATUS SerialEmuSetXoff(PDIAG_DEVICE_CONTEXT Context)
{
    // One hold bit, not a counter: a second XOFF changes nothing.
    if (Context->TxHoldReasons == 0) WdfIoQueueStop(Context->WriteIoQueue, NULL, NULL);
    Context->TxHoldReasons |= SERIAL_TX_WAITING_FOR_XON;
    return STATUS_SUCCESS;
}

NTSTATUS SerialEmuSetXon(PDIAG_DEVICE_CONTEXT Context)
{
    Context->TxHoldReasons &= ~SERIAL_TX_WAITING_FOR_XON;
    if (Context->TxHoldReasons == 0) WdfIoQueueStart(Context->WriteIoQueue);
    return STATUS_SUCCESS;
}

NTSTATUS SerialCreateReadMemory(PDIAG_DEVICE_CONTEXT Context, WDFMEMORY *Memory)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, USB_MEMORY_CONTEXT);
    attributes.ParentObject = Context->Device;
    return WdfMemoryCreate(&attributes, NonPagedPool, DIAG_POOL_TAG, Context->Usb.ReadSize, Memory, NULL);
}

NTSTATUS SerialEmuSetQueueSize(PDIAG_DEVICE_CONTEXT Context, PSERIAL_QUEUE_SIZE QueueSize)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    if (QueueSize->InSize <= Context->BufferSize) return STATUS_SUCCESS;
    // Control requests reach here only while the port is open, and opening
    // sets ReadSize.
    ULONGLONG newLimitNum = (static_cast<ULONGLONG>(QueueSize->InSize) + usb->ReadSize - 1) / usb->ReadSize;
    NTSTATUS status = STATUS_SUCCESS;
    // Only this request (in the scope) and open change the count.
    DIAG_LOCK(Context, ReadSyncSpinLock);
    ULONG limitNum = usb->ReadMemoryLimitNum;
    DIAG_UNLOCK(Context, ReadSyncSpinLock);
    if (newLimitNum > limitNum) {
        // BufferSize is a 32-bit count of bytes: a pool it cannot describe
        // is refused before anything is allocated.
        if (newLimitNum * usb->ReadSize > MAXULONG) {
            VornTrace(TRACE_LEVEL_ERROR, DBG_IOCTL, "%sQueue size %u does not fit\n", VORN_TRACE_PREFIX,
                      QueueSize->InSize);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        WDFCOLLECTION added = NULL;
        status = CreateReceiveBuffers(Context, static_cast<ULONG>(newLimitNum - limitNum), &added);
        if (!NT_SUCCESS(status)) return status;
        status = JoinThePool(Context, added, &limitNum);
        if (!NT_SUCCESS(status)) DiagDeleteCollectionItems(added);
        WdfObjectDelete(added);
    }
    Context->BufferSize = limitNum * usb->ReadSize;
    return status;
}

NTSTATUS SerialGetProperties(PDIAG_DEVICE_CONTEXT Context, PSERIAL_COMMPROP Properties)
{
    RtlZeroMemory(Properties, sizeof *Properties);
    Properties->PacketLength = sizeof(SERIAL_COMMPROP);
    Properties->PacketVersion = 2;
    Properties->ServiceMask = SERIAL_SP_SERIALCOMM;
    Properties->MaxTxQueue = 0;
    Properties->MaxRxQueue = 0;
    Properties->MaxBaud = SERIAL_BAUD_USER;
    Properties->ProvSubType = SERIAL_SP_RS232;
    Properties->ProvCapabilities = 0xFF;
    Properties->SettableParams = 0x7F;
    Properties->SettableBaud = 0xFFFFFFFF;
    Properties->SettableData = 0x0008;
    Properties->SettableStopParity = 0x1F07;
    Properties->CurrentTxQueue = 0;
    Properties->CurrentRxQueue = Context->BufferSize;
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetCommStatus(PDIAG_DEVICE_CONTEXT Context, PSERIAL_STATUS Status)
{
    PDIAG_USB_CONTEXT usb = &Context->Usb;
    RtlZeroMemory(Status, sizeof *Status);
    Status->Errors = 0;
    Status->EofReceived = FALSE;
    if ((Context->TxHoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0) Status->HoldReasons |= SERIAL_TX_WAITING_FOR_XON;

    DIAG_LOCK(Context, ReadSyncSpinLock);
    if ((Context->RxHoldReasons & DIAG_RX_HOLD_XOFF) != 0) Status->HoldReasons |= SERIAL_TX_WAITING_XOFF_SENT;
    if (usb->ReadMemoryCollection != NULL) {
        ULONG count = WdfCollectionGetCount(usb->ReadMemoryCollection);
        for (ULONG i = 0; i < count; ++i)
            Status->AmountInInQueue += GetUsbMemoryContext(WdfCollectionGetItem(usb->ReadMemoryCollection, i))->DataLength;
    }
    DIAG_UNLOCK(Context, ReadSyncSpinLock);

    DIAG_LOCK(Context, WriteSyncSpinLock);
    if (usb->WriteRequestCollection != NULL) {
        ULONG count = WdfCollectionGetCount(usb->WriteRequestCollection);
        for (ULONG i = 0; i < count; ++i) {
            PREQUEST_CONTEXT requestContext = GetRequestContext(WdfCollectionGetItem(usb->WriteRequestCollection, i));
            Status->AmountInOutQueue += requestContext->Length;
            if (requestContext->RequestType == WdfRequestTypeDeviceControl &&
                requestContext->IoControlCode == IOCTL_SERIAL_IMMEDIATE_CHAR)
                Status->WaitForImmediate = TRUE;
        }
    }
    DIAG_UNLOCK(Context, WriteSyncSpinLock);
    return STATUS_SUCCESS;
}

NTSTATUS SerialClearStats(PDIAG_DEVICE_CONTEXT Context)
{
    DIAG_LOCK(Context, SyncSpinLock);
    RtlZeroMemory(&Context->PerfStats, sizeof Context->PerfStats);
    RtlZeroMemory(&Context->WmiPerfData, sizeof Context->WmiPerfData);
    DIAG_UNLOCK(Context, SyncSpinLock);
    return STATUS_SUCCESS;
}

VOID DiagDeleteCollectionItems(WDFCOLLECTION Collection)
{
    while (WdfCollectionGetCount(Collection) != 0) {
        WDFOBJECT item = WdfCollectionGetFirstItem(Collection);
        WdfCollectionRemove(Collection, item);
        WdfObjectDelete(item);
    }
}
