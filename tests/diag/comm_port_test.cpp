// The port as a serial application sees it: opened by name through the comm
// library and driven with SetCommState, WaitCommEvent, EscapeCommFunction and
// their kin, in both builds. Each test opens its own handle; the port is
// exclusive, so the fixture's handle stays closed.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "serialcomm/serialcomm.hpp"
#include "support/port_fixture.hpp"

namespace vorn::test {
namespace {

using namespace vorn::comm;

std::string Describe(const DCB &d)
{
    std::ostringstream s;
    s << "len " << d.DCBlength << ", " << d.BaudRate << " baud, " << int(d.ByteSize) << " bits, parity "
      << int(d.Parity) << " (checked " << d.fParity << "), stop " << int(d.StopBits) << "; binary " << d.fBinary
      << ", dtr " << d.fDtrControl << ", rts " << d.fRtsControl << ", cts " << d.fOutxCtsFlow << ", dsr "
      << d.fOutxDsrFlow << ", dsr sensitive " << d.fDsrSensitivity << ", tx on xoff " << d.fTXContinueOnXoff
      << ", outx " << d.fOutX << ", inx " << d.fInX << ", error char " << d.fErrorChar << ", null " << d.fNull
      << ", abort " << d.fAbortOnError << "; limits " << d.XonLim << "/" << d.XoffLim << "; xon " << int(d.XonChar)
      << ", xoff " << int(d.XoffChar) << ", error " << int(d.ErrorChar) << ", eof " << int(d.EofChar) << ", event "
      << int(d.EvtChar);
    return s.str();
}

class CommPortTest : public PortTest {
protected:
    // Overlapped, as serial applications open their ports.
    CommHandle OpenByName()
    {
        CommHandle h;
        EXPECT_NT_SUCCESS(OpenComm(Build().device, true, &h));
        return h;
    }

    // The modem lines the port drives (SERIAL_DTR_STATE, SERIAL_RTS_STATE).
    static ULONG Lines(CommHandle &h)
    {
        ULONG lines = 0xFFFFFFFF;
        EXPECT_NT_SUCCESS(Control(h.io(), IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, sizeof lines).status);
        return lines;
    }

    // The end of an overlapped request that must end.
    static NTSTATUS Finish(const io::Overlapped &ov)
    {
        NTSTATUS status = ov.Wait(kRequestWait);
        if (status == STATUS_TIMEOUT) {
            ADD_FAILURE() << "an overlapped request did not end";
            std::abort(); // the request still owns the caller's buffers
        }
        return status;
    }
};

// Line settings, characters and handshake the port accepts, each read back
// unchanged. The lines a DCB leaves to the port (handshake, toggle) keep the
// state the row before gave them.
TEST_P(CommPortTest, SetCommStateReadsBackThroughGetCommState)
{
    struct Case {
        const char *what;
        DCB dcb;
        ULONG lines;
    };
    const Case cases[] = {
        {"115200 8O2, DTR and RTS on, XON/XOFF both ways",
         {.DCBlength = sizeof(DCB), .BaudRate = CBR_115200, .fBinary = 1, .fParity = 1,
          .fDtrControl = DTR_CONTROL_ENABLE, .fOutX = 1, .fInX = 1, .fRtsControl = RTS_CONTROL_ENABLE,
          .XonLim = 1024, .XoffLim = 4096, .ByteSize = 8, .Parity = ODDPARITY, .StopBits = TWOSTOPBITS,
          .XonChar = 0x11, .XoffChar = 0x13, .ErrorChar = '?', .EofChar = 0x1A, .EvtChar = '\n'},
         SERIAL_DTR_STATE | SERIAL_RTS_STATE},
        {"9600 8M1, hardware handshake, abort on error",
         {.DCBlength = sizeof(DCB), .BaudRate = CBR_9600, .fBinary = 1, .fParity = 1, .fOutxCtsFlow = 1,
          .fOutxDsrFlow = 1, .fDtrControl = DTR_CONTROL_HANDSHAKE, .fRtsControl = RTS_CONTROL_HANDSHAKE,
          .fAbortOnError = 1, .XonLim = 0, .XoffLim = 65535, .ByteSize = 8, .Parity = MARKPARITY,
          .StopBits = ONESTOPBIT, .XonChar = 'Q', .XoffChar = 'S', .EvtChar = '~'},
         SERIAL_DTR_STATE | SERIAL_RTS_STATE},
        {"57600 8S1, DSR sensitive, transmit on XOFF, RTS toggles, DTR off",
         {.DCBlength = sizeof(DCB), .BaudRate = CBR_57600, .fBinary = 1, .fParity = 1,
          .fDtrControl = DTR_CONTROL_DISABLE, .fDsrSensitivity = 1, .fTXContinueOnXoff = 1,
          .fRtsControl = RTS_CONTROL_TOGGLE, .XonLim = 10, .XoffLim = 20, .ByteSize = 8, .Parity = SPACEPARITY,
          .StopBits = ONESTOPBIT, .XonChar = 0x11, .XoffChar = 0x13},
         SERIAL_RTS_STATE},
        {"300 8N1, both lines off",
         {.DCBlength = sizeof(DCB), .BaudRate = CBR_300, .fBinary = 1, .fDtrControl = DTR_CONTROL_DISABLE,
          .fRtsControl = RTS_CONTROL_DISABLE, .ByteSize = 8, .Parity = NOPARITY, .StopBits = ONESTOPBIT,
          .XonChar = 0x11, .XoffChar = 0x13, .ErrorChar = 0x7F, .EofChar = 0x04},
         0},
    };
    CommHandle h = OpenByName();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NT_SUCCESS(SetCommState(h, c.dcb));
        DCB back{};
        ASSERT_NT_SUCCESS(GetCommState(h, &back));
        EXPECT_EQ(Describe(back), Describe(c.dcb));
        EXPECT_EQ(Lines(h), c.lines);
    }
}

// SetCommState sends baud rate, line control, characters, handshake, then the
// lines, and stops at the port's refusal: what went before stays applied,
// the refused record and everything after it do not.
TEST_P(CommPortTest, ARefusedDcbKeepsWhatWasSentBeforeTheRefusal)
{
    const DCB earlier{.DCBlength = sizeof(DCB), .BaudRate = CBR_9600, .fBinary = 1,
                      .fDtrControl = DTR_CONTROL_ENABLE, .fRtsControl = RTS_CONTROL_ENABLE, .XonLim = 100,
                      .XoffLim = 200, .ByteSize = 8, .Parity = NOPARITY, .StopBits = ONESTOPBIT, .XonChar = 'Q',
                      .XoffChar = 'S'};
    // Accepted on its own: another baud rate, line, characters and handshake,
    // both lines off.
    const DCB later{.DCBlength = sizeof(DCB), .BaudRate = CBR_57600, .fBinary = 1, .fParity = 1,
                    .fDtrControl = DTR_CONTROL_DISABLE, .fOutX = 1, .fRtsControl = RTS_CONTROL_DISABLE,
                    .XonLim = 300, .XoffLim = 400, .ByteSize = 8, .Parity = EVENPARITY, .StopBits = TWOSTOPBITS,
                    .XonChar = 0x11, .XoffChar = 0x13, .EvtChar = '\r'};

    enum class Refused { LineControl, HandFlow };
    struct Case {
        const char *what;
        void (*change)(DCB &);
        Refused refused;
    };
    const Case cases[] = {
        {"7 data bits (8 only)", [](DCB &d) { d.ByteSize = 7; }, Refused::LineControl},
        {"one and a half stop bits", [](DCB &d) { d.StopBits = ONE5STOPBITS; }, Refused::LineControl},
        {"error character replacement", [](DCB &d) { d.fErrorChar = 1; }, Refused::HandFlow},
        {"null stripping", [](DCB &d) { d.fNull = 1; }, Refused::HandFlow},
    };
    CommHandle h = OpenByName();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NT_SUCCESS(SetCommState(h, earlier));
        DCB refused = later;
        c.change(refused);
        EXPECT_NT(STATUS_INVALID_PARAMETER, SetCommState(h, refused));

        DCB expected = earlier;
        expected.BaudRate = later.BaudRate;
        if (c.refused == Refused::HandFlow) {
            expected.ByteSize = later.ByteSize;
            expected.Parity = later.Parity;
            expected.fParity = later.fParity;
            expected.StopBits = later.StopBits;
            expected.XonChar = later.XonChar;
            expected.XoffChar = later.XoffChar;
            expected.ErrorChar = later.ErrorChar;
            expected.EofChar = later.EofChar;
            expected.EvtChar = later.EvtChar;
        }
        DCB now{};
        ASSERT_NT_SUCCESS(GetCommState(h, &now));
        EXPECT_EQ(Describe(now), Describe(expected));
        EXPECT_EQ(Lines(h), ULONG(SERIAL_DTR_STATE | SERIAL_RTS_STATE)); // never cleared
    }

    // Time-outs: all three read time-outs at MAXULONG are refused, and the
    // earlier ones stay.
    const COMMTIMEOUTS timeouts{MAXULONG, 0, 0, 10, 20};
    ASSERT_NT_SUCCESS(SetCommTimeouts(h, timeouts));
    EXPECT_NT(STATUS_INVALID_PARAMETER, SetCommTimeouts(h, COMMTIMEOUTS{MAXULONG, MAXULONG, MAXULONG, 1, 2}));
    COMMTIMEOUTS now{};
    ASSERT_NT_SUCCESS(GetCommTimeouts(h, &now));
    EXPECT_EQ(now.ReadIntervalTimeout, timeouts.ReadIntervalTimeout);
    EXPECT_EQ(now.ReadTotalTimeoutMultiplier, timeouts.ReadTotalTimeoutMultiplier);
    EXPECT_EQ(now.ReadTotalTimeoutConstant, timeouts.ReadTotalTimeoutConstant);
    EXPECT_EQ(now.WriteTotalTimeoutMultiplier, timeouts.WriteTotalTimeoutMultiplier);
    EXPECT_EQ(now.WriteTotalTimeoutConstant, timeouts.WriteTotalTimeoutConstant);
}

TEST_P(CommPortTest, AnOverlappedWaitStaysPendingUntilCancelledAndANewMaskTakesTheNextOne)
{
    CommHandle h = OpenByName();
    io::Overlapped first, second;
    DWORD firstEvents = 0xFFFFFFFF, secondEvents = 0xFFFFFFFF;

    const DWORD mask = EV_RXCHAR | EV_CTS | EV_DSR | EV_RLSD;
    ASSERT_NT_SUCCESS(SetCommMask(h, mask));
    ASSERT_NT(STATUS_PENDING, WaitCommEvent(h, &firstEvents, &first));
    // The port goes on answering beside the held wait.
    DWORD current = 0;
    EXPECT_NT_SUCCESS(GetCommMask(h, &current));
    EXPECT_EQ(current, mask);
    EXPECT_FALSE(first.Done());

    EXPECT_NT_SUCCESS(CancelIoEx(h, &first));
    EXPECT_NT(STATUS_CANCELLED, Finish(first));
    EXPECT_EQ(firstEvents, 0u);

    // A new mask, and the next wait is held again rather than refused.
    ASSERT_NT_SUCCESS(SetCommMask(h, EV_RXFLAG));
    ASSERT_NT(STATUS_PENDING, WaitCommEvent(h, &secondEvents, &second));
    EXPECT_NT_SUCCESS(GetCommMask(h, &current));
    EXPECT_EQ(current, DWORD(EV_RXFLAG));
    EXPECT_FALSE(second.Done());
    // Changing the mask ends it with no event.
    EXPECT_NT_SUCCESS(SetCommMask(h, EV_RXCHAR));
    EXPECT_NT_SUCCESS(Finish(second));
    EXPECT_EQ(second.Information(), sizeof(DWORD));
    EXPECT_EQ(secondEvents, 0u);
}

TEST_P(CommPortTest, AnIdlePortReportsNoErrorsItsInputLinesAndItsProperties)
{
    CommHandle h = OpenByName();

    DWORD errors = 0xFFFFFFFF;
    COMSTAT stat;
    std::memset(&stat, 0xCC, sizeof stat);
    EXPECT_NT_SUCCESS(PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_NT(STATUS_INVALID_PARAMETER, PurgeComm(h, 0));
    ASSERT_NT_SUCCESS(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    const COMSTAT idle{};
    EXPECT_EQ(std::memcmp(&stat, &idle, sizeof stat), 0)
        << "cbInQue " << stat.cbInQue << ", cbOutQue " << stat.cbOutQue;

    DWORD modem = 0;
    ASSERT_NT_SUCCESS(GetCommModemStatus(h, &modem));
    EXPECT_EQ(modem, MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);

    // The record the port fills, as the application gets it. The receive
    // queue grows to at least what SetupComm asks for and never shrinks.
    SERIAL_COMMPROP port{};
    COMMPROP props{};
    ASSERT_NT_SUCCESS(Control(h.io(), IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &port, sizeof port).status);
    ASSERT_NT_SUCCESS(GetCommProperties(h, &props));
    EXPECT_EQ(props.wPacketLength, sizeof(COMMPROP));
    EXPECT_EQ(props.dwServiceMask, SP_SERIALCOMM);
    EXPECT_EQ(props.dwMaxBaud, BAUD_USER);
    EXPECT_EQ(props.dwProvSubType, PST_RS232);
    EXPECT_EQ(props.dwProvCapabilities, PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD | PCF_PARITY_CHECK | PCF_XONXOFF |
                                            PCF_SETXCHAR | PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS);
    EXPECT_EQ(props.wSettableData, DATABITS_8);
    EXPECT_EQ(props.dwCurrentTxQueue, 0u);
    EXPECT_EQ(props.dwCurrentRxQueue, port.CurrentRxQueue);
    EXPECT_NE(props.dwCurrentRxQueue, 0u);

    const DWORD queue = props.dwCurrentRxQueue;
    ASSERT_NT_SUCCESS(SetupComm(h, queue + 1, 4096));
    ASSERT_NT_SUCCESS(GetCommProperties(h, &props));
    const DWORD grown = props.dwCurrentRxQueue;
    EXPECT_GE(grown, queue + 1);
    ASSERT_NT_SUCCESS(Control(h.io(), IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, &port, sizeof port).status);
    EXPECT_EQ(grown, port.CurrentRxQueue);
    ASSERT_NT_SUCCESS(SetupComm(h, 1, 1));
    ASSERT_NT_SUCCESS(GetCommProperties(h, &props));
    EXPECT_EQ(props.dwCurrentRxQueue, grown);
}

// The escape functions move the lines, not the DCB's control modes; a line
// under handshake is the port's, and refused. Closing drops both lines and
// keeps the settings.
TEST_P(CommPortTest, EscapeFunctionsDriveTheLinesTheDcbLeavesToTheApplication)
{
    const DCB manual{.DCBlength = sizeof(DCB), .BaudRate = CBR_19200, .fBinary = 1,
                     .fDtrControl = DTR_CONTROL_DISABLE, .fRtsControl = RTS_CONTROL_DISABLE, .ByteSize = 8,
                     .Parity = NOPARITY, .StopBits = ONESTOPBIT, .XonChar = 0x11, .XoffChar = 0x13};
    CommHandle h = OpenByName();
    ASSERT_NT_SUCCESS(SetCommState(h, manual));

    struct Step {
        DWORD function;
        ULONG lines;
    };
    const Step steps[] = {
        {SETDTR, SERIAL_DTR_STATE},
        {SETRTS, SERIAL_DTR_STATE | SERIAL_RTS_STATE},
        {SETBREAK, SERIAL_DTR_STATE | SERIAL_RTS_STATE},
        {CLRBREAK, SERIAL_DTR_STATE | SERIAL_RTS_STATE},
        {CLRDTR, SERIAL_RTS_STATE},
        {CLRRTS, 0},
        {SETDTR, SERIAL_DTR_STATE},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.function);
        EXPECT_NT_SUCCESS(EscapeCommFunction(h, s.function));
        EXPECT_EQ(Lines(h), s.lines);
    }
    DCB now{};
    ASSERT_NT_SUCCESS(GetCommState(h, &now));
    EXPECT_EQ(Describe(now), Describe(manual));

    DCB handshake = manual;
    handshake.fDtrControl = DTR_CONTROL_HANDSHAKE;
    handshake.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_NT_SUCCESS(SetCommState(h, handshake));
    for (DWORD function : {SETDTR, CLRDTR, SETRTS, CLRRTS}) {
        SCOPED_TRACE(function);
        EXPECT_NT(STATUS_INVALID_PARAMETER, EscapeCommFunction(h, function));
    }
    EXPECT_EQ(Lines(h), ULONG(SERIAL_DTR_STATE));

    // XOFF holds transmission until XON, as the communication status shows.
    COMSTAT stat{};
    ASSERT_NT_SUCCESS(EscapeCommFunction(h, SETXOFF));
    ASSERT_NT_SUCCESS(ClearCommError(h, nullptr, &stat));
    EXPECT_EQ(stat.fXoffHold, 1u);
    ASSERT_NT_SUCCESS(EscapeCommFunction(h, SETXON));
    ASSERT_NT_SUCCESS(ClearCommError(h, nullptr, &stat));
    EXPECT_EQ(stat.fXoffHold, 0u);

    // One handle at a time. Opening again sets both limits to the size of
    // the receive pool made at the open (narrowed to the DCB's WORD).
    CommHandle second;
    EXPECT_NT(STATUS_ACCESS_DENIED, OpenComm(Build().device, true, &second));
    EXPECT_FALSE(second.valid());
    ASSERT_NT_SUCCESS(CloseHandle(h));
    h = OpenByName();
    EXPECT_EQ(Lines(h), 0u);
    COMMPROP props{};
    ASSERT_NT_SUCCESS(GetCommProperties(h, &props));
    DCB reopened = handshake;
    reopened.XonLim = reopened.XoffLim = WORD(props.dwCurrentRxQueue);
    ASSERT_NT_SUCCESS(GetCommState(h, &now));
    EXPECT_EQ(Describe(now), Describe(reopened));
}

INSTANTIATE_TEST_SUITE_P(Builds, CommPortTest, ::testing::Values(kHspt, kDiag), BuildName);

} // namespace
} // namespace vorn::test
