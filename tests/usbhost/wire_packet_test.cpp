// The unpaced wire: transfers cut into packets of the pipe's maximum size,
// where IN transfers end, the statistics of a known sequence, the thread
// and IRQL completions arrive on, and an endpoint's delay fault on the
// platform clock.
#include <gmock/gmock.h>

#include "support/wire_fixture.hpp"
#include "wdm/irql.hpp"

namespace vorn::test {
namespace {

using ::testing::ElementsAreArray;

std::vector<UCHAR> Pattern(size_t n, UCHAR seed = 1)
{
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<UCHAR>(seed + i * 7);
    return v;
}

class WirePacketTest : public WireTest {
protected:
    void SetUp() override
    {
        WireTest::SetUp();
        Start(usb::WireMode::Unpaced);
    }
};

TEST_F(WirePacketTest, OutTransfersMoveInMaxPacketSizePackets)
{
    // The scripted function ends a message at a short packet: what it sees
    // shows where the packets were cut.
    UrbRequest r(pdo_);
    r.BulkOut(Pipe(0x01), Pattern(1300));
    ASSERT_NT_SUCCESS(r.Call());
    EXPECT_EQ(r.length(), 1300u);
    EXPECT_THAT(Scripted().TakeMessage().value_or(std::vector<UCHAR>{}), ElementsAreArray(Pattern(1300)));
    EXPECT_EQ(Stats().packets, 3u); // 512 + 512 + 276

    // A whole number of packets ends nothing: the message stays open until
    // the zero-length packet of a transfer of 0 bytes.
    r.BulkOut(Pipe(0x01), Pattern(1024, 9));
    ASSERT_NT_SUCCESS(r.Call());
    EXPECT_EQ(Scripted().MessageCount(), 0u);
    EXPECT_EQ(Scripted().OpenMessage().size(), 1024u);
    r.BulkOut(Pipe(0x01), {});
    ASSERT_NT_SUCCESS(r.Call());
    EXPECT_USBD(USBD_STATUS_SUCCESS, r.usbd());
    EXPECT_THAT(Scripted().TakeMessage().value_or(std::vector<UCHAR>{}), ElementsAreArray(Pattern(1024, 9)));

    usb::WireStats s = Stats();
    EXPECT_EQ(s.packets, 6u);
    EXPECT_EQ(s.zeroLengthPackets, 1u);
    EXPECT_EQ(s.bytesOut, 2324u);
    EXPECT_EQ(s.transfers, 3u);
}

TEST_F(WirePacketTest, InTransfersEndOnFullBufferShortPacketOrZeroLengthPacket)
{
    struct Case {
        const char *name;
        size_t sent;     // the device's message
        bool zlp;        // followed by a zero-length packet when it fills whole packets
        ULONG buffer;    // the host's transfer length
        ULONG received;  // what the transfer ends with
        uint64_t packets, zeroLengthPackets;
    };
    const Case cases[] = {
        {"short packet", 1000, true, 2048, 1000, 2, 0},
        {"zero-length packet", 1024, true, 2048, 1024, 3, 1},
        {"full buffer", 1024, false, 1024, 1024, 2, 0},
        // The buffer is full before the zero-length packet, which then ends
        // the next transfer with no data.
        {"full buffer before the zero-length packet", 512, true, 512, 512, 1, 0},
        {"the zero-length packet left behind", 0, false, 512, 0, 1, 1},
    };
    UrbRequest r(pdo_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_->ResetStats();
        if (c.sent) Scripted().Send(Pattern(c.sent, 3), c.zlp);
        r.Bulk(Pipe(0x81), c.buffer);
        ASSERT_NT_SUCCESS(r.Call());
        EXPECT_USBD(USBD_STATUS_SUCCESS, r.usbd());
        EXPECT_EQ(r.length(), c.received);
        EXPECT_THAT(r.data(), ElementsAreArray(Pattern(c.received, 3)));
        usb::WireStats s = Stats();
        EXPECT_EQ(s.packets, c.packets);
        EXPECT_EQ(s.zeroLengthPackets, c.zeroLengthPackets);
        EXPECT_EQ(s.bytesIn, c.received);
        EXPECT_EQ(s.transfers, 1u);
    }

    // A packet larger than what is left of the buffer is babble; the pipe
    // halts and refuses what follows until it is reset.
    Scripted().Send(Pattern(512), false);
    r.Bulk(Pipe(0x81), 100);
    EXPECT_NT(STATUS_UNSUCCESSFUL, r.Call());
    EXPECT_USBD(USBD_STATUS_BABBLE_DETECTED, r.usbd());
    r.Bulk(Pipe(0x81), 512);
    EXPECT_NT(STATUS_UNSUCCESSFUL, r.Call());
    EXPECT_USBD(USBD_STATUS_ENDPOINT_HALTED, r.usbd());
}

TEST_F(WirePacketTest, StatisticsOfAKnownSequenceAreExact)
{
    // GET_DESCRIPTOR(DEVICE): SETUP, one 18-byte data packet, status.
    UCHAR descriptor[18] = {};
    UrbRequest control(pdo_);
    UsbBuildGetDescriptorRequest(&control.urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, descriptor, nullptr, sizeof descriptor, nullptr);
    ASSERT_NT_SUCCESS(control.Call());
    EXPECT_EQ(control.urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(descriptor[1], USB_DEVICE_DESCRIPTOR_TYPE);

    UrbRequest r(pdo_);
    r.BulkOut(Pipe(0x02), std::vector<UCHAR>(1300)); // 3 packets to the sink
    ASSERT_NT_SUCCESS(r.Call());
    r.BulkOut(Pipe(0x02), {}); // a zero-length packet
    ASSERT_NT_SUCCESS(r.Call());
    r.Bulk(Pipe(0x82), 1024); // 2 full packets from the source
    ASSERT_NT_SUCCESS(r.Call());
    std::vector<UCHAR> expected(1024);
    usb::FillStream(Stream().seed(), 0, expected);
    EXPECT_THAT(r.data(), ElementsAreArray(expected));

    usb::WireStats s = Stats();
    EXPECT_EQ(s.packets, 9u);
    EXPECT_EQ(s.zeroLengthPackets, 1u);
    EXPECT_EQ(s.bytesIn, 18u + 1024u);
    EXPECT_EQ(s.bytesOut, 1300u);
    EXPECT_EQ(s.transfers, 4u);
    EXPECT_EQ(s.controlTransfers, 1u);
    EXPECT_EQ(s.highSpeedBytes, 18u + 1024u + 1300u);
    EXPECT_EQ(s.fullSpeedBytes, 0u);
    EXPECT_EQ(s.microframes, 0u); // unpaced
    EXPECT_EQ(Stream().counters().received, 1300u);
}

TEST_F(WirePacketTest, TransfersCompleteAtDispatchLevelOnAWireThread)
{
    UrbRequest in(pdo_), out(pdo_);
    in.Bulk(Pipe(0x82), 4096);
    out.BulkOut(Pipe(0x02), std::vector<UCHAR>(4096));
    EXPECT_NT(STATUS_PENDING, in.Send());
    EXPECT_NT(STATUS_PENDING, out.Send());
    ASSERT_TRUE(in.Wait());
    ASSERT_TRUE(out.Wait());
    EXPECT_NT_SUCCESS(in.status());
    EXPECT_NT_SUCCESS(out.status());
    EXPECT_EQ(in.completionIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(out.completionIrql(), DISPATCH_LEVEL);
    EXPECT_NE(in.completionThread(), std::this_thread::get_id());
    EXPECT_EQ(in.completionThread(), out.completionThread());

    // A request refused at once completes on the caller's thread.
    UrbRequest bad(pdo_);
    bad.Bulk(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), 64);
    EXPECT_NT(STATUS_INVALID_PARAMETER, bad.Send());
    ASSERT_TRUE(bad.Wait());
    EXPECT_USBD(USBD_STATUS_INVALID_PIPE_HANDLE, bad.usbd());
    EXPECT_EQ(bad.completionThread(), std::this_thread::get_id());
    EXPECT_EQ(bad.completionIrql(), PASSIVE_LEVEL);
}

// A delayed endpoint answers each transfer the fault's delay after that
// transfer was submitted (platform clock); other pipes move meanwhile.
TEST_F(WirePacketTest, ADelayedEndpointAnswersEachTransferItsDelayAfterSubmission)
{
    usb::EndpointFaults faults;
    faults.delayMs = 20;
    model_->SetFaults(0x02, faults);
    UrbRequest first(pdo_), second(pdo_), other(pdo_);
    // A transfer on another pipe: the scheduler has passed over the delayed
    // pipe at the current time when it completes.
    auto otherPipeMoves = [&] {
        other.BulkOut(Pipe(0x01), Pattern(10));
        EXPECT_NT_SUCCESS(other.Call());
    };

    first.BulkOut(Pipe(0x02), Pattern(100));
    EXPECT_NT(STATUS_PENDING, first.Send());
    otherPipeMoves();
    EXPECT_FALSE(first.done());
    clock().AdvanceMs(10);
    second.BulkOut(Pipe(0x02), Pattern(100, 5)); // due 10 ms after the first
    EXPECT_NT(STATUS_PENDING, second.Send());
    clock().AdvanceMs(9);
    otherPipeMoves();
    EXPECT_FALSE(first.done());

    clock().AdvanceMs(1);
    ASSERT_TRUE(first.Wait());
    EXPECT_NT(STATUS_SUCCESS, first.status());
    EXPECT_EQ(first.length(), 100u);
    otherPipeMoves();
    EXPECT_FALSE(second.done());

    clock().AdvanceMs(10);
    ASSERT_TRUE(second.Wait());
    EXPECT_NT(STATUS_SUCCESS, second.status());
    EXPECT_EQ(second.length(), 100u);
    EXPECT_EQ(Stream().counters().received, 200u);
}

} // namespace
} // namespace vorn::test
