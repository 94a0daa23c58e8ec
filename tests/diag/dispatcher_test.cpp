// The dispatcher of serial control requests, seen by an application: every
// row's buffer minimum, status and Information, the closed-port gate, and
// codes outside the table.
#include <algorithm>

#include "support/port_fixture.hpp"

namespace vorn::test {
namespace {

// Each test starts with the port already open, so the control requests below reach an open port;
// the wrapping makes a fatal failure in the base setup or in OpenPort end SetUp before the test
// body runs.
class DispatcherTest : public PortTest {
protected:
    void SetUp() override
    {
        // A fatal failure inside a called helper only returns from that helper, so without this
        // check SetUp would go on to open a port that never started.
        ASSERT_NO_FATAL_FAILURE(PortTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }
};

// Each code that needs a buffer, with the side and the minimum.
struct MinimumRow {
    const char *name;
    ULONG code;
    // True when the minimum applies to the input buffer, false when it applies to the output
    // buffer.
    bool input;
    // The smallest length in bytes the row accepts; the test sends one byte less.
    ULONG minimum;
};

// Every minimum is at least 1, so minimum - 1 never wraps; the largest, 64 for GET_PROPERTIES,
// fits the 64-byte buffer below.
const MinimumRow kMinimums[] = {
    {"SET_BAUD_RATE", IOCTL_SERIAL_SET_BAUD_RATE, true, 4},
    {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, true, 8},
    {"SET_LINE_CONTROL", IOCTL_SERIAL_SET_LINE_CONTROL, true, 3},
    {"IMMEDIATE_CHAR", IOCTL_SERIAL_IMMEDIATE_CHAR, true, 1},
    {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, true, 20},
    {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, false, 20},
    {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, false, 4},
    {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, true, 4},
    {"WAIT_ON_MASK", IOCTL_SERIAL_WAIT_ON_MASK, false, 4},
    {"PURGE", IOCTL_SERIAL_PURGE, true, 4},
    {"GET_BAUD_RATE", IOCTL_SERIAL_GET_BAUD_RATE, false, 4},
    {"GET_LINE_CONTROL", IOCTL_SERIAL_GET_LINE_CONTROL, false, 3},
    {"GET_CHARS", IOCTL_SERIAL_GET_CHARS, false, 6},
    {"SET_CHARS", IOCTL_SERIAL_SET_CHARS, true, 6},
    {"GET_HANDFLOW", IOCTL_SERIAL_GET_HANDFLOW, false, 16},
    {"SET_HANDFLOW", IOCTL_SERIAL_SET_HANDFLOW, true, 16},
    {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, false, 4},
    {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, false, 20},
    {"XOFF_COUNTER", IOCTL_SERIAL_XOFF_COUNTER, true, 12},
    {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, false, 64},
    {"GET_DTRRTS", IOCTL_SERIAL_GET_DTRRTS, false, 4},
    {"LSRMST_INSERT", IOCTL_SERIAL_LSRMST_INSERT, true, 1},
    {"CONFIG_SIZE", IOCTL_SERIAL_CONFIG_SIZE, false, 4},
    {"GET_STATS", IOCTL_SERIAL_GET_STATS, false, 24},
    {"GET_MODEM_CONTROL", IOCTL_SERIAL_GET_MODEM_CONTROL, false, 4},
    {"SET_MODEM_CONTROL", IOCTL_SERIAL_SET_MODEM_CONTROL, true, 4},
    {"SET_FIFO_CONTROL", IOCTL_SERIAL_SET_FIFO_CONTROL, true, 4},
};

TEST_P(DispatcherTest, ABufferBelowTheRowsMinimumFailsWithTheFrameworksStatusAndChangesNothing)
{
    // The buffer is filled with 0x5A so that a setter that stored a short buffer anyway would
    // leave a value the checks after the loop would notice.
    std::vector<UCHAR> bytes(64, 0x5A);
    for (const MinimumRow &row : kMinimums) {
        SCOPED_TRACE(row.name);
        // For example, SET_TIMEOUTS is sent with 19 bytes and GET_PROPERTIES asks for 63.
        ULONG shortLength = row.minimum - 1;
        // Input rows send the short buffer as input with no output buffer; output rows send no
        // input and a short output buffer.
        Reply r = row.input ? Control(row.code, bytes.data(), shortLength, nullptr, 0)
                            : Control(row.code, nullptr, 0, bytes.data(), shortLength);
        EXPECT_THAT(r, Replied(STATUS_BUFFER_TOO_SMALL, 0));
    }
    // Nothing was stored by the refused setters.
    EXPECT_EQ(Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate, 1200u);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_WAIT_MASK), 0u);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0u);
}

// A row answered at once: input bytes, output length, status, Information.
struct AnswerRow {
    const char *name;
    ULONG code;
    std::vector<UCHAR> in;
    // Output buffer length handed to the request, 0 for none.
    ULONG out;
    NTSTATUS status;
    // The Information the request must complete with, in bytes.
    ULONG information;
};

// Lays out a ULONG little-endian: U32(9600) gives {0x80, 0x25, 0, 0}.
std::vector<UCHAR> U32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

TEST_P(DispatcherTest, EachRowCompletesWithItsStatusAndInformation)
{
    // A SERIAL_HANDFLOW of four ULONGs: ControlHandShake 1 and FlowReplace 0x40, both limits 0.
    const std::vector<UCHAR> handflow = {1, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The PURGE rows show the mask check: TXCLEAR succeeds and reports the four output bytes,
    // while mask 0 and a bit above 0xF fail with Information 0.
    const AnswerRow rows[] = {
        {"SET_BAUD_RATE", IOCTL_SERIAL_SET_BAUD_RATE, U32(9600), 0, STATUS_SUCCESS, 0},
        {"SET_QUEUE_SIZE", IOCTL_SERIAL_SET_QUEUE_SIZE, std::vector<UCHAR>(8, 0), 0, STATUS_SUCCESS, 0},
        {"SET_LINE_CONTROL", IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0, 8}, 0, STATUS_SUCCESS, 0},
        {"SET_BREAK_ON", IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_SUCCESS, 0},
        {"SET_BREAK_OFF", IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, STATUS_SUCCESS, 0},
        {"SET_TIMEOUTS", IOCTL_SERIAL_SET_TIMEOUTS, std::vector<UCHAR>(20, 0), 0, STATUS_SUCCESS, 0},
        {"GET_TIMEOUTS", IOCTL_SERIAL_GET_TIMEOUTS, {}, 20, STATUS_SUCCESS, 20},
        {"SET_DTR", IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_SUCCESS, 0},
        {"CLR_DTR", IOCTL_SERIAL_CLR_DTR, {}, 0, STATUS_SUCCESS, 0},
        {"RESET_DEVICE", IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0},
        {"SET_RTS", IOCTL_SERIAL_SET_RTS, {}, 0, STATUS_SUCCESS, 0},
        {"CLR_RTS", IOCTL_SERIAL_CLR_RTS, {}, 0, STATUS_SUCCESS, 0},
        {"SET_XOFF", IOCTL_SERIAL_SET_XOFF, {}, 0, STATUS_SUCCESS, 0},
        {"SET_XON", IOCTL_SERIAL_SET_XON, {}, 0, STATUS_SUCCESS, 0},
        {"GET_WAIT_MASK", IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, STATUS_SUCCESS, 4},
        {"SET_WAIT_MASK", IOCTL_SERIAL_SET_WAIT_MASK, U32(0), 0, STATUS_SUCCESS, 0},
        {"PURGE", IOCTL_SERIAL_PURGE, U32(SERIAL_PURGE_TXCLEAR), 4, STATUS_SUCCESS, 4},
        {"PURGE mask 0", IOCTL_SERIAL_PURGE, U32(0), 4, STATUS_INVALID_PARAMETER, 0},
        {"PURGE mask 0x10", IOCTL_SERIAL_PURGE, U32(0x10), 4, STATUS_INVALID_PARAMETER, 0},
        {"GET_BAUD_RATE", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, 4},
        {"GET_LINE_CONTROL", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, 3},
        {"GET_CHARS", IOCTL_SERIAL_GET_CHARS, {}, 6, STATUS_SUCCESS, 6},
        {"SET_CHARS", IOCTL_SERIAL_SET_CHARS, {0, 0, 0, 0, 0x11, 0x13}, 0, STATUS_SUCCESS, 0},
        {"GET_HANDFLOW", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, STATUS_SUCCESS, 16},
        {"SET_HANDFLOW", IOCTL_SERIAL_SET_HANDFLOW, handflow, 0, STATUS_SUCCESS, 0},
        {"GET_MODEMSTATUS", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, 4},
        {"GET_COMMSTATUS", IOCTL_SERIAL_GET_COMMSTATUS, {}, 20, STATUS_SUCCESS, 20},
        {"XOFF_COUNTER", IOCTL_SERIAL_XOFF_COUNTER, std::vector<UCHAR>(12, 0), 0, STATUS_INVALID_PARAMETER, 0},
        {"GET_PROPERTIES", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, STATUS_SUCCESS, 64},
        {"GET_DTRRTS", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, 4},
        {"LSRMST_INSERT off", IOCTL_SERIAL_LSRMST_INSERT, {0}, 0, STATUS_SUCCESS, 0},
        {"LSRMST_INSERT on", IOCTL_SERIAL_LSRMST_INSERT, {0xFF}, 0, STATUS_INVALID_PARAMETER, 0},
        {"CONFIG_SIZE", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, STATUS_SUCCESS, 4},
        {"GET_STATS", IOCTL_SERIAL_GET_STATS, {}, 24, STATUS_SUCCESS, 24},
        {"CLEAR_STATS", IOCTL_SERIAL_CLEAR_STATS, {}, 0, STATUS_SUCCESS, 0},
        {"GET_MODEM_CONTROL", IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4, STATUS_SUCCESS, 4},
        {"SET_MODEM_CONTROL", IOCTL_SERIAL_SET_MODEM_CONTROL, U32(3), 0, STATUS_SUCCESS, 0},
        {"SET_FIFO_CONTROL", IOCTL_SERIAL_SET_FIFO_CONTROL, U32(0xC1), 0, STATUS_SUCCESS, 0},
        {"GET_COMMCONFIG", IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, STATUS_INVALID_PARAMETER, 0},
        {"SET_COMMCONFIG", IOCTL_SERIAL_SET_COMMCONFIG, std::vector<UCHAR>(64, 0), 0, STATUS_INVALID_PARAMETER, 0},
        {"a serial code past the table", CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x40, METHOD_BUFFERED, FILE_ANY_ACCESS),
         {}, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const AnswerRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<UCHAR> in = row.in;
        // The output vector always has at least one byte, but a row with out 0 still sends a null
        // pointer, as an empty input does.
        std::vector<UCHAR> out(std::max<ULONG>(row.out, 1), 0xA5);
        Reply r = Control(row.code, in.empty() ? nullptr : in.data(), static_cast<ULONG>(in.size()),
                          row.out == 0 ? nullptr : out.data(), row.out);
        EXPECT_THAT(r, Replied(row.status, row.information));
    }
}

TEST_P(DispatcherTest, AnInvalidCodeIsTracedWithItsFourParts)
{
    // CTL_CODE packs DeviceType 0x22 into bits 16-31, access 2 into bits 14-15, function 0x123
    // into bits 2-13 and method 0 into bits 0-1: 0x0022848C.
    const ULONG code = CTL_CODE(0x22, 0x123, METHOD_BUFFERED, FILE_WRITE_ACCESS);
    // Cleared first so that the traces checked below come from this request alone.
    capture_->Clear();
    EXPECT_THAT(Control(code, nullptr, 0, nullptr, 0), Replied(STATUS_INVALID_PARAMETER, 0));
    // IsSupersetOf needs each listed string to equal some whole trace line; other lines may appear
    // too.
    EXPECT_THAT(Traces(), ::testing::IsSupersetOf({"Invalid IOCTL", "DeviceType = 0x22", "Access = 0x2",
                                                   "Function = 0x123", "Method = 0x0"}));
}

TEST_P(DispatcherTest, LineControlAnswersThreeBytesWhateverTheBufferLength)
{
    // Sixteen bytes of 0xEE: only the first three may change, proving the answer is three bytes
    // even with room for more.
    std::vector<UCHAR> out(16, 0xEE);
    EXPECT_THAT(Control(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, out.data(), 16), Replied(STATUS_SUCCESS, 3));
    // The line settings the port reports after opening: one stop bit, even parity, eight data
    // bits.
    EXPECT_EQ(out[0], STOP_BIT_1);
    EXPECT_EQ(out[1], EVEN_PARITY);
    EXPECT_EQ(out[2], 8);
    EXPECT_TRUE(std::all_of(out.begin() + 3, out.end(), [](UCHAR b) { return b == 0xEE; }));
}

TEST_P(DispatcherTest, APurgeReportsNoMoreThanTheCallersOutputBufferHolds)
{
    ULONG mask = SERIAL_PURGE_TXCLEAR;
    // With no output buffer the purge succeeds with Information 0.
    EXPECT_THAT(Control(IOCTL_SERIAL_PURGE, &mask, sizeof mask, nullptr, 0), Replied(STATUS_SUCCESS, 0));
    UCHAR two[2] = {};
    // With two output bytes the purge reports 2, not the 4 it reports when given four bytes in the
    // table above.
    EXPECT_THAT(Control(IOCTL_SERIAL_PURGE, &mask, sizeof mask, two, sizeof two), Replied(STATUS_SUCCESS, 2));
}

TEST_P(DispatcherTest, ControlRequestsWithoutAnOpenPortAreRefused)
{
    // A kernel-mode client may send to the device object without opening
    // the port: the request meets a closed port.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(port_.fileObject()->DeviceObject);
    ASSERT_NT_SUCCESS(port_.Close());
    // A getter, a setter and a code the table refuses anyway: all three fail with
    // STATUS_INVALID_DEVICE_REQUEST, so the closed-port gate acts before the table is consulted.
    for (ULONG code : {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_GET_COMMCONFIG}) {
        SCOPED_TRACE(code);
        ULONG out = 0;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // FALSE asks for an ordinary, not internal, device control; the event and the status block
        // are locals that the completion fills in.
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, nullptr, 0, &out, sizeof out, FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        // The wait runs only for a pending request, so the status block is filled before it is
        // checked.
        if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_NT(STATUS_INVALID_DEVICE_REQUEST, iosb.Status);
        EXPECT_EQ(iosb.Information, 0u);
    }
    ObDereferenceObject(top);
}

// Each test runs once with each build.
INSTANTIATE_TEST_SUITE_P(Builds, DispatcherTest, ::testing::Values(kHspt, kDiag), BuildName);

} // namespace
} // namespace vorn::test
