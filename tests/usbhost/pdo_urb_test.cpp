// The URBs a device's PDO serves besides bulk data: descriptors, selecting
// configurations and interfaces, status, class and vendor requests, control
// transfers the stack keeps for itself, pipe resets, the frame number, and
// URBs the stack refuses before they reach the device.
#include <usbcdc.h>

#include <gmock/gmock.h>

#include "support/pdo_fixture.hpp"
#include "usbhost/usbd_status.hpp"

namespace vorn::test {
namespace {

using Bytes = std::vector<UCHAR>;

// A SELECT_CONFIGURATION URB for every interface of a copy of the device's
// configuration descriptor, at alternate setting 0.
struct Selection {
    Bytes config;
    PURB urb = nullptr;
    std::vector<PUSBD_INTERFACE_INFORMATION> entries;

    explicit Selection(const usb::DeviceModel &model) : config(model.layout().configurations.at(0).bytes)
    {
        auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list(cd->bNumInterfaces + 1);
        for (UCHAR i = 0; i < cd->bNumInterfaces; ++i)
            list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, i, 0, -1, -1, -1);
        urb = USBD_CreateConfigurationRequestEx(cd, list.data());
        for (UCHAR i = 0; i < cd->bNumInterfaces; ++i) entries.push_back(list[i].Interface);
    }
    ~Selection() { ExFreePool(urb); }
    Selection(const Selection &) = delete;
    Selection &operator=(const Selection &) = delete;
    PUSB_CONFIGURATION_DESCRIPTOR descriptor() { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data()); }
};

class PdoUrbBase : public PdoTest {
protected:

    // The device's current configuration value, asked over the default pipe.
    UCHAR Configuration()
    {
        UCHAR value = 0xFF;
        UrbRequest r(pdo_);
        r.urb.UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
        r.urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
        r.urb.UrbControlGetConfigurationRequest.TransferBuffer = &value;
        r.urb.UrbControlGetConfigurationRequest.TransferBufferLength = 1;
        EXPECT_NT_SUCCESS(r.Call());
        return value;
    }

    // A bulk OUT transfer to the sink of interface 1 through `pipe`.
    NTSTATUS Write(USBD_PIPE_HANDLE pipe, USBD_STATUS *usbd = nullptr)
    {
        UrbRequest r(pdo_);
        r.BulkOut(pipe, Bytes(100, 0x5A));
        NTSTATUS status = r.Call();
        if (usbd) *usbd = r.usbd();
        return status;
    }

    static void Vendor(UrbRequest &r, USHORT function, bool in, UCHAR request, USHORT value, USHORT index, ULONG length)
    {
        r.buffer.assign(length, 0);
        std::memset(&r.urb, 0, sizeof r.urb);
        UsbBuildVendorRequest(&r.urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              in ? USBD_TRANSFER_DIRECTION_IN : 0, 0, request, value, index,
                              length ? r.buffer.data() : nullptr, nullptr, length, nullptr);
    }

    static void GetStatus(UrbRequest &r, USHORT function, USHORT index, ULONG length = 2)
    {
        r.buffer.assign(length, 0xEE);
        std::memset(&r.urb, 0, sizeof r.urb);
        UsbBuildGetStatusRequest(&r.urb, function, index, r.buffer.data(), nullptr, nullptr);
        r.urb.UrbControlGetStatusRequest.TransferBufferLength = length;
    }

    static void PipeRequest(UrbRequest &r, USHORT function, USBD_PIPE_HANDLE pipe)
    {
        std::memset(&r.urb, 0, sizeof r.urb);
        r.urb.UrbHeader.Function = function;
        r.urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        r.urb.UrbPipeRequest.PipeHandle = pipe;
    }

    static ULONG ControlLength(const UrbRequest &r) { return r.urb.UrbControlTransfer.TransferBufferLength; }
};

// The wire device: a scripted function on interface 0, a source-sink on 1.
class PdoUrbTest : public PdoUrbBase {
protected:
    void SetUp() override
    {
        PdoUrbBase::SetUp();
        Start(usb::WireMode::Unpaced);
    }
};

// The built-in phone, for its communications interfaces.
class PdoCdcUrbTest : public PdoUrbBase {
protected:
    void SetUp() override
    {
        PdoUrbBase::SetUp();
        Start(usb::WireMode::Unpaced, usb::Speed::High, BuiltInJson("default-phone"));
    }
};

TEST_F(PdoUrbTest, DescriptorsComeFromTheDeviceCutToTheBuffer)
{
    const Bytes &device = model_->layout().deviceDescriptor;
    const Bytes &config = model_->layout().configurations.at(0).bytes;
    const UCHAR product = model_->deviceDescriptor().iProduct;
    ASSERT_NE(product, 0);
    struct Case {
        const char *name;
        UCHAR type, index;
        USHORT language;
        ULONG buffer;
        USBD_STATUS usbd;
        Bytes expected;
    } cases[] = {
        {"device", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, USBD_STATUS_SUCCESS, device},
        {"device into a larger buffer", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 64, USBD_STATUS_SUCCESS, device},
        {"configuration head", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, USBD_STATUS_SUCCESS, Bytes(config.begin(), config.begin() + 9)},
        {"whole configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 255, USBD_STATUS_SUCCESS, config},
        {"languages", USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, USBD_STATUS_SUCCESS, {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04}},
        // A stall answers one request; the default pipe works again at once.
        {"a string the device lacks", USB_STRING_DESCRIPTOR_TYPE, 0x77, 0x0409, 255, USBD_STATUS_STALL_PID, {}},
        {"product in English", USB_STRING_DESCRIPTOR_TYPE, product, 0x0409, 255, USBD_STATUS_SUCCESS,
         StringDescriptor(u"Wire Device")},
        {"product string head", USB_STRING_DESCRIPTOR_TYPE, product, 0x0409, 2, USBD_STATUS_SUCCESS,
         {24, USB_STRING_DESCRIPTOR_TYPE}},
    };
    UrbRequest r(pdo_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r.buffer.assign(c.buffer, 0);
        std::memset(&r.urb, 0, sizeof r.urb);
        UsbBuildGetDescriptorRequest(&r.urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), c.type, c.index, c.language,
                                     r.buffer.data(), nullptr, c.buffer, nullptr);
        EXPECT_NT(USBD_SUCCESS(c.usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, r.Call());
        EXPECT_USBD(c.usbd, r.usbd());
        ASSERT_EQ(ControlLength(r), c.expected.size());
        EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + ControlLength(r)), c.expected);
    }
}

TEST_F(PdoUrbTest, SelectConfigurationRefusesBadRequestsAndChangesNothing)
{
    const USBD_PIPE_HANDLE sink = Pipe(0x02);
    struct Case {
        const char *name;
        std::function<void(Selection &)> spoil;
        USBD_STATUS usbd;
    } cases[] = {
        {"an interface the device lacks", [](Selection &s) { s.entries[1]->InterfaceNumber = 9; },
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"an alternate setting the device lacks", [](Selection &s) { s.entries[0]->AlternateSetting = 3; },
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"not a configuration descriptor",
         [](Selection &s) { s.descriptor()->bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE; },
         USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR},
        {"a configuration the device lacks", [](Selection &s) { s.descriptor()->bConfigurationValue = 7; },
         USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR},
        {"a total length shorter than the descriptor", [](Selection &s) { s.descriptor()->wTotalLength = 4; },
         USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR},
        {"the last entry running past the URB", [](Selection &s) { s.urb->UrbHeader.Length -= 4; },
         USBD_STATUS_INVALID_PARAMETER},
        {"a URB shorter than its fixed part",
         [](Selection &s) { s.urb->UrbHeader.Length = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) - 1; },
         USBD_STATUS_INVALID_PARAMETER},
        {"an entry too short for its pipes",
         [](Selection &s) { s.entries[1]->Length -= sizeof(USBD_PIPE_INFORMATION); }, USBD_STATUS_INVALID_PARAMETER},
        {"the same interface twice", [](Selection &s) { s.entries[1]->InterfaceNumber = 0; },
         USBD_STATUS_INVALID_PARAMETER},
        {"a packet size above the endpoint's",
         [](Selection &s) {
             s.entries[0]->Pipes[0].PipeFlags = USBD_PF_CHANGE_MAX_PACKET;
             s.entries[0]->Pipes[0].MaximumPacketSize = 1024;
         },
         USBD_STATUS_INAVLID_PIPE_FLAGS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Selection s(*model_);
        c.spoil(s);
        EXPECT_NT(STATUS_INVALID_PARAMETER, SendUrb(s.urb));
        EXPECT_USBD(c.usbd, s.urb->UrbHeader.Status);
        EXPECT_EQ(s.urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
        // The old configuration and its pipes are still there.
        EXPECT_EQ(Configuration(), 1);
        EXPECT_NT_SUCCESS(Write(sink));
    }

    // The same request unspoiled is taken, with new handles.
    Selection good(*model_);
    ASSERT_NT_SUCCESS(SendUrb(good.urb));
    EXPECT_USBD(USBD_STATUS_SUCCESS, good.urb->UrbHeader.Status);
    EXPECT_NE(good.urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_NE(good.entries[1]->Pipes[1].PipeHandle, sink);
    USBD_STATUS usbd = 0;
    EXPECT_NT(STATUS_INVALID_PARAMETER, Write(sink, &usbd));
    EXPECT_USBD(USBD_STATUS_INVALID_PIPE_HANDLE, usbd);
    EXPECT_NT_SUCCESS(Write(good.entries[1]->Pipes[1].PipeHandle));
}

TEST_F(PdoUrbTest, NoDescriptorDeconfiguresAndRetiresThePipes)
{
    UrbRequest waiting(pdo_);
    waiting.Bulk(Pipe(0x81), 512);
    EXPECT_NT(STATUS_PENDING, waiting.Send());

    URB none{};
    UsbBuildSelectConfigurationRequest(&none, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    EXPECT_NT_SUCCESS(SendUrb(&none));
    EXPECT_USBD(USBD_STATUS_SUCCESS, none.UrbHeader.Status);
    ASSERT_TRUE(waiting.Wait());
    EXPECT_NT(STATUS_CANCELLED, waiting.status());
    EXPECT_USBD(USBD_STATUS_CANCELED, waiting.usbd());
    EXPECT_EQ(Configuration(), 0);

    // Every old pipe handle is unknown now, for transfers and resets alike.
    USBD_STATUS usbd = 0;
    EXPECT_NT(STATUS_INVALID_PARAMETER, Write(Pipe(0x02), &usbd));
    EXPECT_USBD(USBD_STATUS_INVALID_PIPE_HANDLE, usbd);
    UrbRequest reset(pdo_);
    PipeRequest(reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe(0x81));
    EXPECT_NT(STATUS_INVALID_PARAMETER, reset.Call());
    EXPECT_USBD(USBD_STATUS_INVALID_PIPE_HANDLE, reset.usbd());

    // Selecting again gives working pipes.
    std::map<UCHAR, USBD_PIPE_HANDLE> old = pipes_;
    SelectConfiguration();
    EXPECT_EQ(Configuration(), 1);
    EXPECT_NE(Pipe(0x02), old.at(0x02));
    EXPECT_NT_SUCCESS(Write(Pipe(0x02)));
}

TEST_F(PdoUrbTest, SelectInterfaceNeedsTheCurrentConfigurationAndGivesNewHandles)
{
    Selection s(*model_);
    ASSERT_NT_SUCCESS(SendUrb(s.urb));
    const USBD_CONFIGURATION_HANDLE configuration = s.urb->UrbSelectConfiguration.ConfigurationHandle;
    const USBD_PIPE_HANDLE in = s.entries[0]->Pipes[0].PipeHandle, sink = s.entries[1]->Pipes[1].PipeHandle;

    UrbRequest waiting(pdo_);
    waiting.Bulk(in, 512);
    EXPECT_NT(STATUS_PENDING, waiting.Send());

    const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(2);
    std::vector<UCHAR> memory(size);
    auto *urb = reinterpret_cast<PURB>(memory.data());
    auto build = [&](USBD_CONFIGURATION_HANDLE handle, UCHAR number, UCHAR alternate) {
        std::fill(memory.begin(), memory.end(), 0);
        UsbBuildSelectInterfaceRequest(urb, size, handle, number, alternate);
        urb->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(2);
    };
    struct Case {
        const char *name;
        USBD_CONFIGURATION_HANDLE handle;
        UCHAR alternate;
        USHORT entryLength;
        USBD_STATUS usbd;
    } cases[] = {
        {"no configuration handle", nullptr, 0, GET_USBD_INTERFACE_SIZE(2), USBD_STATUS_INVALID_PARAMETER},
        {"a stale configuration handle", reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x1234), 0,
         GET_USBD_INTERFACE_SIZE(2), USBD_STATUS_INVALID_PARAMETER},
        {"an alternate setting the device lacks", configuration, 1, GET_USBD_INTERFACE_SIZE(2),
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"an entry too short for its pipes", configuration, 0, GET_USBD_INTERFACE_SIZE(1), USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        build(c.handle, 0, c.alternate);
        urb->UrbSelectInterface.Interface.Length = c.entryLength;
        EXPECT_NT(STATUS_INVALID_PARAMETER, SendUrb(urb));
        EXPECT_USBD(c.usbd, urb->UrbHeader.Status);
        EXPECT_FALSE(waiting.done());
    }

    // The setting already selected, selected again: the interface's
    // transfers end and its pipes get new handles; other interfaces keep theirs.
    build(configuration, 0, 0);
    ASSERT_NT_SUCCESS(SendUrb(urb));
    ASSERT_TRUE(waiting.Wait());
    EXPECT_NT(STATUS_CANCELLED, waiting.status());
    EXPECT_USBD(USBD_STATUS_CANCELED, waiting.usbd());
    const USBD_PIPE_INFORMATION &newIn = urb->UrbSelectInterface.Interface.Pipes[0];
    EXPECT_EQ(newIn.EndpointAddress, 0x81);
    EXPECT_NE(newIn.PipeHandle, in);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.NumberOfPipes, 2u);
    waiting.Bulk(in, 512);
    EXPECT_NT(STATUS_INVALID_PARAMETER, waiting.Call());
    EXPECT_USBD(USBD_STATUS_INVALID_PIPE_HANDLE, waiting.usbd());
    Scripted().Send(Bytes{1, 2, 3});
    waiting.Bulk(newIn.PipeHandle, 512);
    EXPECT_NT_SUCCESS(waiting.Call());
    EXPECT_EQ(waiting.data(), (Bytes{1, 2, 3}));
    EXPECT_NT_SUCCESS(Write(sink));
}

TEST_F(PdoUrbTest, StatusShowsAHaltedEndpointUntilThePipeIsReset)
{
    UrbRequest status(pdo_), r(pdo_);
    auto statusOf = [&](USHORT function, USHORT index) {
        GetStatus(status, function, index);
        EXPECT_NT_SUCCESS(status.Call());
        EXPECT_EQ(ControlLength(status), 2u);
        return static_cast<USHORT>(status.buffer[0] | status.buffer[1] << 8);
    };
    // Bus-powered, remote wake-up not enabled.
    EXPECT_EQ(statusOf(URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0), 0);
    EXPECT_EQ(statusOf(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0x81), 0);

    Scripted().StallNextIn();
    r.Bulk(Pipe(0x81), 512);
    EXPECT_NT(STATUS_UNSUCCESSFUL, r.Call());
    EXPECT_USBD(USBD_STATUS_STALL_PID, r.usbd());
    EXPECT_EQ(statusOf(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0x81), 1); // ENDPOINT_HALT
    r.Bulk(Pipe(0x81), 512);
    EXPECT_NT(STATUS_UNSUCCESSFUL, r.Call());
    EXPECT_USBD(USBD_STATUS_ENDPOINT_HALTED, r.usbd());

    UrbRequest reset(pdo_);
    PipeRequest(reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe(0x81));
    EXPECT_NT_SUCCESS(reset.Call());
    EXPECT_EQ(statusOf(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0x81), 0);
    Scripted().Send(Bytes{9});
    r.Bulk(Pipe(0x81), 512);
    EXPECT_NT_SUCCESS(r.Call());
    EXPECT_EQ(r.data(), Bytes{9});

    // Two bytes or nothing; an endpoint the configuration lacks stalls.
    GetStatus(status, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 1);
    EXPECT_NT(STATUS_INVALID_PARAMETER, status.Call());
    EXPECT_USBD(USBD_STATUS_INVALID_PARAMETER, status.usbd());
    EXPECT_EQ(ControlLength(status), 0u);
    GetStatus(status, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0x85);
    EXPECT_NT(STATUS_UNSUCCESSFUL, status.Call());
    EXPECT_USBD(USBD_STATUS_STALL_PID, status.usbd());
}

TEST_F(PdoCdcUrbTest, ClassRequestsReachTheCommunicationsInterface)
{
    // The default phone: interface 2 is an ACM control interface, 3 its data interface.
    const USB_CDC_LINE_CODING coding{115200, USB_CDC_STOP_BITS_2, USB_CDC_PARITY_EVEN, 7};
    UrbRequest r(pdo_);
    Vendor(r, URB_FUNCTION_CLASS_INTERFACE, false, USB_CDC_SET_LINE_CODING, 0, 2, sizeof coding);
    std::memcpy(r.buffer.data(), &coding, sizeof coding);
    EXPECT_NT_SUCCESS(r.Call());
    EXPECT_EQ(ControlLength(r), sizeof coding);
    USB_CDC_LINE_CODING set = model_->LineCoding(2);
    EXPECT_EQ(std::memcmp(&set, &coding, sizeof coding), 0);
    EXPECT_EQ(model_->LineCoding(0).dwDTERate, 9600u); // another interface keeps its own

    Vendor(r, URB_FUNCTION_CLASS_INTERFACE, true, USB_CDC_GET_LINE_CODING, 0, 2, 64);
    EXPECT_NT_SUCCESS(r.Call());
    ASSERT_EQ(ControlLength(r), sizeof coding);
    EXPECT_EQ(std::memcmp(r.buffer.data(), &coding, sizeof coding), 0);

    Vendor(r, URB_FUNCTION_CLASS_INTERFACE, false, USB_CDC_SET_CONTROL_LINE_STATE,
           USB_CDC_CONTROL_LINE_DTR | USB_CDC_CONTROL_LINE_RTS, 2, 0);
    EXPECT_NT_SUCCESS(r.Call());
    EXPECT_EQ(model_->ControlLineState(2), USB_CDC_CONTROL_LINE_DTR | USB_CDC_CONTROL_LINE_RTS);

    // The data interface answers no class request.
    Vendor(r, URB_FUNCTION_CLASS_INTERFACE, true, USB_CDC_GET_LINE_CODING, 0, 3, 7);
    EXPECT_NT(STATUS_UNSUCCESSFUL, r.Call());
    EXPECT_USBD(USBD_STATUS_STALL_PID, r.usbd());
    EXPECT_EQ(ControlLength(r), 0u);
}

TEST_F(PdoUrbTest, VendorRequestsStallUnlessTheDeviceAnswersThem)
{
    UrbRequest r(pdo_);
    Vendor(r, URB_FUNCTION_VENDOR_DEVICE, true, 0x42, 0x1234, 5, 16);
    EXPECT_NT(STATUS_UNSUCCESSFUL, r.Call());
    EXPECT_USBD(USBD_STATUS_STALL_PID, r.usbd());
    EXPECT_EQ(ControlLength(r), 0u);

    std::mutex lock;
    std::vector<USB_DEFAULT_PIPE_SETUP_PACKET> seen;
    model_->SetControlHandler([&](const USB_DEFAULT_PIPE_SETUP_PACKET &s, UCHAR *data)
                                  -> std::optional<usb::DeviceModel::ControlOutcome> {
        if (s.bmRequestType.s.Type != BMREQUEST_VENDOR) return std::nullopt;
        std::lock_guard g(lock);
        seen.push_back(s);
        if (s.bmRequestType.s.Dir != BMREQUEST_DEVICE_TO_HOST) return usb::DeviceModel::ControlOutcome{};
        const UCHAR answer[] = {0xDE, 0xAD, 0xBE, 0xEF};
        std::memcpy(data, answer, sizeof answer);
        return usb::DeviceModel::ControlOutcome{false, sizeof answer};
    });
    Vendor(r, URB_FUNCTION_VENDOR_DEVICE, true, 0x42, 0x1234, 5, 16);
    EXPECT_NT_SUCCESS(r.Call());
    EXPECT_USBD(USBD_STATUS_SUCCESS, r.usbd());
    ASSERT_EQ(ControlLength(r), 4u);
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    Vendor(r, URB_FUNCTION_VENDOR_INTERFACE, false, 0x43, 0, 1, 0);
    EXPECT_NT_SUCCESS(r.Call());
    model_->SetControlHandler({});

    std::lock_guard g(lock);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].bmRequestType.B, 0xC0); // IN, vendor, device
    EXPECT_EQ(seen[0].bRequest, 0x42);
    EXPECT_EQ(seen[0].wValue.W, 0x1234);
    EXPECT_EQ(seen[0].wIndex.W, 5);
    EXPECT_EQ(seen[0].wLength, 16);
    EXPECT_EQ(seen[1].bmRequestType.B, 0x41); // OUT, vendor, interface
    EXPECT_EQ(seen[1].wLength, 0);
}

TEST_F(PdoUrbTest, ControlTransfersMayNotChangeWhatTheStackOwns)
{
    struct Case {
        const char *name;
        USHORT function;
        UCHAR requestType, request;
        USHORT value;
        ULONG flags;
        USBD_PIPE_HANDLE pipe;
        USBD_STATUS usbd;
    } cases[] = {
        {"SET_ADDRESS", URB_FUNCTION_CONTROL_TRANSFER, 0x00, USB_REQUEST_SET_ADDRESS, 9, 0, nullptr,
         USBD_STATUS_INVALID_PARAMETER},
        {"SET_CONFIGURATION", URB_FUNCTION_CONTROL_TRANSFER, 0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, nullptr,
         USBD_STATUS_INVALID_PARAMETER},
        {"SET_INTERFACE", URB_FUNCTION_CONTROL_TRANSFER, 0x01, USB_REQUEST_SET_INTERFACE, 0, 0, nullptr,
         USBD_STATUS_INVALID_PARAMETER},
        {"SET_CONFIGURATION, extended", URB_FUNCTION_CONTROL_TRANSFER_EX, 0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0,
         nullptr, USBD_STATUS_INVALID_PARAMETER},
        {"a pipe handle without the default-pipe flag", URB_FUNCTION_CONTROL_TRANSFER, 0x80, USB_REQUEST_GET_STATUS, 0, 0,
         reinterpret_cast<USBD_PIPE_HANDLE>(0x99), USBD_STATUS_INVALID_PIPE_HANDLE},
        {"GET_STATUS", URB_FUNCTION_CONTROL_TRANSFER, 0x80, USB_REQUEST_GET_STATUS, 0, USBD_TRANSFER_DIRECTION_IN,
         nullptr, USBD_STATUS_SUCCESS},
        {"GET_STATUS on the default-pipe flag", URB_FUNCTION_CONTROL_TRANSFER_EX, 0x80, USB_REQUEST_GET_STATUS, 0,
         USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER, reinterpret_cast<USBD_PIPE_HANDLE>(0x99),
         USBD_STATUS_SUCCESS},
    };
    UrbRequest r(pdo_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r.buffer.assign(2, 0xEE);
        std::memset(&r.urb, 0, sizeof r.urb);
        USB_DEFAULT_PIPE_SETUP_PACKET setup{};
        setup.bmRequestType.B = c.requestType;
        setup.bRequest = c.request;
        setup.wValue.W = c.value;
        setup.wLength = 2;
        r.urb.UrbHeader.Function = c.function;
        if (c.function == URB_FUNCTION_CONTROL_TRANSFER) {
            auto &t = r.urb.UrbControlTransfer;
            r.urb.UrbHeader.Length = sizeof t;
            t.PipeHandle = c.pipe;
            t.TransferFlags = c.flags;
            t.TransferBuffer = r.buffer.data();
            t.TransferBufferLength = 2;
            std::memcpy(t.SetupPacket, &setup, sizeof setup);
        } else {
            auto &t = r.urb.UrbControlTransferEx;
            r.urb.UrbHeader.Length = sizeof t;
            t.PipeHandle = c.pipe;
            t.TransferFlags = c.flags;
            t.TransferBuffer = r.buffer.data();
            t.TransferBufferLength = 2;
            std::memcpy(t.SetupPacket, &setup, sizeof setup);
        }
        EXPECT_NT(USBD_SUCCESS(c.usbd) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, r.Call());
        EXPECT_USBD(c.usbd, r.usbd());
        EXPECT_EQ(ControlLength(r), USBD_SUCCESS(c.usbd) ? 2u : 0u);
    }
    // Nothing reached the device: it is still configured.
    EXPECT_EQ(Configuration(), 1);
    EXPECT_NT_SUCCESS(Write(Pipe(0x02)));
}

// CONTROL_TRANSFER_EX's time-out runs on the platform clock from the
// submission: a request the device never answers ends with
// USBD_STATUS_TIMEOUT when it elapses; without a time-out it waits until
// cancelled.
TEST_F(PdoUrbTest, ExtendedControlTransfersTimeOutOnThePlatformClock)
{
    usb::EndpointFaults faults;
    faults.neverComplete = true;
    model_->SetFaults(0x00, faults);
    auto getStatus = [](UrbRequest &r, ULONG timeoutMs) {
        r.buffer.assign(2, 0xEE);
        std::memset(&r.urb, 0, sizeof r.urb);
        auto &t = r.urb.UrbControlTransferEx;
        r.urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER_EX;
        r.urb.UrbHeader.Length = sizeof t;
        t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
        t.TransferBuffer = r.buffer.data();
        t.TransferBufferLength = 2;
        t.Timeout = timeoutMs;
        USB_DEFAULT_PIPE_SETUP_PACKET setup{};
        setup.bmRequestType.B = 0x80;
        setup.bRequest = USB_REQUEST_GET_STATUS;
        setup.wLength = 2;
        std::memcpy(t.SetupPacket, &setup, sizeof setup);
    };
    // The scheduler has passed over the default pipe at the current time
    // once a transfer on a bulk pipe has completed.
    auto bulkMoves = [&] { EXPECT_NT_SUCCESS(Write(Pipe(0x02))); };

    UrbRequest timed(pdo_), untimed(pdo_);
    getStatus(timed, 100);
    EXPECT_NT(STATUS_PENDING, timed.Send());
    clock().AdvanceMs(99);
    bulkMoves();
    EXPECT_FALSE(timed.done());
    clock().AdvanceMs(1);
    ASSERT_TRUE(timed.Wait());
    EXPECT_NT(STATUS_IO_TIMEOUT, timed.status());
    EXPECT_USBD(USBD_STATUS_TIMEOUT, timed.usbd());
    EXPECT_EQ(timed.urb.UrbControlTransferEx.TransferBufferLength, 0u);

    getStatus(untimed, 0);
    EXPECT_NT(STATUS_PENDING, untimed.Send());
    clock().AdvanceMs(60'000);
    bulkMoves();
    EXPECT_FALSE(untimed.done());
    untimed.Cancel();
    ASSERT_TRUE(untimed.Wait());
    EXPECT_NT(STATUS_CANCELLED, untimed.status());
    EXPECT_USBD(USBD_STATUS_CANCELED, untimed.usbd());
}

TEST_F(PdoUrbTest, PipeResetsWaitUntilThePipeIsIdle)
{
    UrbRequest waiting(pdo_), reset(pdo_);
    waiting.Bulk(Pipe(0x81), 512);
    EXPECT_NT(STATUS_PENDING, waiting.Send());
    for (USHORT f : {URB_FUNCTION_SYNC_RESET_PIPE, URB_FUNCTION_SYNC_CLEAR_STALL, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL}) {
        SCOPED_TRACE(usb::UrbFunctionName(f));
        PipeRequest(reset, f, Pipe(0x81));
        EXPECT_NT(STATUS_DEVICE_BUSY, reset.Call());
        EXPECT_USBD(USBD_STATUS_ERROR_BUSY, reset.usbd());
        EXPECT_FALSE(waiting.done());
    }
    // Another pipe of the interface is idle.
    PipeRequest(reset, URB_FUNCTION_SYNC_RESET_PIPE, Pipe(0x01));
    EXPECT_NT_SUCCESS(reset.Call());

    PipeRequest(reset, URB_FUNCTION_ABORT_PIPE, Pipe(0x81));
    EXPECT_NT_SUCCESS(reset.Call());
    ASSERT_TRUE(waiting.Wait());
    EXPECT_NT(STATUS_CANCELLED, waiting.status());
    EXPECT_USBD(USBD_STATUS_CANCELED, waiting.usbd());
    PipeRequest(reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe(0x81));
    EXPECT_NT_SUCCESS(reset.Call());
    EXPECT_USBD(USBD_STATUS_SUCCESS, reset.usbd());
}

TEST_F(PdoUrbTest, FrameNumberFollowsThePlatformClock)
{
    UrbRequest r(pdo_);
    r.urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    r.urb.UrbHeader.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    EXPECT_NT_SUCCESS(r.Call());
    const ULONG first = r.urb.UrbGetCurrentFrameNumber.FrameNumber;
    EXPECT_EQ(first, host_->FrameNumber());
    clock().AdvanceMs(12);
    EXPECT_NT_SUCCESS(r.Call());
    EXPECT_EQ(r.urb.UrbGetCurrentFrameNumber.FrameNumber, first + 12);
}

TEST_F(PdoUrbTest, UrbsRefusedBeforeTheyReachTheDeviceTouchNothingPastTheirLength)
{
    constexpr USHORT kHeader = sizeof(struct _URB_HEADER);
    struct Case {
        const char *name;
        USHORT function, length;
        USBD_STATUS usbd;
        NTSTATUS status;
    } cases[] = {
        {"an unknown function", 0x00FF, sizeof(URB), USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
        {"isochronous transfer", URB_FUNCTION_ISOCH_TRANSFER, sizeof(URB), USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
        {"frame length control", URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL, sizeof(URB), USBD_STATUS_NOT_SUPPORTED,
         STATUS_NOT_SUPPORTED},
        {"MS feature descriptor", URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR, sizeof(URB), USBD_STATUS_NOT_SUPPORTED,
         STATUS_NOT_SUPPORTED},
        {"short frame number", URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, kHeader, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"short bulk transfer", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, kHeader + 8, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"short descriptor request", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, kHeader, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"short control transfer", URB_FUNCTION_CONTROL_TRANSFER, sizeof(struct _URB_CONTROL_TRANSFER) - 1,
         USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"short vendor request", URB_FUNCTION_VENDOR_DEVICE, kHeader, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"short status request", URB_FUNCTION_GET_STATUS_FROM_DEVICE, kHeader, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"short pipe request", URB_FUNCTION_ABORT_PIPE, kHeader, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {"short interface selection", URB_FUNCTION_SELECT_INTERFACE, kHeader + 8, USBD_STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
    };
    UrbRequest r(pdo_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(&r.urb, 0xCC, sizeof r.urb);
        r.urb.UrbHeader.Function = c.function;
        r.urb.UrbHeader.Length = c.length;
        URB before = r.urb;
        // Refused on the caller's thread before the dispatch routine returns.
        EXPECT_NT(c.status, r.Send());
        ASSERT_TRUE(r.Wait());
        EXPECT_NT(c.status, r.status());
        EXPECT_USBD(c.usbd, r.urb.UrbHeader.Status);
        const auto *now = reinterpret_cast<const UCHAR *>(&r.urb), *was = reinterpret_cast<const UCHAR *>(&before);
        for (size_t i = c.length; i < sizeof(URB); ++i) ASSERT_EQ(now[i], was[i]) << "byte " << i;
    }

    // A header that does not cover itself gets its status and nothing else.
    std::memset(&r.urb, 0xCC, sizeof r.urb);
    r.urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    r.urb.UrbHeader.Length = kHeader - 1;
    URB before = r.urb;
    before.UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    EXPECT_NT(STATUS_INVALID_PARAMETER, r.Send());
    ASSERT_TRUE(r.Wait());
    EXPECT_EQ(std::memcmp(&r.urb, &before, sizeof before), 0);
}

} // namespace
} // namespace vorn::test
