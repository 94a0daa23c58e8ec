// The emulated port settings: defaults, the checks that refuse a setting
// (and leave the earlier one), modem lines, XOFF/XON on the write queue,
// properties, communication status, statistics and the receive queue size.
#include "support/port_fixture.hpp"
#include "wdm/verifier.hpp"

namespace vorn::test {
namespace {

// Each test gets an already opened port, on the high-speed port build and on the diagnostic build
// in turn.
class SettingsTest : public PortTest {
protected:
    void SetUp() override
    {
        // ASSERT_NO_FATAL_FAILURE is what stops SetUp here: an assertion that fails inside the
        // base SetUp or OpenPort returns only from that helper.
        ASSERT_NO_FATAL_FAILURE(PortTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }
    void TearDown() override
    {
        // Plans are cleared before the base TearDown, so no plan a test left armed can fail a call
        // made while the port is closed and the phone removed.
        verifier::ClearFaultPlans();
        PortTest::TearDown();
    }
    // The receive pool's size in bytes, read from CurrentRxQueue of the port properties; the
    // queue-size tests compare it before and after a change.
    ULONG BufferSize() { return Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES).CurrentRxQueue; }
    // The test phones run at high speed with 512-byte packets: 6656-byte
    // receive buffers, 200 of them in the high-speed port build, 140 in the
    // diagnostic port build.
    static constexpr ULONG kReadSize = 6656;
    // The build is told apart by its service name, so the default pool is 6656 × 200 = 1,331,200
    // bytes on the high-speed build and 6656 × 140 = 931,840 bytes on the diagnostic one.
    ULONG Buffers() const { return Build().service == std::string("VORNhspt") ? 200u : 140u; }
};

TEST_P(SettingsTest, AnOpenedPortReportsTheInitialSettings)
{
    // Both flow-control limits start at the whole pool size, not at a fraction of it.
    const ULONG bufferSize = kReadSize * Buffers();
    EXPECT_EQ(BufferSize(), bufferSize);
    EXPECT_EQ(Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 1200u);
    SERIAL_LINE_CONTROL lc = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
    EXPECT_EQ(lc.StopBits, STOP_BIT_1);
    EXPECT_EQ(lc.Parity, EVEN_PARITY);
    EXPECT_EQ(lc.WordLength, 8);
    SERIAL_HANDFLOW hf = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
    EXPECT_EQ(hf.ControlHandShake, SERIAL_DTR_CONTROL);
    EXPECT_EQ(hf.FlowReplace, SERIAL_RTS_CONTROL);
    EXPECT_EQ(hf.XonLimit, LONG(bufferSize));
    EXPECT_EQ(hf.XoffLimit, LONG(bufferSize));
    SERIAL_CHARS chars = Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
    // Compared byte for byte against SERIAL_CHARS in field order: the four event and error
    // characters are zero, and only the XON and XOFF characters are set.
    const UCHAR expected[6] = {0, 0, 0, 0, 0x11, 0x13};
    EXPECT_EQ(std::memcmp(&chars, expected, sizeof expected), 0);
    SERIAL_TIMEOUTS timeouts = Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
    const SERIAL_TIMEOUTS none{};
    EXPECT_EQ(std::memcmp(&timeouts, &none, sizeof none), 0);
    // The modem lines start low, and the modem status reads the fixed 0xF0; later tests check that
    // value is unchanged after other requests.
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0u);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), 0u);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0xF0u);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_CONFIG_SIZE), 0u);
    SERIALPERF_STATS stats = Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
    const SERIALPERF_STATS zero{};
    EXPECT_EQ(std::memcmp(&stats, &zero, sizeof zero), 0);
}

TEST_P(SettingsTest, PropertiesDescribeAnRs232PortWithItsReceiveBuffer)
{
    // The output is prefilled with 0xCC rather than zero, so each zero expected below proves the
    // driver wrote that field instead of leaving it as it was.
    std::vector<UCHAR> raw(sizeof(SERIAL_COMMPROP), 0xCC);
    // The Information must be the full structure size: a shorter reply would leave the tail at
    // 0xCC.
    ASSERT_THAT(Control(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, raw.data(), ULONG(raw.size())),
                Replied(STATUS_SUCCESS, sizeof(SERIAL_COMMPROP)));
    SERIAL_COMMPROP p;
    std::memcpy(&p, raw.data(), sizeof p);
    EXPECT_EQ(p.PacketLength, 64);
    EXPECT_EQ(p.PacketVersion, 2);
    EXPECT_EQ(p.ServiceMask, SERIAL_SP_SERIALCOMM);
    EXPECT_EQ(p.Reserved1, 0u);
    EXPECT_EQ(p.MaxTxQueue, 0u);
    EXPECT_EQ(p.MaxRxQueue, 0u);
    EXPECT_EQ(p.MaxBaud, SERIAL_BAUD_USER);
    EXPECT_EQ(p.ProvSubType, SERIAL_SP_RS232);
    EXPECT_EQ(p.ProvCapabilities, 0xFFu);
    EXPECT_EQ(p.SettableParams, 0x7Fu);
    EXPECT_EQ(p.SettableBaud, 0xFFFFFFFFu);
    EXPECT_EQ(p.SettableData, 0x0008);
    EXPECT_EQ(p.SettableStopParity, 0x1F07);
    EXPECT_EQ(p.CurrentTxQueue, 0u);
    // The current receive queue reported here is the same pool size as BufferSize, 6656 bytes
    // times the build's buffer count.
    EXPECT_EQ(p.CurrentRxQueue, kReadSize * Buffers());
    EXPECT_EQ(p.ProvSpec1, 0u);
    EXPECT_EQ(p.ProvSpec2, 0u);
    EXPECT_EQ(p.ProvChar[0], 0);
}

TEST_P(SettingsTest, LineControlChecksEachByteAndKeepsTheEarlierSettingOnARefusal)
{
    struct Case {
        SERIAL_LINE_CONTROL lc;
        NTSTATUS status;
    };
    const Case cases[] = {
        {{STOP_BITS_2, ODD_PARITY, 8}, STATUS_SUCCESS},
        {{STOP_BIT_1, EVEN_PARITY, 7}, STATUS_INVALID_PARAMETER},  // 8 data bits only
        {{STOP_BITS_1_5, NO_PARITY, 8}, STATUS_INVALID_PARAMETER}, // one and a half stop bits
        {{STOP_BIT_1, 5, 8}, STATUS_INVALID_PARAMETER},            // no such parity
        {{STOP_BIT_1, MARK_PARITY, 8}, STATUS_SUCCESS},
        {{STOP_BIT_1, SPACE_PARITY, 8}, STATUS_SUCCESS},
        {{STOP_BIT_1, NO_PARITY, 9}, STATUS_INVALID_PARAMETER},
    };
    // The cases run in order against one port, so current tracks the last accepted setting: after
    // the first row it is two stop bits, odd parity, 8 bits, and each refused row must leave
    // exactly that.
    SERIAL_LINE_CONTROL current = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.lc.StopBits) << "/" << int(c.lc.Parity) << "/"
                                          << int(c.lc.WordLength));
        EXPECT_THAT(Set(IOCTL_SERIAL_SET_LINE_CONTROL, c.lc), Replied(c.status, 0));
        // Only an accepted row replaces the expected setting; a refusal must leave every byte of
        // the earlier one.
        if (NT_SUCCESS(c.status)) current = c.lc;
        SERIAL_LINE_CONTROL now = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
        EXPECT_EQ(std::memcmp(&now, &current, sizeof now), 0);
    }
}

TEST_P(SettingsTest, BaudRateCharactersAndTimeOutsAreStoredAsGiven)
{
    // The baud rate is stored without a range check: 0 and 0xFFFFFFFF read back unchanged.
    for (ULONG baud : {0u, 115200u, 0xFFFFFFFFu}) {
        EXPECT_THAT(Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{baud}), Replied(STATUS_SUCCESS, 0));
        EXPECT_EQ(Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, baud);
    }

    const SERIAL_CHARS chars{0x1A, 0x3F, 0x7E, 0x0D, 0x05, 0x06};
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_CHARS, chars), Replied(STATUS_SUCCESS, 0));
    SERIAL_CHARS back = Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
    EXPECT_EQ(std::memcmp(&back, &chars, sizeof chars), 0);

    struct Case {
        SERIAL_TIMEOUTS t;
        NTSTATUS status;
    };
    // Of these rows, the only one refused has all three read fields at MAXULONG; MAXULONG in two
    // of them, as in the third row, is taken.
    const Case cases[] = {
        {{MAXULONG, 0, 0, 10, 20}, STATUS_SUCCESS},             // return at once
        {{0, MAXULONG, MAXULONG, 0, 0}, STATUS_SUCCESS},        // both totals at most, no interval
        {{MAXULONG, MAXULONG, 100, 0, 0}, STATUS_SUCCESS},      // wait for the first byte
        {{MAXULONG, MAXULONG, MAXULONG, 1, 2}, STATUS_INVALID_PARAMETER},
    };
    SERIAL_TIMEOUTS current = Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.t.ReadIntervalTimeout << " " << c.t.ReadTotalTimeoutMultiplier
                                          << " " << c.t.ReadTotalTimeoutConstant);
        EXPECT_THAT(Set(IOCTL_SERIAL_SET_TIMEOUTS, c.t), Replied(c.status, 0));
        if (NT_SUCCESS(c.status)) current = c.t;
        SERIAL_TIMEOUTS now = Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
        EXPECT_EQ(std::memcmp(&now, &current, sizeof now), 0);
    }
}

TEST_P(SettingsTest, HandFlowChecksItsBitsAndLimits)
{
    // The limits are checked against the current pool, so the valid range is 0 through size and
    // size + 1 must be refused.
    const LONG size = LONG(BufferSize());
    struct Case {
        const char *what;
        SERIAL_HANDFLOW hf;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"DTR and RTS handshake, limits at the buffer size",
         {SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE, size, size},
         STATUS_SUCCESS},
        {"an invalid control bit", {0x4, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        {"an invalid flow bit", {0, 0x20, 0, 0}, STATUS_INVALID_PARAMETER},
        {"error character", {0, SERIAL_ERROR_CHAR, 0, 0}, STATUS_INVALID_PARAMETER},
        {"null stripping", {0, SERIAL_NULL_STRIPPING, 0, 0}, STATUS_INVALID_PARAMETER},
        {"break character", {0, SERIAL_BREAK_CHAR, 0, 0}, STATUS_INVALID_PARAMETER},
        {"DTR field 3", {SERIAL_DTR_MASK, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        {"negative XON limit", {0, 0, -1, 0}, STATUS_INVALID_PARAMETER},
        {"XON limit past the buffer", {0, 0, size + 1, 0}, STATUS_INVALID_PARAMETER},
        {"negative XOFF limit", {0, 0, 0, -1}, STATUS_INVALID_PARAMETER},
        {"XOFF limit past the buffer", {0, 0, 0, size + 1}, STATUS_INVALID_PARAMETER},
        {"XOFF continue and transmit toggle", {SERIAL_DSR_SENSITIVITY, SERIAL_XOFF_CONTINUE | SERIAL_TRANSMIT_TOGGLE, 0, 0},
         STATUS_SUCCESS},
    };
    // As with line control, the cases chain: a refused row is compared with the last accepted
    // handflow, which is the first row until the final one is taken.
    SERIAL_HANDFLOW current = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THAT(Set(IOCTL_SERIAL_SET_HANDFLOW, c.hf), Replied(c.status, 0));
        if (NT_SUCCESS(c.status)) current = c.hf;
        SERIAL_HANDFLOW now = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
        EXPECT_EQ(std::memcmp(&now, &current, sizeof now), 0);
    }
}

TEST_P(SettingsTest, ModemLinesFollowTheirRequestsUnlessAHandshakeOwnsThem)
{
    // With both lines under a handshake, every direct request to set or clear DTR or RTS is
    // refused.
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 0, 0}),
                Replied(STATUS_SUCCESS, 0));
    for (ULONG code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS})
        EXPECT_THAT(Control(code, nullptr, 0, nullptr, 0), Replied(STATUS_INVALID_PARAMETER, 0)) << std::hex << code;
    // DTR control frees DTR for requests, while transmit toggle keeps RTS owned, so SET_DTR
    // succeeds and SET_RTS is refused.
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE, 0, 0}),
                Replied(STATUS_SUCCESS, 0));
    EXPECT_THAT(Control(IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0), Replied(STATUS_SUCCESS, 0));
    EXPECT_THAT(Control(IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0), Replied(STATUS_INVALID_PARAMETER, 0));
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), ULONG(SERIAL_DTR_STATE));

    EXPECT_THAT(Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{0, SERIAL_RTS_CONTROL, 0, 0}), Replied(STATUS_SUCCESS, 0));
    EXPECT_THAT(Control(IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0), Replied(STATUS_SUCCESS, 0));
    EXPECT_THAT(Control(IOCTL_SERIAL_CLR_DTR, nullptr, 0, nullptr, 0), Replied(STATUS_SUCCESS, 0));
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), ULONG(SERIAL_RTS_STATE));

    // Modem control keeps only the two line bits: 0xFF reads back as 3, both lines up, and the
    // modem status is not affected.
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_MODEM_CONTROL, ULONG(0xFF)), Replied(STATUS_SUCCESS, 0));
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 3u);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0xF0u);

    // Modem control, too, leaves a line a handshake owns as it is: a value
    // that would change one is refused whole, one that keeps it is taken.
    struct Case {
        const char *what;
        SERIAL_HANDFLOW hf;
        ULONG value;
        NTSTATUS status;
        ULONG after;
    };
    // Each row starts from the lines the previous row left, so order matters: the first row starts
    // at 3 and its refusal keeps 3; the third row raises RTS from DTR alone and its refusal keeps
    // SERIAL_DTR_STATE.
    const Case cases[] = {
        {"DTR handshake, DTR dropped", {SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0}, SERIAL_RTS_STATE,
         STATUS_INVALID_PARAMETER, 3},
        {"DTR handshake, DTR kept", {SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, 0, 0}, SERIAL_DTR_STATE, STATUS_SUCCESS,
         SERIAL_DTR_STATE},
        {"RTS handshake, RTS raised", {0, SERIAL_RTS_HANDSHAKE, 0, 0}, 3, STATUS_INVALID_PARAMETER, SERIAL_DTR_STATE},
        {"transmit toggle, DTR dropped", {0, SERIAL_TRANSMIT_TOGGLE, 0, 0}, 0, STATUS_SUCCESS, 0},
        {"transmit toggle, RTS raised", {0, SERIAL_TRANSMIT_TOGGLE, 0, 0}, SERIAL_RTS_STATE, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The handflow itself must be accepted, otherwise the modem-control check would run under
        // a different owner of the lines.
        ASSERT_THAT(Set(IOCTL_SERIAL_SET_HANDFLOW, c.hf), Replied(STATUS_SUCCESS, 0));
        EXPECT_THAT(Set(IOCTL_SERIAL_SET_MODEM_CONTROL, c.value), Replied(c.status, 0));
        EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), c.after);
    }

    // Closing drops both lines.
    ASSERT_NT_SUCCESS(port_.Close());
    // Reopening on the same port_ handle shows both lines low again.
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0u);
}

TEST_P(SettingsTest, XoffHoldsTheWriteQueueUntilOneXon)
{
    // Sent twice to show XOFF does not count: the single XON below is enough to release the queue.
    ASSERT_THAT(Control(IOCTL_SERIAL_SET_XOFF, nullptr, 0, nullptr, 0), Replied(STATUS_SUCCESS, 0));
    ASSERT_THAT(Control(IOCTL_SERIAL_SET_XOFF, nullptr, 0, nullptr, 0), Replied(STATUS_SUCCESS, 0));
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons, SERIAL_TX_WAITING_FOR_XON);

    const char bytes[] = "held";
    io::Overlapped write;
    (void)port_.Write(bytes, 4, nullptr, &write);
    // The write waits in the stopped queue while control requests go on.
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0xF0u);
    EXPECT_FALSE(write.Done());

    ASSERT_THAT(Control(IOCTL_SERIAL_SET_XON, nullptr, 0, nullptr, 0), Replied(STATUS_SUCCESS, 0));
    // Any status but a time-out means the write left the queue once XON was sent.
    EXPECT_NE(write.Wait(kRequestWait), STATUS_TIMEOUT);
    EXPECT_EQ(Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS).HoldReasons, 0u);
}

TEST_P(SettingsTest, CommStatusReportsNothingQueuedOnAnIdlePort)
{
    std::vector<UCHAR> raw(sizeof(SERIAL_STATUS), 0xCC);
    // 20 bytes is the whole SERIAL_STATUS: four ULONGs and two BOOLEANs padded to 4-byte
    // alignment; the 0xCC fill again proves each zero was written.
    ASSERT_THAT(Control(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, raw.data(), ULONG(raw.size())),
                Replied(STATUS_SUCCESS, 20));
    SERIAL_STATUS s;
    std::memcpy(&s, raw.data(), sizeof s);
    EXPECT_EQ(s.Errors, 0u);
    EXPECT_EQ(s.HoldReasons, 0u);
    EXPECT_EQ(s.AmountInInQueue, 0u);
    EXPECT_EQ(s.AmountInOutQueue, 0u);
    EXPECT_FALSE(s.EofReceived);
    EXPECT_FALSE(s.WaitForImmediate);
}

TEST_P(SettingsTest, QueueSizeGrowsThePoolByWholeBuffersAndNeverShrinksIt)
{
    const ULONG size = BufferSize();
    // Asking for the current size changes nothing.
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{size, 0}), Replied(STATUS_SUCCESS, 0));
    EXPECT_EQ(BufferSize(), size);
    // The pool grows in whole 6656-byte buffers: on the high-speed build 1,331,201 bytes becomes
    // 1,337,856.
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{size + 1, 0}), Replied(STATUS_SUCCESS, 0));
    EXPECT_EQ(BufferSize(), size + kReadSize);
    // A smaller request is accepted but never frees buffers; the output-queue size is taken
    // without effect on the pool.
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{1, 0xFFFFFFFF}), Replied(STATUS_SUCCESS, 0));
    EXPECT_EQ(BufferSize(), size + kReadSize);
    // The XOFF limit may now reach the larger pool.
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_HANDFLOW, SERIAL_HANDFLOW{0, 0, 0, LONG(size + kReadSize)}), Replied(STATUS_SUCCESS, 0));
}

TEST_P(SettingsTest, AQueueSizeWhosePoolWouldNotFitIn32BitsIsRefusedWithNothingAllocated)
{
    const ULONG size = BufferSize();
    verifier::FaultPlan plan;
    plan.point = "WdfMemoryCreate";
    // With n at a million the plan does not fail a call here; it is armed so CallsTo has calls to
    // count.
    plan.mode = verifier::FaultMode::EveryNth;
    plan.n = 1000000; // armed only to count the calls
    verifier::AddFaultPlan(plan);
    // Rounded up to whole buffers, 0xFFFFFFFF bytes needs 645,278 buffers, 4,294,970,368 bytes,
    // past 32 bits; the refusal comes before any memory is created.
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{0xFFFFFFFF, 0}),
                Replied(STATUS_INSUFFICIENT_RESOURCES, 0));
    EXPECT_EQ(verifier::CallsTo("WdfMemoryCreate"), 0u);
    EXPECT_EQ(BufferSize(), size);
}

TEST_P(SettingsTest, AFailedGrowthKeepsThePoolItHad)
{
    const ULONG size = BufferSize();
    for (const char *point : {"WdfCollectionCreate", "WdfMemoryCreate", "WdfCollectionAdd"}) {
        SCOPED_TRACE(point);
        verifier::ClearFaultPlans();
        verifier::FaultPlan plan;
        plan.point = point;
        plan.mode = verifier::FaultMode::NthCall;
        // The collection is made once per growth, so its first call fails; memory and add calls
        // fail on the third, with a few new buffers already made.
        plan.n = std::string(point) == "WdfCollectionCreate" ? 1 : 3; // a few buffers in
        verifier::AddFaultPlan(plan);
        // Only a failed collection add reports STATUS_UNSUCCESSFUL; the creation failures report
        // insufficient resources.
        NTSTATUS expected = std::string(point) == "WdfCollectionAdd" ? STATUS_UNSUCCESSFUL : STATUS_INSUFFICIENT_RESOURCES;
        EXPECT_THAT(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{size + 5 * kReadSize, 0}), Replied(expected, 0));
        verifier::ClearFaultPlans();
        // Plans are cleared before reading the size so the properties request runs with no plan
        // armed.
        EXPECT_EQ(BufferSize(), size);
    }
    // With no plan armed, the same five-buffer growth succeeds after the three failed attempts.
    EXPECT_THAT(Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{size + 5 * kReadSize, 0}), Replied(STATUS_SUCCESS, 0));
    EXPECT_EQ(BufferSize(), size + 5 * kReadSize);
}

TEST_P(SettingsTest, ClearingStatisticsAndSettingsSurviveACloseAndReopen)
{
    EXPECT_THAT(Control(IOCTL_SERIAL_CLEAR_STATS, nullptr, 0, nullptr, 0), Replied(STATUS_SUCCESS, 0));
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{57600}).status);
    // Timeouts are set to distinct values so the read-back of the constant, 3, cannot match
    // another field.
    ASSERT_NT_SUCCESS(Set(IOCTL_SERIAL_SET_TIMEOUTS, SERIAL_TIMEOUTS{1, 2, 3, 4, 5}).status);
    ASSERT_NT_SUCCESS(port_.Close());
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    // Baud rate and timeouts survive close and reopen.
    EXPECT_EQ(Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 57600u);
    EXPECT_EQ(Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS).ReadTotalTimeoutConstant, 3u);
    // The pool is made anew at each open.
    EXPECT_EQ(BufferSize(), kReadSize * Buffers());
}

// Every test runs once per build, with BuildName adding the build name to the test name.
INSTANTIATE_TEST_SUITE_P(Builds, SettingsTest, ::testing::Values(kHspt, kDiag), BuildName);

} // namespace
} // namespace vorn::test
