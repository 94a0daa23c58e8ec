#include "serialcomm/serialcomm.hpp"

#include <initializer_list>
#include <utility>

namespace vorn::comm {

namespace {

// One control request, waited for on either kind of handle. On an overlapped
// handle a call that fails before reaching the device leaves the Overlapped
// untouched, so only STATUS_PENDING is waited for.
NTSTATUS Control(CommHandle &handle, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength)
{
    if (!handle.overlapped()) return handle.io().DeviceIoControl(code, in, inLength, out, outLength);
    io::Overlapped overlapped;
    NTSTATUS status = handle.io().DeviceIoControl(code, in, inLength, out, outLength, nullptr, &overlapped);
    return status == STATUS_PENDING ? overlapped.Wait() : status;
}

template <typename T> NTSTATUS Set(CommHandle &handle, ULONG code, const T &record)
{
    return Control(handle, code, &record, sizeof record, nullptr, 0);
}

template <typename T> NTSTATUS Get(CommHandle &handle, ULONG code, T *record)
{
    return Control(handle, code, nullptr, 0, record, sizeof *record);
}

NTSTATUS Plain(CommHandle &handle, ULONG code) { return Control(handle, code, nullptr, 0, nullptr, 0); }

bool Checkable(const DCB &dcb)
{
    return dcb.ByteSize >= 5 && dcb.ByteSize <= 8 && dcb.Parity <= SPACEPARITY && dcb.StopBits <= TWOSTOPBITS &&
           dcb.fDtrControl <= DTR_CONTROL_HANDSHAKE && dcb.XonChar != dcb.XoffChar;
}

SERIAL_HANDFLOW HandflowFrom(const DCB &dcb)
{
    SERIAL_HANDFLOW flow{};
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE) flow.ControlHandShake |= SERIAL_DTR_CONTROL;
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) flow.ControlHandShake |= SERIAL_DTR_HANDSHAKE;
    if (dcb.fOutxCtsFlow) flow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    if (dcb.fOutxDsrFlow) flow.ControlHandShake |= SERIAL_DSR_HANDSHAKE;
    if (dcb.fDsrSensitivity) flow.ControlHandShake |= SERIAL_DSR_SENSITIVITY;
    if (dcb.fAbortOnError) flow.ControlHandShake |= SERIAL_ERROR_ABORT;

    if (dcb.fOutX) flow.FlowReplace |= SERIAL_AUTO_TRANSMIT;
    if (dcb.fInX) flow.FlowReplace |= SERIAL_AUTO_RECEIVE;
    if (dcb.fErrorChar) flow.FlowReplace |= SERIAL_ERROR_CHAR;
    if (dcb.fNull) flow.FlowReplace |= SERIAL_NULL_STRIPPING;
    if (dcb.fTXContinueOnXoff) flow.FlowReplace |= SERIAL_XOFF_CONTINUE;
    switch (dcb.fRtsControl) {
    case RTS_CONTROL_ENABLE: flow.FlowReplace |= SERIAL_RTS_CONTROL; break;
    case RTS_CONTROL_HANDSHAKE: flow.FlowReplace |= SERIAL_RTS_HANDSHAKE; break;
    case RTS_CONTROL_TOGGLE: flow.FlowReplace |= SERIAL_TRANSMIT_TOGGLE; break;
    default: break;
    }
    flow.XonLimit = dcb.XonLim;
    flow.XoffLimit = dcb.XoffLim;
    return flow;
}

void FillFromHandflow(const SERIAL_HANDFLOW &flow, DCB *dcb)
{
    ULONG control = flow.ControlHandShake, replace = flow.FlowReplace;
    switch (control & SERIAL_DTR_MASK) {
    case SERIAL_DTR_CONTROL: dcb->fDtrControl = DTR_CONTROL_ENABLE; break;
    case SERIAL_DTR_HANDSHAKE: dcb->fDtrControl = DTR_CONTROL_HANDSHAKE; break;
    default: dcb->fDtrControl = DTR_CONTROL_DISABLE; break;
    }
    dcb->fOutxCtsFlow = (control & SERIAL_CTS_HANDSHAKE) != 0;
    dcb->fOutxDsrFlow = (control & SERIAL_DSR_HANDSHAKE) != 0;
    dcb->fDsrSensitivity = (control & SERIAL_DSR_SENSITIVITY) != 0;
    dcb->fAbortOnError = (control & SERIAL_ERROR_ABORT) != 0;

    dcb->fOutX = (replace & SERIAL_AUTO_TRANSMIT) != 0;
    dcb->fInX = (replace & SERIAL_AUTO_RECEIVE) != 0;
    dcb->fErrorChar = (replace & SERIAL_ERROR_CHAR) != 0;
    dcb->fNull = (replace & SERIAL_NULL_STRIPPING) != 0;
    dcb->fTXContinueOnXoff = (replace & SERIAL_XOFF_CONTINUE) != 0;
    switch (replace & SERIAL_RTS_MASK) {
    case SERIAL_RTS_CONTROL: dcb->fRtsControl = RTS_CONTROL_ENABLE; break;
    case SERIAL_RTS_HANDSHAKE: dcb->fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case SERIAL_TRANSMIT_TOGGLE: dcb->fRtsControl = RTS_CONTROL_TOGGLE; break;
    default: dcb->fRtsControl = RTS_CONTROL_DISABLE; break;
    }
    dcb->XonLim = static_cast<WORD>(flow.XonLimit);
    dcb->XoffLim = static_cast<WORD>(flow.XoffLimit);
}

} // namespace

namespace {

template <typename Name> NTSTATUS Open(Name name, bool overlapped, CommHandle *handle, security::Identity caller)
{
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    io::OpenParams params;
    params.desiredAccess = GENERIC_READ | GENERIC_WRITE;
    params.shareAccess = 0; // a COM port is never shared
    params.caller = caller;
    params.overlapped = overlapped;
    io::Handle opened;
    NTSTATUS status = io::Open(name, params, &opened);
    if (NT_SUCCESS(status)) *handle = CommHandle(std::move(opened), overlapped);
    return status;
}

} // namespace

NTSTATUS OpenComm(std::u16string_view name, bool overlapped, CommHandle *handle, security::Identity caller)
{
    return Open(name, overlapped, handle, caller);
}

NTSTATUS OpenComm(std::string_view name, bool overlapped, CommHandle *handle, security::Identity caller)
{
    return Open(name, overlapped, handle, caller);
}

NTSTATUS CloseHandle(CommHandle &handle) { return handle.io().Close(); }

NTSTATUS GetCommState(CommHandle &handle, DCB *dcb)
{
    if (dcb == nullptr) return STATUS_INVALID_PARAMETER;
    SERIAL_BAUD_RATE baud{};
    SERIAL_LINE_CONTROL line{};
    SERIAL_CHARS chars{};
    SERIAL_HANDFLOW flow{};
    NTSTATUS status = Get(handle, IOCTL_SERIAL_GET_BAUD_RATE, &baud);
    if (NT_SUCCESS(status)) status = Get(handle, IOCTL_SERIAL_GET_LINE_CONTROL, &line);
    if (NT_SUCCESS(status)) status = Get(handle, IOCTL_SERIAL_GET_CHARS, &chars);
    if (NT_SUCCESS(status)) status = Get(handle, IOCTL_SERIAL_GET_HANDFLOW, &flow);
    if (!NT_SUCCESS(status)) return status;

    DCB out{};
    out.DCBlength = sizeof(DCB);
    out.BaudRate = baud.BaudRate;
    out.fBinary = 1;
    out.ByteSize = line.WordLength;
    out.Parity = line.Parity;
    out.StopBits = line.StopBits;
    out.fParity = line.Parity != NOPARITY;
    out.EofChar = static_cast<char>(chars.EofChar);
    out.ErrorChar = static_cast<char>(chars.ErrorChar);
    out.EvtChar = static_cast<char>(chars.EventChar);
    out.XonChar = static_cast<char>(chars.XonChar);
    out.XoffChar = static_cast<char>(chars.XoffChar);
    FillFromHandflow(flow, &out);
    *dcb = out;
    return STATUS_SUCCESS;
}

NTSTATUS SetCommState(CommHandle &handle, const DCB &dcb)
{
    if (!Checkable(dcb)) return STATUS_INVALID_PARAMETER;
    const SERIAL_BAUD_RATE baud{dcb.BaudRate};
    const SERIAL_LINE_CONTROL line{dcb.StopBits, dcb.Parity, dcb.ByteSize};
    const SERIAL_CHARS chars{static_cast<UCHAR>(dcb.EofChar), static_cast<UCHAR>(dcb.ErrorChar), 0,
                             static_cast<UCHAR>(dcb.EvtChar),  static_cast<UCHAR>(dcb.XonChar),
                             static_cast<UCHAR>(dcb.XoffChar)};
    const SERIAL_HANDFLOW flow = HandflowFrom(dcb);

    NTSTATUS status = Set(handle, IOCTL_SERIAL_SET_BAUD_RATE, baud);
    if (NT_SUCCESS(status)) status = Set(handle, IOCTL_SERIAL_SET_LINE_CONTROL, line);
    if (NT_SUCCESS(status)) status = Set(handle, IOCTL_SERIAL_SET_CHARS, chars);
    if (NT_SUCCESS(status)) status = Set(handle, IOCTL_SERIAL_SET_HANDFLOW, flow);
    if (NT_SUCCESS(status) && dcb.fDtrControl == DTR_CONTROL_ENABLE) status = Plain(handle, IOCTL_SERIAL_SET_DTR);
    if (NT_SUCCESS(status) && dcb.fDtrControl == DTR_CONTROL_DISABLE) status = Plain(handle, IOCTL_SERIAL_CLR_DTR);
    if (NT_SUCCESS(status) && dcb.fRtsControl == RTS_CONTROL_ENABLE) status = Plain(handle, IOCTL_SERIAL_SET_RTS);
    if (NT_SUCCESS(status) && dcb.fRtsControl == RTS_CONTROL_DISABLE) status = Plain(handle, IOCTL_SERIAL_CLR_RTS);
    return status;
}

NTSTATUS GetCommTimeouts(CommHandle &handle, COMMTIMEOUTS *timeouts)
{
    if (timeouts == nullptr) return STATUS_INVALID_PARAMETER;
    SERIAL_TIMEOUTS t{};
    NTSTATUS status = Get(handle, IOCTL_SERIAL_GET_TIMEOUTS, &t);
    if (!NT_SUCCESS(status)) return status;
    *timeouts = {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                 t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
    return status;
}

NTSTATUS SetCommTimeouts(CommHandle &handle, const COMMTIMEOUTS &timeouts)
{
    const SERIAL_TIMEOUTS t{timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
                            timeouts.ReadTotalTimeoutConstant, timeouts.WriteTotalTimeoutMultiplier,
                            timeouts.WriteTotalTimeoutConstant};
    return Set(handle, IOCTL_SERIAL_SET_TIMEOUTS, t);
}

NTSTATUS GetCommProperties(CommHandle &handle, COMMPROP *properties)
{
    if (properties == nullptr) return STATUS_INVALID_PARAMETER;
    SERIAL_COMMPROP p{};
    NTSTATUS status = Get(handle, IOCTL_SERIAL_GET_PROPERTIES, &p);
    if (!NT_SUCCESS(status)) return status;
    COMMPROP out{};
    out.wPacketLength = p.PacketLength;
    out.wPacketVersion = p.PacketVersion;
    out.dwServiceMask = p.ServiceMask;
    out.dwReserved1 = p.Reserved1;
    out.dwMaxTxQueue = p.MaxTxQueue;
    out.dwMaxRxQueue = p.MaxRxQueue;
    out.dwMaxBaud = p.MaxBaud;
    out.dwProvSubType = p.ProvSubType;
    out.dwProvCapabilities = p.ProvCapabilities;
    out.dwSettableParams = p.SettableParams;
    out.dwSettableBaud = p.SettableBaud;
    out.wSettableData = p.SettableData;
    out.wSettableStopParity = p.SettableStopParity;
    out.dwCurrentTxQueue = p.CurrentTxQueue;
    out.dwCurrentRxQueue = p.CurrentRxQueue;
    out.dwProvSpec1 = p.ProvSpec1;
    out.dwProvSpec2 = p.ProvSpec2;
    out.wcProvChar[0] = p.ProvChar[0];
    *properties = out;
    return status;
}

NTSTATUS SetupComm(CommHandle &handle, DWORD inQueue, DWORD outQueue)
{
    return Set(handle, IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{inQueue, outQueue});
}

NTSTATUS SetCommMask(CommHandle &handle, DWORD mask) { return Set(handle, IOCTL_SERIAL_SET_WAIT_MASK, mask); }

NTSTATUS GetCommMask(CommHandle &handle, DWORD *mask)
{
    if (mask == nullptr) return STATUS_INVALID_PARAMETER;
    DWORD m = 0;
    NTSTATUS status = Get(handle, IOCTL_SERIAL_GET_WAIT_MASK, &m);
    if (NT_SUCCESS(status)) *mask = m;
    return status;
}

NTSTATUS WaitCommEvent(CommHandle &handle, DWORD *events)
{
    if (events == nullptr) return STATUS_INVALID_PARAMETER;
    *events = 0;
    return handle.io().DeviceIoControl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, events, sizeof *events);
}

NTSTATUS WaitCommEvent(CommHandle &handle, DWORD *events, io::Overlapped *overlapped)
{
    if (events == nullptr || overlapped == nullptr) return STATUS_INVALID_PARAMETER;
    *events = 0;
    return handle.io().DeviceIoControl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, events, sizeof *events, nullptr,
                                       overlapped);
}

NTSTATUS EscapeCommFunction(CommHandle &handle, DWORD function)
{
    ULONG code;
    switch (function) {
    case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
    case SETXON: code = IOCTL_SERIAL_SET_XON; break;
    case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
    case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
    case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
    case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
    case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
    case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
    default: return STATUS_INVALID_PARAMETER;
    }
    return Plain(handle, code);
}

NTSTATUS GetCommModemStatus(CommHandle &handle, DWORD *modemStatus)
{
    if (modemStatus == nullptr) return STATUS_INVALID_PARAMETER;
    DWORD s = 0;
    NTSTATUS status = Get(handle, IOCTL_SERIAL_GET_MODEMSTATUS, &s);
    if (NT_SUCCESS(status)) *modemStatus = s;
    return status;
}

NTSTATUS ClearCommError(CommHandle &handle, DWORD *errors, COMSTAT *comStat)
{
    SERIAL_STATUS s{};
    NTSTATUS status = Get(handle, IOCTL_SERIAL_GET_COMMSTATUS, &s);
    if (!NT_SUCCESS(status)) return status;
    if (errors) {
        struct Bit {
            ULONG serial;
            DWORD comm;
        };
        DWORD e = 0;
        for (Bit b : {Bit{SERIAL_ERROR_QUEUEOVERRUN, CE_RXOVER}, Bit{SERIAL_ERROR_OVERRUN, CE_OVERRUN},
                      Bit{SERIAL_ERROR_PARITY, CE_RXPARITY}, Bit{SERIAL_ERROR_FRAMING, CE_FRAME},
                      Bit{SERIAL_ERROR_BREAK, CE_BREAK}})
            if (s.Errors & b.serial) e |= b.comm;
        *errors = e;
    }
    if (comStat) {
        COMSTAT c{};
        c.fCtsHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
        c.fDsrHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
        c.fRlsdHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
        c.fXoffHold = (s.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
        c.fXoffSent = (s.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
        c.fEof = s.EofReceived != FALSE;
        c.fTxim = s.WaitForImmediate != FALSE;
        c.cbInQue = s.AmountInInQueue;
        c.cbOutQue = s.AmountInOutQueue;
        *comStat = c;
    }
    return status;
}

NTSTATUS PurgeComm(CommHandle &handle, DWORD flags) { return Set(handle, IOCTL_SERIAL_PURGE, flags); }

NTSTATUS TransmitCommChar(CommHandle &handle, char c)
{
    return Set(handle, IOCTL_SERIAL_IMMEDIATE_CHAR, static_cast<UCHAR>(c));
}

NTSTATUS ReadFile(CommHandle &handle, void *buffer, DWORD length, DWORD *transferred)
{
    return ReadFile(handle, buffer, length, transferred, nullptr);
}

NTSTATUS WriteFile(CommHandle &handle, const void *buffer, DWORD length, DWORD *transferred)
{
    return WriteFile(handle, buffer, length, transferred, nullptr);
}

NTSTATUS ReadFile(CommHandle &handle, void *buffer, DWORD length, DWORD *transferred, io::Overlapped *overlapped)
{
    ULONG_PTR n = 0;
    NTSTATUS status = handle.io().Read(buffer, length, &n, overlapped);
    if (transferred) *transferred = static_cast<DWORD>(n);
    return status;
}

NTSTATUS WriteFile(CommHandle &handle, const void *buffer, DWORD length, DWORD *transferred,
                   io::Overlapped *overlapped)
{
    ULONG_PTR n = 0;
    NTSTATUS status = handle.io().Write(buffer, length, &n, overlapped);
    if (transferred) *transferred = static_cast<DWORD>(n);
    return status;
}

NTSTATUS CancelIoEx(CommHandle &handle, io::Overlapped *overlapped) { return handle.io().CancelIoEx(overlapped); }

} // namespace vorn::comm
