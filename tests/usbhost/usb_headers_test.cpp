// Layouts and values of the USB headers. Drivers, the bus driver and
// applications exchange these records as raw bytes (descriptors on the wire,
// URBs between driver layers, hub records through DeviceIoControl), so a
// size or an offset that drifts breaks the contract even though everything
// compiles.
#include <usbbusif.h>
#include <usbcdc.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <wdmguid.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Descriptors: byte-packed, sizes fixed by the USB standard.
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8 && offsetof(USB_DEVICE_DESCRIPTOR, bcdDevice) == 12);
static_assert(sizeof(USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, MaxPower) == 8);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4 && offsetof(USB_ENDPOINT_DESCRIPTOR, bInterval) == 6);
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
static_assert(offsetof(USB_STRING_DESCRIPTOR, bString) == 2);
static_assert(sizeof(USB_HUB_DESCRIPTOR) == 71);
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8 && sizeof(BM_REQUEST_TYPE) == 1);
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wIndex) == 4 && offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wLength) == 6);

// CDC functional descriptors and the line coding.
static_assert(sizeof(USB_CDC_HEADER_FUNCTIONAL_DESCRIPTOR) == 5);
static_assert(sizeof(USB_CDC_CALL_MANAGEMENT_FUNCTIONAL_DESCRIPTOR) == 5);
static_assert(sizeof(USB_CDC_ACM_FUNCTIONAL_DESCRIPTOR) == 4);
static_assert(offsetof(USB_CDC_UNION_FUNCTIONAL_DESCRIPTOR, bSlaveInterface0) == 4);
static_assert(sizeof(USB_CDC_MDLM_FUNCTIONAL_DESCRIPTOR) == 21);
static_assert(offsetof(USB_CDC_MDLM_FUNCTIONAL_DESCRIPTOR, bcdVersion) == 3);
static_assert(offsetof(USB_CDC_MDLM_FUNCTIONAL_DESCRIPTOR, bGUID) == 5);
static_assert(offsetof(USB_CDC_MDLM_DETAIL_FUNCTIONAL_DESCRIPTOR, bDetailData) == 4);
static_assert(offsetof(USB_CDC_HEADER_FUNCTIONAL_DESCRIPTOR, bLength) == 0 &&
              offsetof(USB_CDC_HEADER_FUNCTIONAL_DESCRIPTOR, bFunctionLength) == 0);
static_assert(sizeof(USB_CDC_LINE_CODING) == 7);

// URBs: natural alignment, 64-bit pointers.
static_assert(sizeof(struct _URB_HEADER) == 24);
static_assert(offsetof(struct _URB_HEADER, Status) == 4 && offsetof(struct _URB_HEADER, UsbdDeviceHandle) == 8);
static_assert(offsetof(struct _URB_HEADER, UsbdFlags) == 16);
static_assert(sizeof(struct _URB_HCD_AREA) == 64);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4 && offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeFlags) == 20);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88);
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationHandle) == 32);
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80 && offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32);
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40);
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, UrbLink) == 56);
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, hca) == 64);
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, SetupPacket) == 128);
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136);
static_assert(offsetof(struct _URB_CONTROL_TRANSFER_EX, Timeout) == 56);
static_assert(offsetof(struct _URB_CONTROL_TRANSFER_EX, hca) == 64);
static_assert(sizeof(struct _URB_CONTROL_TRANSFER_EX) == 136);
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36);
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == 48);
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131);
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132);
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(offsetof(struct _URB_CONTROL_GET_STATUS_REQUEST, Index) == 132);
static_assert(offsetof(struct _URB_CONTROL_FEATURE_REQUEST, FeatureSelector) == 130);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 32);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits) == 128);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 132);
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(offsetof(struct _URB_CONTROL_GET_INTERFACE_REQUEST, Interface) == 132);
static_assert(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST) == 136);
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, StartFrame) == 128);
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(URB) == 152);

// Hub records for applications: byte-packed.
static_assert(sizeof(USB_PIPE_INFO) == 11);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor) == 4);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, CurrentConfigurationValue) == 22);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceAddress) == 25);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, NumberOfOpenPipes) == 27);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus) == 31);
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) == 35);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, Speed) == 23);
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION_EX) == 35);
static_assert(sizeof(USB_DESCRIPTOR_REQUEST) == 12 && offsetof(USB_DESCRIPTOR_REQUEST, Data) == 12);
static_assert(sizeof(USB_HUB_INFORMATION) == 72);
static_assert(sizeof(USB_NODE_INFORMATION) == 76 && offsetof(USB_NODE_INFORMATION, u) == 4);
static_assert(sizeof(USB_NODE_CONNECTION_ATTRIBUTES) == 12);
static_assert(sizeof(USB_HUB_CAPABILITIES) == 4);
static_assert(offsetof(USB_NODE_CONNECTION_NAME, NodeName) == 8);
static_assert(offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName) == 8);
static_assert(offsetof(USB_HCD_DRIVERKEY_NAME, DriverKeyName) == 4);
static_assert(offsetof(USB_ROOT_HUB_NAME, RootHubName) == 4);

// The bus interface tables start as every query-interface record does, and
// each version extends the previous one by a routine.
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V0, BusContext) == offsetof(INTERFACE, Context));
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V0, InterfaceDereference) == offsetof(INTERFACE, InterfaceDereference));
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72);
static_assert(offsetof(USB_BUS_INTERFACE_USBDI_V2, EnumLogEntry) == 72 && sizeof(USB_BUS_INTERFACE_USBDI_V2) == 80);
static_assert(sizeof(USB_BUS_INFORMATION_LEVEL_0) == 8);
static_assert(offsetof(USB_BUS_INFORMATION_LEVEL_1, ControllerNameUnicodeString) == 12);
static_assert(sizeof(USBD_VERSION_INFORMATION) == 8);

namespace {

struct ControlCode {
    const char *name;
    ULONG code;
    ULONG expected;
};

#define CODE(name, value) ControlCode{#name, name, value}

TEST(UsbHeaders, ControlCodesHaveThePlatformValues)
{
    const ControlCode codes[] = {
        CODE(IOCTL_INTERNAL_USB_SUBMIT_URB, 0x220003),
        CODE(IOCTL_INTERNAL_USB_RESET_PORT, 0x220007),
        CODE(IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, 0x22000F),
        CODE(IOCTL_INTERNAL_USB_GET_PORT_STATUS, 0x220013),
        CODE(IOCTL_INTERNAL_USB_ENABLE_PORT, 0x220017),
        CODE(IOCTL_INTERNAL_USB_GET_HUB_COUNT, 0x22001B),
        CODE(IOCTL_INTERNAL_USB_CYCLE_PORT, 0x22001F),
        CODE(IOCTL_INTERNAL_USB_GET_HUB_NAME, 0x220020),
        CODE(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, 0x220027),
        CODE(IOCTL_INTERNAL_USB_GET_BUS_INFO, 0x220420),
        CODE(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, 0x220424),
        CODE(IOCTL_INTERNAL_USB_GET_BUSGUID_INFO, 0x220428),
        CODE(IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, 0x22042C),
        CODE(IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE, 0x220433),
        CODE(IOCTL_USB_HCD_GET_STATS_1, 0x2203FC),
        CODE(IOCTL_USB_DIAGNOSTIC_MODE_ON, 0x220400),
        CODE(IOCTL_USB_DIAGNOSTIC_MODE_OFF, 0x220404),
        CODE(IOCTL_USB_GET_ROOT_HUB_NAME, 0x220408),
        CODE(IOCTL_USB_GET_NODE_INFORMATION, 0x220408),
        CODE(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, 0x22040C),
        CODE(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, 0x220410),
        CODE(IOCTL_USB_GET_NODE_CONNECTION_NAME, 0x220414),
        CODE(IOCTL_USB_DIAG_IGNORE_HUBS_ON, 0x220418),
        CODE(IOCTL_USB_DIAG_IGNORE_HUBS_OFF, 0x22041C),
        CODE(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, 0x220420),
        CODE(IOCTL_GET_HCD_DRIVERKEY_NAME, 0x220424),
        CODE(IOCTL_USB_HCD_GET_STATS_2, 0x220428),
        CODE(IOCTL_USB_HCD_DISABLE_PORT, 0x220430),
        CODE(IOCTL_USB_HCD_ENABLE_PORT, 0x220434),
        CODE(IOCTL_USB_USER_REQUEST, 0x220438),
        CODE(IOCTL_USB_GET_HUB_CAPABILITIES, 0x22043C),
        CODE(IOCTL_USB_GET_NODE_CONNECTION_ATTRIBUTES, 0x220440),
        CODE(IOCTL_USB_HUB_CYCLE_PORT, 0x220444),
        CODE(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 0x220448),
    };
    for (const auto &c : codes) EXPECT_EQ(c.code, c.expected) << c.name;
}

std::string GuidText(const GUID &g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

TEST(UsbHeaders, GuidsHaveThePlatformValues)
{
    EXPECT_EQ(GuidText(GUID_BUS_TYPE_USB), "{9D7DEBBC-C85D-11D1-9EB4-006008C3A19A}");
    EXPECT_EQ(GuidText(USB_BUS_INTERFACE_USBDI_GUID), "{B1A96A13-3DE0-4574-9B01-C08FEAB318D6}");
}

TEST(UsbHeaders, StatusMacrosClassifyByTheTopTwoBits)
{
    struct Case {
        USBD_STATUS status;
        bool success, pending, error;
    } cases[] = {
        {USBD_STATUS_SUCCESS, true, false, false},
        {USBD_STATUS_PENDING, true, true, false},
        {USBD_STATUS_INVALID_PARAMETER, false, false, true}, // 10: error, not halted
        {USBD_STATUS_STALL_PID, false, false, true},         // 11: halted
        {USBD_STATUS_CANCELED, false, false, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(USBD_SUCCESS(c.status), c.success) << std::hex << c.status;
        EXPECT_EQ(USBD_PENDING(c.status), c.pending) << std::hex << c.status;
        EXPECT_EQ(USBD_ERROR(c.status), c.error) << std::hex << c.status;
    }
    EXPECT_TRUE(USB_ENDPOINT_DIRECTION_IN(0x81));
    EXPECT_FALSE(USB_ENDPOINT_DIRECTION_IN(0x02));
    EXPECT_TRUE(USB_ENDPOINT_DIRECTION_OUT(0x02));
}

// The select-request sizes count one pipe inside each interface record, so an
// interface without pipes makes the request smaller than the fixed record.
TEST(UsbHeaders, SelectRequestSizesCountPipesOutsideTheFirst)
{
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1), 88u);
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 0), 64u);
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 3), 40u + 3 * 24 + 3 * 24);
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 5), 40u + 2 * 24 + 5 * 24);
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(0), 24u);
    EXPECT_EQ(GET_USBD_INTERFACE_SIZE(2), 72u);
    EXPECT_EQ(GET_SELECT_INTERFACE_REQUEST_SIZE(2), 104u);
    EXPECT_EQ(GET_ISO_URB_SIZE(4), 152u + 3 * 12);
}

TEST(UsbHeaders, BuildMacrosFillTheirRequest)
{
    URB urb{};
    UCHAR buffer[64];
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 0x0409, buffer, NULL, sizeof buffer, NULL);
    EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(urb.UrbHeader.Length, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    EXPECT_EQ(urb.UrbControlDescriptorRequest.DescriptorType, USB_CONFIGURATION_DESCRIPTOR_TYPE);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.Index, 1);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.LanguageId, 0x0409);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBuffer, buffer);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, sizeof buffer);

    urb = {};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, USB_CDC_SET_CONTROL_LINE_STATE,
                          USB_CDC_CONTROL_LINE_DTR | USB_CDC_CONTROL_LINE_RTS, 2, NULL, NULL, 0, NULL);
    EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(urb.UrbControlVendorClassRequest.Request, USB_CDC_SET_CONTROL_LINE_STATE);
    EXPECT_EQ(urb.UrbControlVendorClassRequest.Value, 3);
    EXPECT_EQ(urb.UrbControlVendorClassRequest.Index, 2);

    urb = {};
    int pipe = 0;
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), &pipe, buffer, NULL,
                                           32, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
    EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.PipeHandle, &pipe);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 32u);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferFlags, 3u);

    urb = {};
    UsbBuildGetStatusRequest(&urb, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0x81, buffer, NULL, NULL);
    EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_GET_STATUS_FROM_ENDPOINT);
    EXPECT_EQ(urb.UrbHeader.Length, sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST));
    EXPECT_EQ(urb.UrbControlGetStatusRequest.TransferBufferLength, 2u);
    EXPECT_EQ(urb.UrbControlGetStatusRequest.Index, 0x81);

    // The interface record of a select-interface request spans the rest of the URB.
    urb = {};
    UsbBuildSelectInterfaceRequest(&urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1), &pipe, 3, 1);
    EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(urb.UrbSelectInterface.Interface.Length, sizeof(USBD_INTERFACE_INFORMATION));
    EXPECT_EQ(urb.UrbSelectInterface.Interface.InterfaceNumber, 3);
    EXPECT_EQ(urb.UrbSelectInterface.Interface.AlternateSetting, 1);
    EXPECT_EQ(urb.UrbSelectInterface.ConfigurationHandle, &pipe);
}

} // namespace
