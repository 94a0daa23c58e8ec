// The comm API seen from the device: which serial control requests each
// function sends, in which order and with which records, and how answers and
// refusals come back to the application.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_serial_port.hpp"
#include "serialcomm/serialcomm.hpp"
#include "support/platform_fixture.hpp"

namespace vorn::test {
namespace {

using namespace vorn::comm;
using Call = FakeSerialPort::Call;

std::vector<UCHAR> Ulong(ULONG v) { return Bytes(v); }

std::vector<ULONG> Codes(const std::vector<Call> &calls)
{
    std::vector<ULONG> codes;
    for (const Call &c : calls) codes.push_back(c.code);
    return codes;
}

// 8N1 at `baud`, DTR and RTS off, XON/XOFF characters and limits set.
DCB Dcb(DWORD baud, std::function<void(DCB &)> change = {})
{
    DCB d{};
    d.DCBlength = sizeof d;
    d.BaudRate = baud;
    d.fBinary = 1;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.EofChar = 0x1A;
    d.ErrorChar = '?';
    d.EvtChar = '\n';
    if (change) change(d);
    return d;
}

std::string Describe(const DCB &d)
{
    std::ostringstream s;
    s << "len=" << d.DCBlength << " baud=" << d.BaudRate << " bin=" << d.fBinary << " fparity=" << d.fParity
      << " cts=" << d.fOutxCtsFlow << " dsr=" << d.fOutxDsrFlow << " dtr=" << d.fDtrControl
      << " dsrsens=" << d.fDsrSensitivity << " txcont=" << d.fTXContinueOnXoff << " outx=" << d.fOutX
      << " inx=" << d.fInX << " errchar=" << d.fErrorChar << " null=" << d.fNull << " rts=" << d.fRtsControl
      << " abort=" << d.fAbortOnError << " xonlim=" << d.XonLim << " xofflim=" << d.XoffLim
      << " bits=" << int(d.ByteSize) << " parity=" << int(d.Parity) << " stop=" << int(d.StopBits)
      << " xon=" << int(d.XonChar) << " xoff=" << int(d.XoffChar) << " err=" << int(d.ErrorChar)
      << " eof=" << int(d.EofChar) << " evt=" << int(d.EvtChar);
    return s.str();
}

class SerialCommTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        driver_ = std::make_unique<TestDriver>(u"VornFakeSerial");
        port_ = std::make_unique<FakeSerialPort>(*driver_, u"\\Device\\VornSerial0", u"COM5");
    }
    void TearDown() override
    {
        port_.reset();
        driver_.reset();
        PlatformTest::TearDown();
    }

    CommHandle Open(bool overlapped = false)
    {
        CommHandle h;
        EXPECT_NT_SUCCESS(OpenComm("COM5", overlapped, &h));
        return h;
    }
    FakeSerialPort &port() { return *port_; }

    std::unique_ptr<TestDriver> driver_;
    std::unique_ptr<FakeSerialPort> port_;
};

TEST_F(SerialCommTest, OpensByComNameOrObjectPathAndClosesOnce)
{
    for (const char *name : {"COM5", "\\\\.\\COM5", "\\Device\\VornSerial0"}) {
        SCOPED_TRACE(name);
        CommHandle h;
        ASSERT_NT_SUCCESS(OpenComm(name, false, &h));
        EXPECT_TRUE(h.valid());
        EXPECT_NT_SUCCESS(CloseHandle(h));
        EXPECT_NT(STATUS_INVALID_HANDLE, CloseHandle(h));
        DWORD mask;
        EXPECT_NT(STATUS_INVALID_HANDLE, GetCommMask(h, &mask));
    }
    CommHandle missing;
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, OpenComm("COM6", false, &missing));
    EXPECT_FALSE(missing.valid());
    EXPECT_TRUE(port().Calls().empty()); // opening configures nothing
}

struct StateCase {
    const char *name;
    DCB dcb;
    SERIAL_LINE_CONTROL line;
    SERIAL_CHARS chars;
    SERIAL_HANDFLOW flow;
    std::vector<ULONG> lineRequests; // sent after the records
};

const SERIAL_CHARS kChars{0x1A, '?', 0, '\n', 0x11, 0x13};

std::vector<StateCase> StateCases()
{
    return {
        {"8N1, DTR and RTS on",
         Dcb(CBR_9600,
             [](DCB &d) {
                 d.fDtrControl = DTR_CONTROL_ENABLE;
                 d.fRtsControl = RTS_CONTROL_ENABLE;
             }),
         {STOP_BIT_1, NO_PARITY, 8}, kChars, {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 2048, 512},
         {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_SET_RTS}},
        {"7E2, hardware handshake, abort on error",
         Dcb(CBR_115200,
             [](DCB &d) {
                 d.ByteSize = 7;
                 d.Parity = EVENPARITY;
                 d.fParity = 1;
                 d.StopBits = TWOSTOPBITS;
                 d.fOutxCtsFlow = 1;
                 d.fDtrControl = DTR_CONTROL_HANDSHAKE;
                 d.fRtsControl = RTS_CONTROL_HANDSHAKE;
                 d.fAbortOnError = 1;
             }),
         {STOP_BITS_2, EVEN_PARITY, 7}, kChars,
         {SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE | SERIAL_ERROR_ABORT, SERIAL_RTS_HANDSHAKE, 2048, 512}, {}},
        {"5M1.5, software flow, DSR, both lines off",
         Dcb(300,
             [](DCB &d) {
                 d.ByteSize = 5;
                 d.Parity = MARKPARITY;
                 d.fParity = 1;
                 d.StopBits = ONE5STOPBITS;
                 d.fOutX = d.fInX = d.fTXContinueOnXoff = 1;
                 d.fErrorChar = d.fNull = 1;
                 d.fOutxDsrFlow = d.fDsrSensitivity = 1;
                 d.XonLim = 10;
                 d.XoffLim = 65535;
             }),
         {STOP_BITS_1_5, MARK_PARITY, 5}, kChars,
         {SERIAL_DSR_HANDSHAKE | SERIAL_DSR_SENSITIVITY,
          SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING |
              SERIAL_XOFF_CONTINUE,
          10, 65535},
         {IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_CLR_RTS}},
        {"6S2, RTS toggles, DTR on, other characters",
         Dcb(CBR_57600,
             [](DCB &d) {
                 d.ByteSize = 6;
                 d.Parity = SPACEPARITY;
                 d.fParity = 1;
                 d.StopBits = TWOSTOPBITS;
                 d.fDtrControl = DTR_CONTROL_ENABLE;
                 d.fRtsControl = RTS_CONTROL_TOGGLE;
                 d.XonChar = 'Q';
                 d.XoffChar = 'S';
                 d.EvtChar = '~';
                 d.ErrorChar = 0;
                 d.EofChar = 0;
             }),
         {STOP_BITS_2, SPACE_PARITY, 6}, {0, 0, 0, '~', 'Q', 'S'},
         {SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE, 2048, 512}, {IOCTL_SERIAL_SET_DTR}},
    };
}

TEST_F(SerialCommTest, SetCommStateSendsTheRecordsThenTheLineRequestsAndReadsBackTheSameDcb)
{
    CommHandle h = Open();
    for (const StateCase &c : StateCases()) {
        SCOPED_TRACE(c.name);
        port().ClearCalls();
        ASSERT_NT_SUCCESS(SetCommState(h, c.dcb));
        std::vector<Call> expected = {
            {IOCTL_SERIAL_SET_BAUD_RATE, Bytes(SERIAL_BAUD_RATE{c.dcb.BaudRate}), 0},
            {IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(c.line), 0},
            {IOCTL_SERIAL_SET_CHARS, Bytes(c.chars), 0},
            {IOCTL_SERIAL_SET_HANDFLOW, Bytes(c.flow), 0},
        };
        for (ULONG code : c.lineRequests) expected.push_back({code, {}, 0});
        EXPECT_EQ(port().Calls(), expected);

        // The device answers the gets with what was set.
        DCB back;
        ASSERT_NT_SUCCESS(GetCommState(h, &back));
        EXPECT_EQ(Describe(back), Describe(c.dcb));
    }
}

TEST_F(SerialCommTest, SetCommStateStopsAtTheFirstRefusalWithItsStatus)
{
    const std::vector<ULONG> all = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL,
                                    IOCTL_SERIAL_SET_CHARS,     IOCTL_SERIAL_SET_HANDFLOW,
                                    IOCTL_SERIAL_SET_DTR,       IOCTL_SERIAL_SET_RTS};
    struct Case {
        ULONG refused;
        NTSTATUS status;
        size_t sent;
    } cases[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, STATUS_INVALID_PARAMETER, 1},
        {IOCTL_SERIAL_SET_LINE_CONTROL, STATUS_NOT_SUPPORTED, 2},
        {IOCTL_SERIAL_SET_HANDFLOW, STATUS_INVALID_PARAMETER, 4},
        {IOCTL_SERIAL_SET_RTS, STATUS_DEVICE_REMOVED, 6},
    };
    const DCB dcb = Dcb(CBR_9600, [](DCB &d) {
        d.fDtrControl = DTR_CONTROL_ENABLE;
        d.fRtsControl = RTS_CONTROL_ENABLE;
    });
    CommHandle h = Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        port().ClearCalls();
        port().Refuse(c.refused, c.status);
        EXPECT_NT(c.status, SetCommState(h, dcb));
        EXPECT_EQ(Codes(port().Calls()), std::vector<ULONG>(all.begin(), all.begin() + c.sent));
        port().Accept(c.refused);
    }
}

TEST_F(SerialCommTest, SetCommStateRefusesUncheckableDcbsWithoutSendingAnything)
{
    struct Case {
        const char *name;
        std::function<void(DCB &)> change;
    } cases[] = {
        {"4 data bits", [](DCB &d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB &d) { d.ByteSize = 9; }},
        {"parity past space", [](DCB &d) { d.Parity = SPACEPARITY + 1; }},
        {"stop bits past two", [](DCB &d) { d.StopBits = TWOSTOPBITS + 1; }},
        {"DTR control 3", [](DCB &d) { d.fDtrControl = 3; }},
        {"XON equals XOFF", [](DCB &d) { d.XoffChar = d.XonChar; }},
    };
    CommHandle h = Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NT(STATUS_INVALID_PARAMETER, SetCommState(h, Dcb(CBR_9600, c.change)));
    }
    EXPECT_TRUE(port().Calls().empty());
}

TEST_F(SerialCommTest, GetCommStateReadsFourRecordsAndWritesNothingWhenOneIsRefused)
{
    port().Answer(IOCTL_SERIAL_GET_BAUD_RATE, SERIAL_BAUD_RATE{19200});
    port().Answer(IOCTL_SERIAL_GET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BIT_1, ODD_PARITY, 7});
    port().Answer(IOCTL_SERIAL_GET_CHARS, SERIAL_CHARS{4, 5, 6, 7, 8, 9});
    // Unknown bits around the fields are ignored; limits are narrowed to WORD.
    port().Answer(IOCTL_SERIAL_GET_HANDFLOW,
                  SERIAL_HANDFLOW{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE | SERIAL_DCD_HANDSHAKE,
                                  SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE | SERIAL_BREAK_CHAR, 100, 200});
    CommHandle h = Open();
    DCB dcb;
    ASSERT_NT_SUCCESS(GetCommState(h, &dcb));
    EXPECT_EQ(port().Calls(), (std::vector<Call>{{IOCTL_SERIAL_GET_BAUD_RATE, {}, 4},
                                                 {IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3},
                                                 {IOCTL_SERIAL_GET_CHARS, {}, 6},
                                                 {IOCTL_SERIAL_GET_HANDFLOW, {}, 16}}));
    DCB expected{};
    expected.DCBlength = sizeof(DCB);
    expected.BaudRate = 19200;
    expected.fBinary = 1;
    expected.fParity = 1;
    expected.ByteSize = 7;
    expected.Parity = ODDPARITY;
    expected.StopBits = ONESTOPBIT;
    expected.EofChar = 4;
    expected.ErrorChar = 5;
    expected.EvtChar = 7;
    expected.XonChar = 8;
    expected.XoffChar = 9;
    expected.fDtrControl = DTR_CONTROL_ENABLE;
    expected.fOutxCtsFlow = 1;
    expected.fRtsControl = RTS_CONTROL_HANDSHAKE;
    expected.fInX = 1;
    expected.XonLim = 100;
    expected.XoffLim = 200;
    EXPECT_EQ(Describe(dcb), Describe(expected));

    port().Refuse(IOCTL_SERIAL_GET_CHARS, STATUS_INVALID_DEVICE_STATE);
    port().ClearCalls();
    DCB untouched = Dcb(1234);
    EXPECT_NT(STATUS_INVALID_DEVICE_STATE, GetCommState(h, &untouched));
    EXPECT_EQ(Describe(untouched), Describe(Dcb(1234)));
    EXPECT_EQ(Codes(port().Calls()),
              (std::vector<ULONG>{IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_GET_CHARS}));
}

TEST_F(SerialCommTest, ClearCommErrorMapsErrorsAndHoldReasons)
{
    struct Case {
        const char *name;
        SERIAL_STATUS status;
        DWORD errors;
        std::function<void(COMSTAT &)> expect;
    } cases[] = {
        {"break", {SERIAL_ERROR_BREAK, 0, 0, 0, FALSE, FALSE}, CE_BREAK, {}},
        {"framing", {SERIAL_ERROR_FRAMING, 0, 0, 0, FALSE, FALSE}, CE_FRAME, {}},
        {"overrun", {SERIAL_ERROR_OVERRUN, 0, 0, 0, FALSE, FALSE}, CE_OVERRUN, {}},
        {"queue overrun", {SERIAL_ERROR_QUEUEOVERRUN, 0, 0, 0, FALSE, FALSE}, CE_RXOVER, {}},
        {"parity", {SERIAL_ERROR_PARITY, 0, 0, 0, FALSE, FALSE}, CE_RXPARITY, {}},
        {"CTS", {0, SERIAL_TX_WAITING_FOR_CTS, 0, 0, FALSE, FALSE}, 0, [](COMSTAT &c) { c.fCtsHold = 1; }},
        {"DSR", {0, SERIAL_TX_WAITING_FOR_DSR, 0, 0, FALSE, FALSE}, 0, [](COMSTAT &c) { c.fDsrHold = 1; }},
        {"DCD", {0, SERIAL_TX_WAITING_FOR_DCD, 0, 0, FALSE, FALSE}, 0, [](COMSTAT &c) { c.fRlsdHold = 1; }},
        {"XON", {0, SERIAL_TX_WAITING_FOR_XON, 0, 0, FALSE, FALSE}, 0, [](COMSTAT &c) { c.fXoffHold = 1; }},
        {"XOFF sent", {0, SERIAL_TX_WAITING_XOFF_SENT, 0, 0, FALSE, FALSE}, 0, [](COMSTAT &c) { c.fXoffSent = 1; }},
        {"no COMSTAT flag", {0, SERIAL_TX_WAITING_ON_BREAK | SERIAL_RX_WAITING_FOR_DSR, 0, 0, FALSE, FALSE}, 0, {}},
        {"queues, EOF, immediate",
         {0, 0, 17, 4096, TRUE, TRUE},
         0,
         [](COMSTAT &c) {
             c.cbInQue = 17;
             c.cbOutQue = 4096;
             c.fEof = 1;
             c.fTxim = 1;
         }},
    };
    CommHandle h = Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port().Answer(IOCTL_SERIAL_GET_COMMSTATUS, c.status);
        port().ClearCalls();
        DWORD errors = 0xFFFF;
        COMSTAT stat;
        ASSERT_NT_SUCCESS(ClearCommError(h, &errors, &stat));
        EXPECT_EQ(port().Calls(), (std::vector<Call>{{IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS)}}));
        EXPECT_EQ(errors, c.errors);
        COMSTAT expected{};
        if (c.expect) c.expect(expected);
        EXPECT_EQ(Bytes(stat), Bytes(expected));
    }
    EXPECT_NT_SUCCESS(ClearCommError(h, nullptr, nullptr)); // both outputs are optional

    port().Refuse(IOCTL_SERIAL_GET_COMMSTATUS, STATUS_DEVICE_REMOVED);
    DWORD errors = 0xFFFF;
    EXPECT_NT(STATUS_DEVICE_REMOVED, ClearCommError(h, &errors, nullptr));
    EXPECT_EQ(errors, 0xFFFFu);
}

TEST_F(SerialCommTest, EscapeCommFunctionSendsOneLineRequest)
{
    struct Case {
        DWORD function;
        ULONG code;
    } cases[] = {
        {SETXOFF, IOCTL_SERIAL_SET_XOFF},         {SETXON, IOCTL_SERIAL_SET_XON},
        {SETRTS, IOCTL_SERIAL_SET_RTS},           {CLRRTS, IOCTL_SERIAL_CLR_RTS},
        {SETDTR, IOCTL_SERIAL_SET_DTR},           {CLRDTR, IOCTL_SERIAL_CLR_DTR},
        {SETBREAK, IOCTL_SERIAL_SET_BREAK_ON},    {CLRBREAK, IOCTL_SERIAL_SET_BREAK_OFF},
    };
    CommHandle h = Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        port().ClearCalls();
        EXPECT_NT_SUCCESS(EscapeCommFunction(h, c.function));
        EXPECT_EQ(port().Calls(), (std::vector<Call>{{c.code, {}, 0}}));
    }
    port().ClearCalls();
    for (DWORD undocumented : {0u, 7u, 10u})
        EXPECT_NT(STATUS_INVALID_PARAMETER, EscapeCommFunction(h, undocumented)) << undocumented;
    EXPECT_TRUE(port().Calls().empty());
    port().Refuse(IOCTL_SERIAL_SET_BREAK_ON, STATUS_NOT_SUPPORTED);
    EXPECT_NT(STATUS_NOT_SUPPORTED, EscapeCommFunction(h, SETBREAK));
}

TEST_F(SerialCommTest, SettersSendOneRecordAndReturnARefusalUnchanged)
{
    struct Case {
        const char *name;
        std::function<NTSTATUS(CommHandle &)> call;
        Call expected;
    } cases[] = {
        {"PurgeComm", [](CommHandle &h) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXABORT); },
         {IOCTL_SERIAL_PURGE, Ulong(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXABORT), 0}},
        {"SetupComm", [](CommHandle &h) { return SetupComm(h, 4096, 1024); },
         {IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(SERIAL_QUEUE_SIZE{4096, 1024}), 0}},
        {"TransmitCommChar", [](CommHandle &h) { return TransmitCommChar(h, '\x93'); },
         {IOCTL_SERIAL_IMMEDIATE_CHAR, {0x93}, 0}},
        {"SetCommMask", [](CommHandle &h) { return SetCommMask(h, EV_RXCHAR | EV_CTS | EV_ERR); },
         {IOCTL_SERIAL_SET_WAIT_MASK, Ulong(SERIAL_EV_RXCHAR | SERIAL_EV_CTS | SERIAL_EV_ERR), 0}},
        {"SetCommTimeouts", [](CommHandle &h) { return SetCommTimeouts(h, {MAXULONG, 2, 3, 4, 5}); },
         {IOCTL_SERIAL_SET_TIMEOUTS, Bytes(SERIAL_TIMEOUTS{MAXULONG, 2, 3, 4, 5}), 0}},
    };
    CommHandle h = Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        port().ClearCalls();
        EXPECT_NT_SUCCESS(c.call(h));
        EXPECT_EQ(port().Calls(), std::vector<Call>{c.expected});
        port().Refuse(c.expected.code, STATUS_INVALID_DEVICE_STATE);
        EXPECT_NT(STATUS_INVALID_DEVICE_STATE, c.call(h));
    }
}

TEST_F(SerialCommTest, GettersReadOneRecord)
{
    CommHandle h = Open();
    ASSERT_NT_SUCCESS(SetCommMask(h, EV_RXFLAG | EV_RING));
    ASSERT_NT_SUCCESS(SetCommTimeouts(h, {10, 20, 30, 40, 50}));
    port().Answer(IOCTL_SERIAL_GET_MODEMSTATUS, ULONG(SERIAL_CTS_STATE | SERIAL_DCD_STATE));
    SERIAL_COMMPROP props{};
    props.PacketLength = sizeof props;
    props.PacketVersion = 2;
    props.ServiceMask = SERIAL_SP_SERIALCOMM;
    props.MaxTxQueue = 1;
    props.MaxRxQueue = 2;
    props.MaxBaud = SERIAL_BAUD_USER;
    props.ProvSubType = SERIAL_SP_MODEM;
    props.ProvCapabilities = SERIAL_PCF_RTSCTS | SERIAL_PCF_TOTALTIMEOUTS;
    props.SettableParams = SERIAL_SP_BAUD;
    props.SettableBaud = SERIAL_BAUD_9600 | SERIAL_BAUD_USER;
    props.SettableData = SERIAL_DATABITS_8;
    props.SettableStopParity = SERIAL_STOPBITS_10 | SERIAL_PARITY_NONE;
    props.CurrentTxQueue = 3;
    props.CurrentRxQueue = 4;
    props.ProvSpec1 = 5;
    props.ProvSpec2 = 6;
    port().Answer(IOCTL_SERIAL_GET_PROPERTIES, props);
    port().ClearCalls();

    DWORD mask = 0, modem = 0;
    COMMTIMEOUTS timeouts{};
    COMMPROP prop{};
    ASSERT_NT_SUCCESS(GetCommMask(h, &mask));
    ASSERT_NT_SUCCESS(GetCommTimeouts(h, &timeouts));
    ASSERT_NT_SUCCESS(GetCommModemStatus(h, &modem));
    ASSERT_NT_SUCCESS(GetCommProperties(h, &prop));
    EXPECT_EQ(port().Calls(), (std::vector<Call>{{IOCTL_SERIAL_GET_WAIT_MASK, {}, 4},
                                                 {IOCTL_SERIAL_GET_TIMEOUTS, {}, 20},
                                                 {IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4},
                                                 {IOCTL_SERIAL_GET_PROPERTIES, {}, 64}}));
    EXPECT_EQ(mask, EV_RXFLAG | EV_RING);
    EXPECT_EQ(Bytes(timeouts), Bytes(COMMTIMEOUTS{10, 20, 30, 40, 50}));
    EXPECT_EQ(modem, MS_CTS_ON | MS_RLSD_ON);
    EXPECT_EQ(prop.wPacketLength, 64);
    EXPECT_EQ(prop.wPacketVersion, 2);
    EXPECT_EQ(prop.dwServiceMask, SP_SERIALCOMM);
    EXPECT_EQ(prop.dwMaxTxQueue, 1u);
    EXPECT_EQ(prop.dwMaxRxQueue, 2u);
    EXPECT_EQ(prop.dwMaxBaud, BAUD_USER);
    EXPECT_EQ(prop.dwProvSubType, PST_MODEM);
    EXPECT_EQ(prop.dwProvCapabilities, PCF_RTSCTS | PCF_TOTALTIMEOUTS);
    EXPECT_EQ(prop.dwSettableParams, SP_BAUD);
    EXPECT_EQ(prop.dwSettableBaud, BAUD_9600 | BAUD_USER);
    EXPECT_EQ(prop.wSettableData, DATABITS_8);
    EXPECT_EQ(prop.wSettableStopParity, STOPBITS_10 | PARITY_NONE);
    EXPECT_EQ(prop.dwCurrentTxQueue, 3u);
    EXPECT_EQ(prop.dwCurrentRxQueue, 4u);
    EXPECT_EQ(prop.dwProvSpec1, 5u);
    EXPECT_EQ(prop.dwProvSpec2, 6u);

    port().Refuse(IOCTL_SERIAL_GET_MODEMSTATUS, STATUS_DEVICE_NOT_CONNECTED);
    modem = 0xABCD;
    EXPECT_NT(STATUS_DEVICE_NOT_CONNECTED, GetCommModemStatus(h, &modem));
    EXPECT_EQ(modem, 0xABCDu);
}

TEST_F(SerialCommTest, OverlappedWaitCommEventEndsWithTheEventOrIsCancelled)
{
    CommHandle h = Open(true);
    ASSERT_NT_SUCCESS(SetCommMask(h, EV_RXCHAR | EV_CTS));
    port().ClearCalls();

    DWORD events = 0xFFFF;
    io::Overlapped completed;
    ASSERT_NT(STATUS_PENDING, WaitCommEvent(h, &events, &completed));
    EXPECT_EQ(port().Calls(), (std::vector<Call>{{IOCTL_SERIAL_WAIT_ON_MASK, {}, 4}}));
    ASSERT_TRUE(port().CompleteWait(EV_CTS));
    EXPECT_NT_SUCCESS(completed.Wait());
    EXPECT_EQ(completed.Information(), 4u);
    EXPECT_EQ(events, EV_CTS);

    events = 0xFFFF;
    io::Overlapped cancelled;
    ASSERT_NT(STATUS_PENDING, WaitCommEvent(h, &events, &cancelled));
    EXPECT_NT_SUCCESS(CancelIoEx(h, &cancelled));
    EXPECT_NT(STATUS_CANCELLED, cancelled.Wait());
    EXPECT_EQ(events, 0u);
    EXPECT_NT(STATUS_NOT_FOUND, CancelIoEx(h, &cancelled));

    // An overlapped handle needs an Overlapped for the wait.
    port().ClearCalls();
    EXPECT_NT(STATUS_INVALID_PARAMETER, WaitCommEvent(h, &events));
    EXPECT_TRUE(port().Calls().empty());
}

TEST_F(SerialCommTest, SynchronousWaitCommEventReturnsWhenTheEventOccurs)
{
    CommHandle h = Open();
    DWORD events = 0xFFFF;
    NTSTATUS status = STATUS_PENDING;
    std::thread waiter([&] { status = WaitCommEvent(h, &events); });
    port().AwaitHeldWait();
    ASSERT_TRUE(port().CompleteWait(EV_RXCHAR));
    waiter.join();
    EXPECT_NT_SUCCESS(status);
    EXPECT_EQ(events, EV_RXCHAR);
}

TEST_F(SerialCommTest, ReadFileAndWriteFilePassBytesOnBothKindsOfHandle)
{
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped);
        CommHandle h = Open(overlapped);
        io::Overlapped wov, rov;
        DWORD n = 0;
        EXPECT_NT_SUCCESS(overlapped ? WriteFile(h, "AT\r", 3, &n, &wov) : WriteFile(h, "AT\r", 3, &n));
        EXPECT_EQ(n, 3u);
        port().SetToRead("OK\r\n");
        char buffer[16] = {};
        EXPECT_NT_SUCCESS(overlapped ? ReadFile(h, buffer, sizeof buffer, &n, &rov)
                                     : ReadFile(h, buffer, sizeof buffer, &n));
        EXPECT_EQ(std::string(buffer, n), "OK\r\n");
    }
    EXPECT_EQ(port().Written(), "AT\rAT\r");

    CommHandle h = Open(true);
    char buffer[4];
    EXPECT_NT(STATUS_INVALID_PARAMETER, ReadFile(h, buffer, sizeof buffer, nullptr));
}

TEST_F(SerialCommTest, ControlFunctionsOnAnOverlappedHandleWaitForTheirRequests)
{
    port().CompleteAsynchronously(true);
    CommHandle h = Open(true);
    const DCB dcb = StateCases()[1].dcb;
    ASSERT_NT_SUCCESS(SetCommState(h, dcb));
    DCB back;
    ASSERT_NT_SUCCESS(GetCommState(h, &back));
    EXPECT_EQ(Describe(back), Describe(dcb));
    EXPECT_EQ(port().Calls().size(), 8u);

    port().Refuse(IOCTL_SERIAL_SET_CHARS, STATUS_INVALID_PARAMETER);
    port().ClearCalls();
    EXPECT_NT(STATUS_INVALID_PARAMETER, SetCommState(h, dcb));
    EXPECT_EQ(Codes(port().Calls()),
              (std::vector<ULONG>{IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_SET_CHARS}));
}

} // namespace
} // namespace vorn::test
