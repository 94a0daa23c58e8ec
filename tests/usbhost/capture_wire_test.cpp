// What a controller writes to its capture: the hub's enumeration of a new
// device, then the client's transfers, each as a submission and a
// completion record paired by the IRP's id.
#include <gmock/gmock.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "support/wire_fixture.hpp"
#include "usbhost/capture.hpp"

namespace vorn::test {
namespace {

using ::testing::ElementsAreArray;
using Bytes = std::vector<UCHAR>;

namespace fs = std::filesystem;

struct Record {
    uint64_t irp = 0;
    uint32_t status = 0;
    uint16_t function = 0;
    uint8_t info = 0;
    uint16_t device = 0;
    uint8_t endpoint = 0, transfer = 0;
    int stage = -1;
    Bytes data;
};

std::vector<Record> ReadCapture(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes all{std::istreambuf_iterator<char>(in), {}};
    auto le = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = v << 8 | all[at + i];
        return v;
    };
    std::vector<Record> records;
    for (size_t at = 24; at + 16 <= all.size();) {
        size_t length = le(at + 8, 4);
        size_t p = at + 16;
        if (p + length > all.size()) break;
        Record r;
        size_t header = le(p, 2);
        r.irp = le(p + 2, 8);
        r.status = static_cast<uint32_t>(le(p + 10, 4));
        r.function = static_cast<uint16_t>(le(p + 14, 2));
        r.info = all[p + 16];
        r.device = static_cast<uint16_t>(le(p + 19, 2));
        r.endpoint = all[p + 21];
        r.transfer = all[p + 22];
        if (header == 28) r.stage = all[p + 27];
        r.data.assign(all.begin() + p + header, all.begin() + p + length);
        records.push_back(r);
        at = p + length;
    }
    return records;
}

Bytes GetDescriptor(USHORT value, USHORT index, USHORT length)
{
    return {0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8),
            static_cast<UCHAR>(index), static_cast<UCHAR>(index >> 8), static_cast<UCHAR>(length),
            static_cast<UCHAR>(length >> 8)};
}

class CaptureWireTest : public WireTest {
protected:
    void SetUp() override
    {
        WireTest::SetUp();
        captureFile_ = (fs::temp_directory_path() / ("vorn-wire-" + std::to_string(::getpid()) + ".pcap")).string();
    }
    void TearDown() override
    {
        WireTest::TearDown();
        fs::remove(captureFile_);
    }
    // Closes the capture (the controller flushes it when it goes).
    std::vector<Record> Records()
    {
        host_.reset();
        return ReadCapture(captureFile_);
    }
};

TEST_F(CaptureWireTest, TheHubEnumeratesANewDeviceOnItsDefaultPipe)
{
    Start(usb::WireMode::Unpaced);
    // Replugged, the device is enumerated again at its next address; the
    // statistics count the six control transfers.
    ASSERT_NT_SUCCESS(host_->Detach(port_));
    host_->ResetStats();
    ASSERT_NT_SUCCESS(host_->Attach(model_, &port_));
    usb::WireStats s = Stats();
    EXPECT_EQ(s.controlTransfers, 6u);
    EXPECT_EQ(s.packets, 6u * 3);
    EXPECT_EQ(s.bytesIn, 18u + 9 + 55 + 4 + 6 + 24);

    const Bytes &config = model_->layout().configurations.at(0).bytes;
    const UCHAR serial = model_->deviceDescriptor().iSerialNumber, product = model_->deviceDescriptor().iProduct;
    const std::vector<std::pair<Bytes, Bytes>> expected = {
        {GetDescriptor(0x0100, 0, 18), model_->layout().deviceDescriptor},
        {GetDescriptor(0x0200, 0, 9), Bytes(config.begin(), config.begin() + 9)},
        {GetDescriptor(0x0200, 0, 55), config},
        {GetDescriptor(0x0300, 0, 255), {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04}},
        {GetDescriptor(static_cast<USHORT>(0x0300 | serial), 0x0409, 255), StringDescriptor(u"W1")},
        {GetDescriptor(static_cast<USHORT>(0x0300 | product), 0x0409, 255), StringDescriptor(u"Wire Device")},
    };
    std::vector<Record> records = Records();
    // Both enumerations, at addresses 1 and 2; the select-configuration
    // request sits between them.
    ASSERT_GE(records.size(), 2 * 12 + 2u);
    std::set<uint64_t> ids;
    for (USHORT address : {1, 2}) {
        size_t first = address == 1 ? 0 : 14;
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("address " + std::to_string(address) + ", request " + std::to_string(i));
            const Record &setup = records[first + 2 * i], &complete = records[first + 2 * i + 1];
            EXPECT_EQ(setup.irp, complete.irp);
            EXPECT_GE(setup.irp, 0xFFFF800000000000ull); // the hub's own, in kernel space
            EXPECT_TRUE(ids.insert(setup.irp).second);
            for (const Record *r : {&setup, &complete}) {
                EXPECT_EQ(r->function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
                EXPECT_EQ(r->device, address);
                EXPECT_EQ(r->endpoint, 0x80);
                EXPECT_EQ(r->transfer, usb::kCaptureControl);
            }
            EXPECT_EQ(setup.info, 0);
            EXPECT_EQ(setup.stage, usb::kStageSetup);
            EXPECT_USBD(USBD_STATUS_PENDING, setup.status);
            EXPECT_THAT(setup.data, ElementsAreArray(expected[i].first));
            EXPECT_EQ(complete.info, 1);
            EXPECT_EQ(complete.stage, usb::kStageComplete);
            EXPECT_USBD(USBD_STATUS_SUCCESS, complete.status);
            EXPECT_THAT(complete.data, ElementsAreArray(expected[i].second));
        }
    }
    EXPECT_EQ(records[12].function, URB_FUNCTION_SELECT_CONFIGURATION);
}

TEST_F(CaptureWireTest, BulkTransfersCarryOutDataWhenSubmittedAndInDataWhenCompleted)
{
    Start(usb::WireMode::Unpaced);
    UrbRequest out(pdo_), in(pdo_);
    out.BulkOut(Pipe(0x01), {1, 2, 3});
    ASSERT_NT_SUCCESS(out.Call());
    Scripted().Send(Bytes{9, 8, 7, 6, 5});
    in.Bulk(Pipe(0x81), 512);
    ASSERT_NT_SUCCESS(in.Call());
    const uint64_t outId = reinterpret_cast<uint64_t>(out.irp()), inId = reinterpret_cast<uint64_t>(in.irp());

    std::vector<Record> bulk;
    for (const Record &r : Records())
        if (r.transfer == usb::kCaptureBulk) bulk.push_back(r);
    struct Expected {
        uint64_t irp;
        uint8_t info, endpoint;
        uint32_t status;
        Bytes data;
    };
    const Expected expected[] = {
        {outId, 0, 0x01, static_cast<uint32_t>(USBD_STATUS_PENDING), {1, 2, 3}},
        {outId, 1, 0x01, static_cast<uint32_t>(USBD_STATUS_SUCCESS), {}},
        {inId, 0, 0x81, static_cast<uint32_t>(USBD_STATUS_PENDING), {}},
        {inId, 1, 0x81, static_cast<uint32_t>(USBD_STATUS_SUCCESS), {9, 8, 7, 6, 5}},
    };
    ASSERT_EQ(bulk.size(), std::size(expected));
    for (size_t i = 0; i < bulk.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bulk[i].irp, expected[i].irp);
        EXPECT_EQ(bulk[i].info, expected[i].info);
        EXPECT_EQ(bulk[i].endpoint, expected[i].endpoint);
        EXPECT_EQ(bulk[i].status, expected[i].status);
        EXPECT_EQ(bulk[i].function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        EXPECT_EQ(bulk[i].device, 1);
        EXPECT_EQ(bulk[i].stage, -1);
        EXPECT_THAT(bulk[i].data, ElementsAreArray(expected[i].data));
    }
}

} // namespace
} // namespace vorn::test
