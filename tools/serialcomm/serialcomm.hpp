// The application side of a COM port in the shape of the Windows comm API:
// the DCB, COMMTIMEOUTS, COMSTAT and COMMPROP records, their constants, and
// SetCommState & co. turned into the serial control requests of ntddser.h
// on a handle of the platform's I/O manager.
//
// What this library guarantees:
// - Each function sends the serial control codes its Windows namesake is
//   documented to use, in that order, with the records built from the
//   caller's; a call that sends several stops at the first refusal and
//   returns that request's status unchanged (nothing is undone, later
//   requests are not sent).
// - Records the library can check are checked before anything is sent:
//   a refused record or argument returns STATUS_INVALID_PARAMETER and no
//   request reaches the device.
// - Output records and words are written only when every request of the call
//   succeeded, except the event word of WaitCommEvent and the buffer of
//   ReadFile, which the device fills on completion.
// - The control functions (everything but WaitCommEvent, ReadFile and
//   WriteFile) are synchronous on either kind of handle: on an overlapped
//   handle each request travels overlapped and the call waits for it.
//
// What is the caller's:
// - An overlapped handle needs an io::Overlapped for WaitCommEvent, ReadFile
//   and WriteFile (without one: STATUS_INVALID_PARAMETER, as the I/O manager
//   answers). The Overlapped, the event word and the buffer must stay alive
//   until the request has completed; cancelling is CancelIoEx.
// - One handle may be used from several threads; requests on a synchronous
//   handle are served one at a time.
//
// Choices where the comm documentation leaves the behaviour open:
// - SetCommState checks ByteSize 5..8, Parity NOPARITY..SPACEPARITY, StopBits
//   ONESTOPBIT..TWOSTOPBITS, fDtrControl not 3 and XonChar != XoffChar. The
//   8250 restrictions on data bits against stop bits are the driver's to
//   enforce; DCBlength and fBinary are not checked.
// - SetCommState sends BreakChar 0 in SERIAL_CHARS (the DCB has no break
//   character). fParity has no request of its own: parity is what Parity says.
//   GetCommState reports fParity as Parity != NOPARITY, fBinary TRUE and
//   DCBlength sizeof(DCB); the handshake limits are narrowed to WORD.
// - DTR is set or cleared only for DTR_CONTROL_ENABLE/DISABLE and RTS only for
//   RTS_CONTROL_ENABLE/DISABLE, DTR first; handshake and toggle leave the
//   lines to the driver.
// - ClearCommError reports the five documented CE_* bits from SERIAL_ERROR_*;
//   hold reasons without a COMSTAT flag (break, receive waiting for DSR) are
//   not reported.
// - GetCommModemStatus returns the driver's word unchanged (MS_* bits).
// - EscapeCommFunction takes the eight documented functions; any other value
//   is STATUS_INVALID_PARAMETER. PurgeComm passes its flags unchanged: the
//   driver judges them.
// - GetCommProperties asks for the fixed 64-byte COMMPROP, without provider
//   characters.
#pragma once

#include <ntddser.h>

#include <string_view>
#include <utility>

#include "wdm/io_manager.hpp"
#include "wdm/security.hpp"

namespace vorn::comm {

using DWORD = ULONG;

// ------------------------------------------------------------------ records

struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
};

struct COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    WCHAR wcProvChar[1];
};

// Applications pass these records with fixed lengths.
static_assert(sizeof(DCB) == 28);
static_assert(sizeof(COMMTIMEOUTS) == 20);
static_assert(sizeof(COMSTAT) == 12);
static_assert(sizeof(COMMPROP) == 64);

// ---------------------------------------------------------------- constants

// DCB.Parity, DCB.StopBits.
inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;
inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;

// DCB.fDtrControl, DCB.fRtsControl.
inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;

// DCB.BaudRate: the documented indexes are the rates themselves.
inline constexpr DWORD CBR_110 = 110;
inline constexpr DWORD CBR_300 = 300;
inline constexpr DWORD CBR_600 = 600;
inline constexpr DWORD CBR_1200 = 1200;
inline constexpr DWORD CBR_2400 = 2400;
inline constexpr DWORD CBR_4800 = 4800;
inline constexpr DWORD CBR_9600 = 9600;
inline constexpr DWORD CBR_14400 = 14400;
inline constexpr DWORD CBR_19200 = 19200;
inline constexpr DWORD CBR_38400 = 38400;
inline constexpr DWORD CBR_57600 = 57600;
inline constexpr DWORD CBR_115200 = 115200;
inline constexpr DWORD CBR_128000 = 128000;
inline constexpr DWORD CBR_256000 = 256000;

// EscapeCommFunction.
inline constexpr DWORD SETXOFF = 1;
inline constexpr DWORD SETXON = 2;
inline constexpr DWORD SETRTS = 3;
inline constexpr DWORD CLRRTS = 4;
inline constexpr DWORD SETDTR = 5;
inline constexpr DWORD CLRDTR = 6;
inline constexpr DWORD SETBREAK = 8;
inline constexpr DWORD CLRBREAK = 9;

// PurgeComm.
inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;

// SetCommMask, GetCommMask, WaitCommEvent.
inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_DSR = 0x0010;
inline constexpr DWORD EV_RLSD = 0x0020;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;
inline constexpr DWORD EV_RING = 0x0100;
inline constexpr DWORD EV_PERR = 0x0200;
inline constexpr DWORD EV_RX80FULL = 0x0400;
inline constexpr DWORD EV_EVENT1 = 0x0800;
inline constexpr DWORD EV_EVENT2 = 0x1000;

// ClearCommError.
inline constexpr DWORD CE_RXOVER = 0x0001;
inline constexpr DWORD CE_OVERRUN = 0x0002;
inline constexpr DWORD CE_RXPARITY = 0x0004;
inline constexpr DWORD CE_FRAME = 0x0008;
inline constexpr DWORD CE_BREAK = 0x0010;

// GetCommModemStatus.
inline constexpr DWORD MS_CTS_ON = 0x0010;
inline constexpr DWORD MS_DSR_ON = 0x0020;
inline constexpr DWORD MS_RING_ON = 0x0040;
inline constexpr DWORD MS_RLSD_ON = 0x0080;

// COMMPROP.dwServiceMask, dwProvSubType.
inline constexpr DWORD SP_SERIALCOMM = 0x00000001;
inline constexpr DWORD PST_UNSPECIFIED = 0x00000000;
inline constexpr DWORD PST_RS232 = 0x00000001;
inline constexpr DWORD PST_MODEM = 0x00000006;

// COMMPROP.dwProvCapabilities.
inline constexpr DWORD PCF_DTRDSR = 0x0001;
inline constexpr DWORD PCF_RTSCTS = 0x0002;
inline constexpr DWORD PCF_RLSD = 0x0004;
inline constexpr DWORD PCF_PARITY_CHECK = 0x0008;
inline constexpr DWORD PCF_XONXOFF = 0x0010;
inline constexpr DWORD PCF_SETXCHAR = 0x0020;
inline constexpr DWORD PCF_TOTALTIMEOUTS = 0x0040;
inline constexpr DWORD PCF_INTTIMEOUTS = 0x0080;
inline constexpr DWORD PCF_SPECIALCHARS = 0x0100;
inline constexpr DWORD PCF_16BITMODE = 0x0200;

// COMMPROP.dwSettableParams.
inline constexpr DWORD SP_PARITY = 0x0001;
inline constexpr DWORD SP_BAUD = 0x0002;
inline constexpr DWORD SP_DATABITS = 0x0004;
inline constexpr DWORD SP_STOPBITS = 0x0008;
inline constexpr DWORD SP_HANDSHAKING = 0x0010;
inline constexpr DWORD SP_PARITY_CHECK = 0x0020;
inline constexpr DWORD SP_RLSD = 0x0040;

// COMMPROP.dwMaxBaud, dwSettableBaud.
inline constexpr DWORD BAUD_075 = 0x00000001;
inline constexpr DWORD BAUD_110 = 0x00000002;
inline constexpr DWORD BAUD_134_5 = 0x00000004;
inline constexpr DWORD BAUD_150 = 0x00000008;
inline constexpr DWORD BAUD_300 = 0x00000010;
inline constexpr DWORD BAUD_600 = 0x00000020;
inline constexpr DWORD BAUD_1200 = 0x00000040;
inline constexpr DWORD BAUD_1800 = 0x00000080;
inline constexpr DWORD BAUD_2400 = 0x00000100;
inline constexpr DWORD BAUD_4800 = 0x00000200;
inline constexpr DWORD BAUD_7200 = 0x00000400;
inline constexpr DWORD BAUD_9600 = 0x00000800;
inline constexpr DWORD BAUD_14400 = 0x00001000;
inline constexpr DWORD BAUD_19200 = 0x00002000;
inline constexpr DWORD BAUD_38400 = 0x00004000;
inline constexpr DWORD BAUD_56K = 0x00008000;
inline constexpr DWORD BAUD_128K = 0x00010000;
inline constexpr DWORD BAUD_115200 = 0x00020000;
inline constexpr DWORD BAUD_57600 = 0x00040000;
inline constexpr DWORD BAUD_USER = 0x10000000;

// COMMPROP.wSettableData, wSettableStopParity.
inline constexpr WORD DATABITS_5 = 0x0001;
inline constexpr WORD DATABITS_6 = 0x0002;
inline constexpr WORD DATABITS_7 = 0x0004;
inline constexpr WORD DATABITS_8 = 0x0008;
inline constexpr WORD DATABITS_16 = 0x0010;
inline constexpr WORD DATABITS_16X = 0x0020;
inline constexpr WORD STOPBITS_10 = 0x0001;
inline constexpr WORD STOPBITS_15 = 0x0002;
inline constexpr WORD STOPBITS_20 = 0x0004;
inline constexpr WORD PARITY_NONE = 0x0100;
inline constexpr WORD PARITY_ODD = 0x0200;
inline constexpr WORD PARITY_EVEN = 0x0400;
inline constexpr WORD PARITY_MARK = 0x0800;
inline constexpr WORD PARITY_SPACE = 0x1000;

// ------------------------------------------------------------------- handle

// An open COM port: the I/O manager's handle and whether it was opened
// overlapped, which decides how the control functions wait. Closes on
// destruction.
class CommHandle {
public:
    CommHandle() = default;
    CommHandle(io::Handle handle, bool overlapped) noexcept : handle_(std::move(handle)), overlapped_(overlapped) {}
    CommHandle(CommHandle &&) noexcept = default;
    CommHandle &operator=(CommHandle &&) noexcept = default;

    bool valid() const { return handle_.valid(); }
    bool overlapped() const { return overlapped_; }
    io::Handle &io() { return handle_; }

private:
    io::Handle handle_;
    bool overlapped_ = false;
};

// ---------------------------------------------------------------- functions

// Opens a COM port for reading and writing, not shared, like CreateFile with
// OPEN_EXISTING: "COM5", "\\.\COM5" or an object path ("\Device\X"). On
// failure *handle is left as it was.
[[nodiscard]] NTSTATUS OpenComm(std::string_view name, bool overlapped, CommHandle *handle,
                                security::Identity caller = security::Identity::User);
[[nodiscard]] NTSTATUS OpenComm(std::u16string_view name, bool overlapped, CommHandle *handle,
                                security::Identity caller = security::Identity::User);
// STATUS_INVALID_HANDLE when already closed.
[[nodiscard]] NTSTATUS CloseHandle(CommHandle &handle);

[[nodiscard]] NTSTATUS GetCommState(CommHandle &handle, DCB *dcb);
[[nodiscard]] NTSTATUS SetCommState(CommHandle &handle, const DCB &dcb);
[[nodiscard]] NTSTATUS GetCommTimeouts(CommHandle &handle, COMMTIMEOUTS *timeouts);
[[nodiscard]] NTSTATUS SetCommTimeouts(CommHandle &handle, const COMMTIMEOUTS &timeouts);
[[nodiscard]] NTSTATUS GetCommProperties(CommHandle &handle, COMMPROP *properties);
[[nodiscard]] NTSTATUS SetupComm(CommHandle &handle, DWORD inQueue, DWORD outQueue);

[[nodiscard]] NTSTATUS SetCommMask(CommHandle &handle, DWORD mask);
[[nodiscard]] NTSTATUS GetCommMask(CommHandle &handle, DWORD *mask);
// Synchronous: returns when an event of the mask occurs (*events then holds
// it; 0 when the mask was changed meanwhile).
[[nodiscard]] NTSTATUS WaitCommEvent(CommHandle &handle, DWORD *events);
// Overlapped: STATUS_PENDING, or the final status when the wait ended at
// once. *events is zeroed now and filled when the wait completes.
[[nodiscard]] NTSTATUS WaitCommEvent(CommHandle &handle, DWORD *events, io::Overlapped *overlapped);

[[nodiscard]] NTSTATUS EscapeCommFunction(CommHandle &handle, DWORD function);
[[nodiscard]] NTSTATUS GetCommModemStatus(CommHandle &handle, DWORD *modemStatus);
// Either output may be null.
[[nodiscard]] NTSTATUS ClearCommError(CommHandle &handle, DWORD *errors, COMSTAT *status);
[[nodiscard]] NTSTATUS PurgeComm(CommHandle &handle, DWORD flags);
[[nodiscard]] NTSTATUS TransmitCommChar(CommHandle &handle, char c);

// Synchronous: *transferred (may be null) receives the byte count.
[[nodiscard]] NTSTATUS ReadFile(CommHandle &handle, void *buffer, DWORD length, DWORD *transferred);
[[nodiscard]] NTSTATUS WriteFile(CommHandle &handle, const void *buffer, DWORD length, DWORD *transferred);
// Overlapped: STATUS_PENDING (the count is then the Overlapped's Information),
// or the final status with *transferred set.
[[nodiscard]] NTSTATUS ReadFile(CommHandle &handle, void *buffer, DWORD length, DWORD *transferred,
                                io::Overlapped *overlapped);
[[nodiscard]] NTSTATUS WriteFile(CommHandle &handle, const void *buffer, DWORD length, DWORD *transferred,
                                 io::Overlapped *overlapped);

// Cancels one request of the handle, or all of them with nullptr, from any
// thread; STATUS_NOT_FOUND when none is pending.
[[nodiscard]] NTSTATUS CancelIoEx(CommHandle &handle, io::Overlapped *overlapped = nullptr);

} // namespace vorn::comm
