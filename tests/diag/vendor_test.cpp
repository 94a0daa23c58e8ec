// The vendor interface of a port installed with EnableExtraIO (the test
// installation file sets it for both builds): each code's status,
// Information and bytes, the two held notifications across cancel and
// hibernation, the power answers after a resume; a port installed without
// the switch refuses every vendor code. Also flush and the file-information
// requests a serial port answers itself.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/port_fixture.hpp"
#include "vorn_serial_ioctl.h"
#include "wdm/registry.hpp"

namespace vorn::test {
namespace {

std::string Text(const std::vector<UCHAR> &bytes, size_t n) { return std::string(bytes.begin(), bytes.begin() + n); }

class VendorTest : public PortTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PortTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(OpenPort());
    }

    // A held notification of `code` on the fixture's handle.
    std::unique_ptr<PendingRequest> Notify(ULONG code)
    {
        return std::make_unique<PendingRequest>(port_, code);
    }

    // IOCTL_VORNUSB_SYSTEM_POWER's answer to question `q`: the two bytes.
    std::vector<UCHAR> SystemPower(UCHAR q)
    {
        PendingRequest p(port_, IOCTL_VORNUSB_SYSTEM_POWER, {q, 0xEE}, 2);
        EXPECT_THAT(p.Wait(), Replied(STATUS_SUCCESS, 2));
        return p.out();
    }
    ULONG DevicePower()
    {
        PendingRequest p(port_, IOCTL_VORNUSB_DEVICE_POWER, {}, 4);
        EXPECT_THAT(p.Wait(), Replied(STATUS_SUCCESS, 4));
        return p.Value();
    }
};

// A row of the vendor table: input, output length, outcome and, when the
// request succeeds, the bytes the caller gets back.
struct VendorRow {
    const char *name;
    ULONG code;
    std::vector<UCHAR> in;
    ULONG out;
    NTSTATUS status;
    ULONG information;
    std::string bytes;
};

// The registry path the driver was started with, as Plug and Play spells it.
std::string ServiceKeyOf(const PortBuild &b)
{
    return std::string("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\") + b.service;
}

TEST_P(VendorTest, EachVendorCodeAnswersWithItsStatusInformationAndBytes)
{
    const std::string id(VORN_SERIAL_DRIVER_ID, VORN_SERIAL_DRIVER_ID_SIZE); // with its NUL
    const std::string key = ServiceKeyOf(Build()) + std::string(1, '\0');
    const VendorRow rows[] = {
        {"DUN", WIN2K_DUN_IOCTL, {}, 4, STATUS_NOT_SUPPORTED, 0, ""},
        {"system power: state", IOCTL_VORNUSB_SYSTEM_POWER, {0, 0xEE}, 2, STATUS_SUCCESS, 2, std::string("\0\1", 2)},
        {"system power: off pending", IOCTL_VORNUSB_SYSTEM_POWER, {1, 0xEE}, 2, STATUS_SUCCESS, 2,
         std::string("\1\0", 2)},
        {"system power: unknown question", IOCTL_VORNUSB_SYSTEM_POWER, {7, 0xEE}, 2, STATUS_SUCCESS, 2, "\7\xFF"},
        {"system power: one byte", IOCTL_VORNUSB_SYSTEM_POWER, {0}, 2, STATUS_BUFFER_TOO_SMALL, 0, ""},
        // The answer is cut to the caller's output buffer, never reported past it.
        {"system power: one byte of output", IOCTL_VORNUSB_SYSTEM_POWER, {0, 0xEE}, 1, STATUS_SUCCESS, 1,
         std::string("\0", 1)},
        {"system power: no output buffer", IOCTL_VORNUSB_SYSTEM_POWER, {0, 0xEE}, 0, STATUS_SUCCESS, 0, ""},
        {"device power", IOCTL_VORNUSB_DEVICE_POWER, {}, 4, STATUS_SUCCESS, 4, std::string("\1\0\0\0", 4)},
        {"device power: three bytes", IOCTL_VORNUSB_DEVICE_POWER, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, ""},
        {"driver id", IOCTL_VORNSER_DRIVER_ID, {}, VORN_SERIAL_DRIVER_ID_SIZE, STATUS_SUCCESS, 44, id},
        {"driver id: larger buffer", IOCTL_VORNSER_DRIVER_ID, {}, 64, STATUS_SUCCESS, 44, id},
        {"driver id: 43 bytes", IOCTL_VORNSER_DRIVER_ID, {}, 43, STATUS_BUFFER_TOO_SMALL, 0, ""},
        {"service key", IOCTL_VORNSER_GET_SERVICE_KEY, {}, 256, STATUS_SUCCESS, ULONG(key.size()), key},
        {"service key: no room for the NUL", IOCTL_VORNSER_GET_SERVICE_KEY, {}, ULONG(key.size() - 1),
         STATUS_BUFFER_TOO_SMALL, 0, ""},
        {"send encapsulated", IOCTL_VORNUSB_CDC_SEND_ENCAPSULATED, {1, 2, 3, 4}, 0, STATUS_INVALID_PARAMETER, 0, ""},
        {"get encapsulated", IOCTL_VORNUSB_CDC_GET_ENCAPSULATED, {}, 64, STATUS_INVALID_PARAMETER, 0, ""},
        {"notification: three bytes", IOCTL_VORNSER_WAIT_NOTIFY, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, ""},
        {"device notification: three bytes", IOCTL_VORNUSB_VORNDEV_NOTIFY, {}, 3, STATUS_BUFFER_TOO_SMALL, 0, ""},
    };
    for (const VendorRow &row : rows) {
        SCOPED_TRACE(row.name);
        PendingRequest p(port_, row.code, row.in, row.out);
        EXPECT_THAT(p.Wait(), Replied(row.status, row.information));
        EXPECT_EQ(Text(p.out(), row.bytes.size()), row.bytes);
        // Nothing is written past the answer.
        for (size_t i = row.bytes.size(); i < p.out().size(); ++i) EXPECT_EQ(p.out()[i], 0xA5) << "byte " << i;
    }
}

TEST_P(VendorTest, EachNotificationIsHeldOnceRefusedBesideItselfAndEndsCancelled)
{
    for (ULONG code : {IOCTL_VORNSER_WAIT_NOTIFY, IOCTL_VORNUSB_VORNDEV_NOTIFY}) {
        SCOPED_TRACE(code);
        const ULONG other =
            code == IOCTL_VORNSER_WAIT_NOTIFY ? IOCTL_VORNUSB_VORNDEV_NOTIFY : IOCTL_VORNSER_WAIT_NOTIFY;
        std::unique_ptr<PendingRequest> held = Notify(code);
        EXPECT_FALSE(held->Done());
        // The refusal reports its length only for the port's own
        // notification; as a failure, neither copies the value back.
        PendingRequest second(port_, code, {}, 4);
        EXPECT_THAT(second.Wait(), Replied(STATUS_UNSUCCESSFUL, code == IOCTL_VORNSER_WAIT_NOTIFY ? 4 : 0));
        EXPECT_FALSE(held->Done());
        // The other family has its own slot.
        std::unique_ptr<PendingRequest> beside = Notify(other);
        EXPECT_FALSE(beside->Done());

        EXPECT_NT_SUCCESS(port_.CancelIoEx(&held->overlapped()));
        EXPECT_THAT(held->Wait(), Replied(STATUS_CANCELLED, 0));
        EXPECT_EQ(held->Value(), 0xA5A5A5A5u);
        // The slot is free again.
        std::unique_ptr<PendingRequest> again = Notify(code);
        EXPECT_FALSE(again->Done());
        for (PendingRequest *p : {beside.get(), again.get()}) {
            EXPECT_NT_SUCCESS(port_.CancelIoEx(&p->overlapped()));
            EXPECT_THAT(p->Wait(), Replied(STATUS_CANCELLED, 0));
        }
    }
}

// Hibernation suspends the held notifications (not cancelable meanwhile:
// a cancel takes effect at the resume) and the power questions answer the
// working state again after it.
TEST_P(VendorTest, NotificationsSleepThroughHibernationAndThePowerAnswersComeBackToWorking)
{
    EXPECT_EQ(SystemPower(VORN_SYSTEM_POWER_QUERY_STATE), (std::vector<UCHAR>{0, 1}));
    std::unique_ptr<PendingRequest> notify = Notify(IOCTL_VORNSER_WAIT_NOTIFY);
    std::unique_ptr<PendingRequest> devNotify = Notify(IOCTL_VORNUSB_VORNDEV_NOTIFY);

    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemHibernate));
    EXPECT_NT_SUCCESS(port_.CancelIoEx(&notify->overlapped()));
    EXPECT_FALSE(notify->Done());
    EXPECT_FALSE(devNotify->Done());
    // A question asked meanwhile waits for the port to be back.
    PendingRequest asked(port_, IOCTL_VORNUSB_SYSTEM_POWER, {VORN_SYSTEM_POWER_QUERY_OFF_PENDING, 0xEE}, 2);
    EXPECT_FALSE(asked.Done());
    ASSERT_NT_SUCCESS(pnp_->SetSystemPowerState(PowerSystemWorking));

    EXPECT_THAT(notify->Wait(), Replied(STATUS_CANCELLED, 0));
    EXPECT_THAT(asked.Wait(), Replied(STATUS_SUCCESS, 2));
    EXPECT_EQ(asked.out(), (std::vector<UCHAR>{1, 0}));
    EXPECT_EQ(SystemPower(VORN_SYSTEM_POWER_QUERY_STATE), (std::vector<UCHAR>{0, 1}));
    EXPECT_EQ(SystemPower(VORN_SYSTEM_POWER_QUERY_OFF_PENDING), (std::vector<UCHAR>{1, 0}));
    EXPECT_EQ(DevicePower(), ULONG(PowerDeviceD0));

    // The other notification is still held, and cancelable again.
    EXPECT_FALSE(devNotify->Done());
    PendingRequest refused(port_, IOCTL_VORNUSB_VORNDEV_NOTIFY, {}, 4);
    EXPECT_THAT(refused.Wait(), Replied(STATUS_UNSUCCESSFUL, 0));
    EXPECT_NT_SUCCESS(port_.CancelIoEx(&devNotify->overlapped()));
    EXPECT_THAT(devNotify->Wait(), Replied(STATUS_CANCELLED, 0));
}

TEST_P(VendorTest, FlushSucceedsWithNothingAndTheFileInformationAnswersAreAPortsOwn)
{
    io::Overlapped ov;
    (void)port_.Flush(&ov);
    EXPECT_NT(STATUS_SUCCESS, ov.Wait(kRequestWait));
    EXPECT_EQ(ov.Information(), 0u);

    struct Query {
        const char *name;
        FILE_INFORMATION_CLASS infoClass;
        ULONG length;
        NTSTATUS status;
        ULONG_PTR returned;
    };
    const Query queries[] = {
        {"standard", FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION), STATUS_SUCCESS,
         sizeof(FILE_STANDARD_INFORMATION)},
        {"standard, one byte short", FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION) - 1,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"position", FilePositionInformation, sizeof(FILE_POSITION_INFORMATION), STATUS_SUCCESS,
         sizeof(FILE_POSITION_INFORMATION)},
        {"position, one byte short", FilePositionInformation, sizeof(FILE_POSITION_INFORMATION) - 1,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"basic", FileBasicInformation, 64, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Query &q : queries) {
        SCOPED_TRACE(q.name);
        std::vector<UCHAR> buffer(64, 0xA5);
        ULONG_PTR returned = 99;
        EXPECT_NT(q.status, port_.QueryInformation(q.infoClass, buffer.data(), q.length, &returned));
        EXPECT_EQ(returned, q.returned);
        // A port has no size and no position: the answers are zeros.
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + q.returned), std::vector<UCHAR>(q.returned, 0));
    }

    struct Change {
        const char *name;
        FILE_INFORMATION_CLASS infoClass;
        NTSTATUS status;
    };
    const Change changes[] = {
        {"end of file", FileEndOfFileInformation, STATUS_SUCCESS},
        {"allocation", FileAllocationInformation, STATUS_SUCCESS},
        {"position", FilePositionInformation, STATUS_INVALID_PARAMETER},
        {"basic", FileBasicInformation, STATUS_INVALID_PARAMETER},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        const std::vector<UCHAR> zeros(64, 0);
        EXPECT_NT(c.status, port_.SetInformation(c.infoClass, zeros.data(), ULONG(zeros.size())));
    }
    // The port still works.
    ULONG baud = 0;
    EXPECT_THAT(Control(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud), Replied(STATUS_SUCCESS, 4));
}

INSTANTIATE_TEST_SUITE_P(Builds, VendorTest, ::testing::Values(kHspt, kDiag), BuildName);

// A port installed without EnableExtraIO: its phone is the build's test
// phone under the product ID the second installation file gives that switch
// 0 (the fixture's own port, instance 0, keeps it on).
class VendorOffTest : public PortTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PortTest::SetUp());
        // Product ID and serial number: 7E60 becomes 7E6A, 7E61 becomes 7E6B.
        const std::string from = Build().service == std::string("VORNhspt") ? "7E60" : "7E61";
        const std::string to = Build().service == std::string("VORNhspt") ? "7E6A" : "7E6B";
        std::string path = TestsDir() + "/data/" + Build().phone + ".json";
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string json = text.str();
        for (const std::string prefix : {"\"0x", "\"PT"}) {
            size_t at = json.find(prefix + from);
            ASSERT_NE(at, std::string::npos) << prefix + from;
            json.replace(at + prefix.size(), from.size(), to);
        }
        std::shared_ptr<usb::DeviceModel> model;
        std::string error;
        ASSERT_NT_SUCCESS(usb::ParseDeviceModel(json, path, &model, &error)) << error;
        ULONG port = 0;
        ASSERT_NT_SUCCESS(host_->Attach(model, &port));
        pnp_->WaitIdle();
        std::optional<pnp::DeviceInfo> node = pnp_->Find(host_->InstancePath(port));
        ASSERT_TRUE(node.has_value());
        ASSERT_EQ(node->state, pnp::DeviceState::Started) << pnp_->FormatTree();
        ULONG extra = 0xFFFFFFFF;
        ASSERT_NT_SUCCESS(platform().registry().QueryDword(node->softwareKey, "EnableExtraIO", &extra));
        ASSERT_EQ(extra, 0u);
        io::OpenParams params;
        params.overlapped = true;
        ASSERT_NT_SUCCESS(io::Open(std::string(node->portName), params, &off_));
    }
    void TearDown() override
    {
        off_.Close();
        PortTest::TearDown();
    }
    io::Handle off_;
};

TEST_P(VendorOffTest, EveryVendorCodeIsRefusedAsAnInvalidRequest)
{
    struct Row {
        const char *name;
        ULONG code;
        std::vector<UCHAR> in;
        ULONG out;
    };
    const Row rows[] = {
        {"DUN", WIN2K_DUN_IOCTL, {}, 4},
        {"notification", IOCTL_VORNSER_WAIT_NOTIFY, {}, 4},
        {"system power", IOCTL_VORNUSB_SYSTEM_POWER, {0, 0xEE}, 2},
        {"device power", IOCTL_VORNUSB_DEVICE_POWER, {}, 4},
        {"device notification", IOCTL_VORNUSB_VORNDEV_NOTIFY, {}, 4},
        {"driver id", IOCTL_VORNSER_DRIVER_ID, {}, VORN_SERIAL_DRIVER_ID_SIZE},
        {"service key", IOCTL_VORNSER_GET_SERVICE_KEY, {}, 256},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PendingRequest p(off_, row.code, row.in, row.out);
        EXPECT_THAT(p.Wait(), Replied(STATUS_INVALID_PARAMETER, 0));
    }
    // The same request on the port installed with the switch is served.
    ASSERT_NO_FATAL_FAILURE(OpenPort());
    PendingRequest id(port_, IOCTL_VORNSER_DRIVER_ID, {}, VORN_SERIAL_DRIVER_ID_SIZE);
    EXPECT_THAT(id.Wait(), Replied(STATUS_SUCCESS, VORN_SERIAL_DRIVER_ID_SIZE));
}

INSTANTIATE_TEST_SUITE_P(Builds, VendorOffTest, ::testing::Values(kHspt, kDiag), BuildName);

} // namespace
} // namespace vorn::test
