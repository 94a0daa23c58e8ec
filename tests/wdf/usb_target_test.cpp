// The framework's USB targets, from a driver's side, over a fake USB device
// below the framework device: descriptors and strings read through URBs,
// configuration selection and pipe discovery, transfers and their
// completion parameters, packet-size checks, pipe reset and abort on a
// stopped pipe, stopping pipes with I/O in flight, time-outs, and a receive
// pump keeping two reads in flight.
#include <gtest/gtest.h>
#include <usbdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_usb_device.hpp"
#include "support/fx_fixture.hpp"
#include "wdm/timer_service.hpp"
#include "wdm/verifier.hpp"

namespace vorn::test {
namespace {

constexpr UCHAR kNotifyIn = 0x83;
constexpr UCHAR kBulkIn = 0x81;
constexpr UCHAR kBulkOut = 0x02;
constexpr UCHAR kAltIn = 0x84;
constexpr UCHAR kAltOut = 0x05;

// A phone-like device: a communications interface with an interrupt IN
// endpoint, and a data interface with two alternate settings.
std::vector<FakeInterface> PhoneInterfaces()
{
    return {
        {0, 0, USB_DEVICE_CLASS_COMMUNICATIONS, 0x0A, 1, {{kNotifyIn, USB_ENDPOINT_TYPE_INTERRUPT, 16, 8}}},
        {1, 0, USB_DEVICE_CLASS_CDC_DATA, 0, 0,
         {{kBulkIn, USB_ENDPOINT_TYPE_BULK, 512}, {kBulkOut, USB_ENDPOINT_TYPE_BULK, 512}}},
        {1, 1, USB_DEVICE_CLASS_CDC_DATA, 0, 0,
         {{kAltIn, USB_ENDPOINT_TYPE_BULK, 64}, {kAltOut, USB_ENDPOINT_TYPE_BULK, 64}}},
    };
}

// What a completion routine saw; `calls` is written last.
struct Completion {
    std::atomic<int> calls{0};
    NTSTATUS status = STATUS_PENDING;
    WDF_REQUEST_TYPE type = WdfRequestTypeNoFormat;
    WDF_USB_REQUEST_COMPLETION_PARAMS usb{};
    WDFIOTARGET target = nullptr;
};

VOID Record(WDFREQUEST, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context)
{
    auto *c = static_cast<Completion *>(context);
    c->status = params->IoStatus.Status;
    c->type = params->Type;
    if (params->Type == WdfRequestTypeUsb) c->usb = *params->Parameters.Usb.Completion;
    c->target = target;
    c->calls++;
}

std::vector<UCHAR> Pattern(size_t length, UCHAR seed)
{
    std::vector<UCHAR> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<UCHAR>(seed + i * 7);
    return bytes;
}

class UsbTargetTest : public FxTest {
protected:
    void SetUp() override
    {
        FxTest::SetUp();
        usb = AddUsbDevice(pdo(), PhoneInterfaces());
    }

    void TearDown() override
    {
        FxTest::TearDown(); // removal cancels whatever a failed test left at the fake
        fakes_.clear();
        verifier::ClearFaultPlans();
    }

    // A fake device on `onPdo` with this configuration, a device descriptor,
    // a language table and a product string.
    FakeUsbDevice *AddUsbDevice(PDEVICE_OBJECT onPdo, const std::vector<FakeInterface> &interfaces)
    {
        fakes_.push_back(std::make_unique<FakeUsbDevice>(onPdo));
        FakeUsbDevice *d = fakes_.back().get();
        d->deviceDescriptor = {sizeof(USB_DEVICE_DESCRIPTOR), USB_DEVICE_DESCRIPTOR_TYPE, 0x0200,
                               USB_DEVICE_CLASS_COMMUNICATIONS, 0, 0, 64, 0x1234, 0x5678, 0x0100, 1, 2, 3, 1};
        d->configuration = BuildConfiguration(interfaces, USB_CONFIG_BUS_POWERED | USB_CONFIG_REMOTE_WAKEUP);
        d->SetRawString(0, 0, {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04});
        d->SetString(2, 0x0409, u"Vorn Phone");
        d->highSpeed = true;
        return d;
    }

    // A started probe device and its USB target, on the fixture's device or
    // another one.
    void Open(PDEVICE_OBJECT onPdo = nullptr)
    {
        ASSERT_NT_SUCCESS(AddProbe({}, &device_, true, onPdo));
        ASSERT_NT_SUCCESS(WdfUsbTargetDeviceCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &usbDevice_));
    }

    // Every interface in setting 0; the data interface's bulk pipes.
    void Configure()
    {
        Open();
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
        ASSERT_NT_SUCCESS(WdfUsbTargetDeviceSelectConfig(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &params));
        WDFUSBINTERFACE data = WdfUsbTargetDeviceGetInterface(usbDevice_, 1);
        in_ = WdfUsbInterfaceGetConfiguredPipe(data, 0, nullptr);
        out_ = WdfUsbInterfaceGetConfiguredPipe(data, 1, nullptr);
        ASSERT_NE(in_, nullptr);
        ASSERT_NE(out_, nullptr);
    }

    WDFREQUEST NewRequest(WDFUSBPIPE pipe)
    {
        WDFREQUEST r = nullptr;
        EXPECT_NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetPipeGetIoTarget(pipe), &r));
        return r;
    }

    WDFMEMORY NewMemory(size_t size, PWDF_OBJECT_ATTRIBUTES attributes = WDF_NO_OBJECT_ATTRIBUTES)
    {
        WDFMEMORY m = nullptr;
        PVOID buffer = nullptr;
        EXPECT_NT_SUCCESS(WdfMemoryCreate(attributes, NonPagedPool, 0, size, &m, &buffer));
        if (buffer != nullptr) std::memset(buffer, 0, size);
        return m;
    }

    // Formats a read of `memory` (at `offset`) on the pipe and sends it.
    void SendRead(WDFUSBPIPE pipe, WDFREQUEST r, WDFMEMORY memory, Completion *c, PWDFMEMORY_OFFSET offset = nullptr)
    {
        ASSERT_NT_SUCCESS(WdfUsbTargetPipeFormatRequestForRead(pipe, r, memory, offset));
        WdfRequestSetCompletionRoutine(r, Record, c);
        ASSERT_TRUE(WdfRequestSend(r, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS));
    }

    void AdvanceMs(int64_t ms)
    {
        clock().AdvanceMs(ms);
        platform().timers().Settle();
    }

    FakeUsbDevice *usb = nullptr;
    std::vector<std::unique_ptr<FakeUsbDevice>> fakes_;
    WDFDEVICE device_ = nullptr;
    WDFUSBDEVICE usbDevice_ = nullptr;
    WDFUSBPIPE in_ = nullptr, out_ = nullptr;
};

TEST_F(UsbTargetTest, CreationReadsTheDescriptorsThroughUrbsAndFindsEveryInterface)
{
    Open();
    auto total = static_cast<USHORT>(usb->configuration.size());
    auto urbs = usb->Urbs();
    struct Expected {
        UCHAR type;
        ULONG length;
    };
    const Expected expected[] = {{USB_DEVICE_DESCRIPTOR_TYPE, 18}, {USB_CONFIGURATION_DESCRIPTOR_TYPE, 9},
                                 {USB_CONFIGURATION_DESCRIPTOR_TYPE, total}};
    ASSERT_EQ(urbs.size(), std::size(expected));
    for (size_t i = 0; i < urbs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(urbs[i].function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
        EXPECT_EQ(urbs[i].descriptorType, expected[i].type);
        EXPECT_EQ(urbs[i].index, 0);
        EXPECT_EQ(urbs[i].length, expected[i].length);
    }

    USB_DEVICE_DESCRIPTOR device;
    WdfUsbTargetDeviceGetDeviceDescriptor(usbDevice_, &device);
    EXPECT_EQ(std::memcmp(&device, &usb->deviceDescriptor, sizeof device), 0);

    // The size query and a buffer one byte short both report the size.
    USHORT size = 0;
    EXPECT_NT(STATUS_BUFFER_TOO_SMALL, WdfUsbTargetDeviceRetrieveConfigDescriptor(usbDevice_, nullptr, &size));
    EXPECT_EQ(size, total);
    std::vector<UCHAR> config(total);
    size = static_cast<USHORT>(total - 1);
    EXPECT_NT(STATUS_BUFFER_TOO_SMALL, WdfUsbTargetDeviceRetrieveConfigDescriptor(usbDevice_, config.data(), &size));
    EXPECT_EQ(size, total);
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceRetrieveConfigDescriptor(usbDevice_, config.data(), &size));
    EXPECT_EQ(config, usb->configuration);

    ASSERT_EQ(WdfUsbTargetDeviceGetNumInterfaces(usbDevice_), 2);
    EXPECT_EQ(WdfUsbTargetDeviceGetInterface(usbDevice_, 2), nullptr);
    WDFUSBINTERFACE data = WdfUsbTargetDeviceGetInterface(usbDevice_, 1);
    EXPECT_EQ(WdfUsbInterfaceGetInterfaceNumber(data), 1);
    ASSERT_EQ(WdfUsbInterfaceGetNumSettings(data), 2);
    USB_INTERFACE_DESCRIPTOR alternate;
    WdfUsbInterfaceGetDescriptor(data, 1, &alternate);
    EXPECT_EQ(alternate.bInterfaceNumber, 1);
    EXPECT_EQ(alternate.bAlternateSetting, 1);
    ASSERT_EQ(WdfUsbInterfaceGetNumEndpoints(data, 1), 2);
    WDF_USB_PIPE_INFORMATION endpoint;
    WDF_USB_PIPE_INFORMATION_INIT(&endpoint);
    WdfUsbInterfaceGetEndpointInformation(data, 1, 1, &endpoint);
    EXPECT_EQ(endpoint.EndpointAddress, kAltOut);
    EXPECT_EQ(endpoint.MaximumPacketSize, 64u);
    EXPECT_EQ(endpoint.PipeType, WdfUsbPipeTypeBulk);
    EXPECT_EQ(endpoint.SettingIndex, 1);
    // Nothing is configured before a selection.
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(data), 0);
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(data, 0, nullptr), nullptr);
    EXPECT_EQ(WdfUsbTargetDeviceWdmGetConfigurationHandle(usbDevice_), nullptr);
}

TEST_F(UsbTargetTest, TraitsComeFromTheBusInterfaceAndTheConfigurationAttributes)
{
    struct Row {
        bool highSpeed;
        bool busInterface;
        UCHAR attributes;
        ULONG traits;
    };
    const Row rows[] = {
        {true, true, USB_CONFIG_BUS_POWERED, WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED},
        {false, true, USB_CONFIG_SELF_POWERED | USB_CONFIG_REMOTE_WAKEUP,
         WDF_USB_DEVICE_TRAIT_SELF_POWERED | WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE},
        // Without the bus interface nothing says high speed.
        {true, false, USB_CONFIG_SELF_POWERED, WDF_USB_DEVICE_TRAIT_SELF_POWERED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.traits);
        PDEVICE_OBJECT other = NewPdo();
        FakeUsbDevice *d = AddUsbDevice(other, PhoneInterfaces());
        d->configuration = BuildConfiguration(PhoneInterfaces(), row.attributes);
        d->highSpeed = row.highSpeed;
        d->answersBusInterface = row.busInterface;
        Open(other);

        WDF_USB_DEVICE_INFORMATION info;
        WDF_USB_DEVICE_INFORMATION_INIT(&info);
        // Answered from what creation learned: no I/O, so dispatch level will do.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS status = WdfUsbTargetDeviceRetrieveInformation(usbDevice_, &info);
        KeLowerIrql(old);
        ASSERT_NT_SUCCESS(status);
        EXPECT_EQ(info.Traits, row.traits);
        EXPECT_EQ(info.UsbdVersionInformation.USBDI_Version, static_cast<ULONG>(USBDI_VERSION));
        EXPECT_EQ(info.UsbdVersionInformation.Supported_USB_Version, 0x0200u);
        EXPECT_EQ(d->busInterfaceQueries(), row.busInterface ? 1 : 0);
        EXPECT_EQ(d->busInterfaceReferences(), 0); // the reference the query gave is handed back

        info.Size = sizeof info - 1;
        EXPECT_NT(STATUS_INVALID_PARAMETER, WdfUsbTargetDeviceRetrieveInformation(usbDevice_, &info));
    }
}

TEST_F(UsbTargetTest, CreationFailsWithTheStacksStatusOrOnAnUnusableConfigurationHead)
{
    auto configurationBody = [](const URB &u) {
        return u.UrbControlDescriptorRequest.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
               u.UrbControlDescriptorRequest.TransferBufferLength > sizeof(USB_CONFIGURATION_DESCRIPTOR);
    };
    struct Row {
        const char *what;
        std::function<void(FakeUsbDevice &)> arrange;
        NTSTATUS expected;
        size_t urbs;
    };
    const Row rows[] = {
        {"device descriptor refused",
         [](FakeUsbDevice &d) {
             d.FailNext([](const URB &) { return true; }, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEV_NOT_RESPONDING);
         },
         STATUS_DEVICE_NOT_CONNECTED, 1},
        {"configuration head announcing 4 bytes",
         [](FakeUsbDevice &d) { d.configuration[2] = 4, d.configuration[3] = 0; }, STATUS_UNSUCCESSFUL, 2},
        {"configuration body refused",
         [&](FakeUsbDevice &d) { d.FailNext(configurationBody, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID); },
         STATUS_UNSUCCESSFUL, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        PDEVICE_OBJECT other = NewPdo();
        FakeUsbDevice *d = AddUsbDevice(other, PhoneInterfaces());
        row.arrange(*d);
        WDFDEVICE device;
        ASSERT_NT_SUCCESS(AddProbe({}, &device, true, other));
        WDFUSBDEVICE created = reinterpret_cast<WDFUSBDEVICE>(1);
        EXPECT_NT(row.expected, WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &created));
        EXPECT_EQ(created, nullptr);
        EXPECT_EQ(d->Urbs().size(), row.urbs);
    }
}

TEST_F(UsbTargetTest, AShortConfigurationIsKeptAsTheDeviceSentIt)
{
    auto total = static_cast<USHORT>(usb->configuration.size());
    usb->configurationBytesSent = total - 5u; // the data interface's last endpoint is cut
    Open();
    USHORT size = 0;
    EXPECT_NT(STATUS_BUFFER_TOO_SMALL, WdfUsbTargetDeviceRetrieveConfigDescriptor(usbDevice_, nullptr, &size));
    ASSERT_EQ(size, total - 5u);
    std::vector<UCHAR> config(size);
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceRetrieveConfigDescriptor(usbDevice_, config.data(), &size));
    EXPECT_EQ(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data())->wTotalLength, total);
    EXPECT_TRUE(std::equal(config.begin(), config.end(), usb->configuration.begin()));
    WDFUSBINTERFACE data = WdfUsbTargetDeviceGetInterface(usbDevice_, 1);
    EXPECT_EQ(WdfUsbInterfaceGetNumEndpoints(data, 0), 2);
    EXPECT_EQ(WdfUsbInterfaceGetNumEndpoints(data, 1), 1);
}

TEST_F(UsbTargetTest, StringsAreReadByIndexAndLanguage)
{
    usb->SetRawString(4, 0x0409, {4, USB_CONFIGURATION_DESCRIPTOR_TYPE, 'a', 0}); // not a string descriptor
    usb->SetRawString(5, 0x0409, {9, USB_STRING_DESCRIPTOR_TYPE, 'a', 0});        // longer than it is
    Open();

    WDFMEMORY memory;
    USHORT count = 0;
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceAllocAndQueryString(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &memory, &count, 0, 0));
    size_t bytes;
    auto *languages = static_cast<const USHORT *>(WdfMemoryGetBuffer(memory, &bytes));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(languages[0], 0x0409);

    ASSERT_NT_SUCCESS(
        WdfUsbTargetDeviceAllocAndQueryString(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &memory, &count, 2, 0x0409));
    auto *product = static_cast<const char16_t *>(WdfMemoryGetBuffer(memory, &bytes));
    EXPECT_EQ(std::u16string(product, count), u"Vorn Phone");
    EXPECT_EQ(bytes, 20u);
    FakeUsbDevice::Urb last = usb->Urbs().back();
    EXPECT_EQ(last.descriptorType, USB_STRING_DESCRIPTOR_TYPE);
    EXPECT_EQ(last.index, 2);
    EXPECT_EQ(last.langId, 0x0409);

    // The two-call form: the count, then a buffer too small, then one that fits.
    USHORT chars = 0;
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceQueryString(usbDevice_, nullptr, nullptr, nullptr, &chars, 2, 0x0409));
    EXPECT_EQ(chars, 10);
    USHORT text[10] = {};
    chars = 4;
    EXPECT_NT(STATUS_BUFFER_OVERFLOW, WdfUsbTargetDeviceQueryString(usbDevice_, nullptr, nullptr, text, &chars, 2, 0x0409));
    EXPECT_EQ(chars, 10);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(text), 4), u"Vorn");
    EXPECT_EQ(text[4], 0);
    chars = 10;
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceQueryString(usbDevice_, nullptr, nullptr, text, &chars, 2, 0x0409));
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(text), chars), u"Vorn Phone");

    struct Bad {
        UCHAR index;
        NTSTATUS expected;
    };
    for (Bad bad : {Bad{4, STATUS_DEVICE_DATA_ERROR}, Bad{5, STATUS_DEVICE_DATA_ERROR}, Bad{6, STATUS_UNSUCCESSFUL}}) {
        SCOPED_TRACE(static_cast<int>(bad.index));
        memory = nullptr;
        EXPECT_NT(bad.expected, WdfUsbTargetDeviceAllocAndQueryString(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &memory,
                                                                      &count, bad.index, 0x0409));
        EXPECT_EQ(memory, nullptr);
    }
}

// One configured pipe as a test expects it.
struct PipeExpectation {
    UCHAR address;
    WDF_USB_PIPE_TYPE type;
    ULONG maxPacket;
    UCHAR setting;
};

void ExpectPipes(FakeUsbDevice *usb, WDFUSBINTERFACE iface, const std::vector<PipeExpectation> &expected)
{
    ASSERT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(iface), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(iface, static_cast<UCHAR>(i), &info);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(info.EndpointAddress, expected[i].address);
        EXPECT_EQ(info.PipeType, expected[i].type);
        EXPECT_EQ(info.MaximumPacketSize, expected[i].maxPacket);
        EXPECT_EQ(info.SettingIndex, expected[i].setting);
        EXPECT_EQ(WdfUsbTargetPipeGetType(pipe), expected[i].type);
        bool in = (expected[i].address & USB_ENDPOINT_DIRECTION_MASK) != 0;
        EXPECT_EQ(WdfUsbTargetPipeIsInEndpoint(pipe), in ? TRUE : FALSE);
        EXPECT_EQ(WdfUsbTargetPipeIsOutEndpoint(pipe), in ? FALSE : TRUE);
        EXPECT_EQ(WdfUsbTargetPipeWdmGetPipeHandle(pipe), usb->PipeHandle(expected[i].address));
        EXPECT_NE(WdfUsbTargetPipeWdmGetPipeHandle(pipe), nullptr);
    }
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(iface, static_cast<UCHAR>(expected.size()), nullptr), nullptr);
}

TEST_F(UsbTargetTest, EachSelectionFormConfiguresTheInterfacesItNames)
{
    Open();
    WDFUSBINTERFACE control = WdfUsbTargetDeviceGetInterface(usbDevice_, 0);
    WDFUSBINTERFACE data = WdfUsbTargetDeviceGetInterface(usbDevice_, 1);
    USHORT size = 0;
    (void)WdfUsbTargetDeviceRetrieveConfigDescriptor(usbDevice_, nullptr, &size);
    std::vector<UCHAR> copy(size); // the driver's own copy, as descriptor-form callers pass it
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceRetrieveConfigDescriptor(usbDevice_, copy.data(), &size));
    auto *config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.data());
    PUSB_INTERFACE_DESCRIPTOR dataAlt0 = USBD_ParseConfigurationDescriptorEx(config, config, 1, 0, -1, -1, -1);
    PUSB_INTERFACE_DESCRIPTOR controlAlt0 = USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1);
    PUSB_INTERFACE_DESCRIPTOR dataAlt1 = USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1);
    ASSERT_NE(dataAlt1, nullptr);
    WDF_USB_INTERFACE_SETTING_PAIR pairs[] = {{data, 1}};
    USBD_INTERFACE_LIST_ENTRY list[] = {{controlAlt0, nullptr}, {dataAlt1, nullptr}, {nullptr, nullptr}};
    PURB driverUrb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(driverUrb, nullptr);

    const std::vector<PipeExpectation> notify = {{kNotifyIn, WdfUsbPipeTypeInterrupt, 16, 0}};
    const std::vector<PipeExpectation> bulk0 = {{kBulkIn, WdfUsbPipeTypeBulk, 512, 0},
                                                {kBulkOut, WdfUsbPipeTypeBulk, 512, 0}};
    const std::vector<PipeExpectation> bulk1 = {{kAltIn, WdfUsbPipeTypeBulk, 64, 1}, {kAltOut, WdfUsbPipeTypeBulk, 64, 1}};
    struct Row {
        const char *form;
        std::function<void(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS *)> init;
        std::vector<std::pair<UCHAR, UCHAR>> asked; // interface, alternate setting
        std::vector<PipeExpectation> controlPipes, dataPipes;
        int configuredInterfaces; // -1: the form does not report it
    };
    const Row rows[] = {
        {"multiple interfaces",
         [](auto *p) { WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(p, 0, nullptr); },
         {{0, 0}, {1, 0}}, notify, bulk0, 2},
        {"setting pairs",
         [&](auto *p) { WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(p, 1, pairs); }, {{1, 1}}, {},
         bulk1, 1},
        {"interface descriptors",
         [&](auto *p) { WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_INTERFACES_DESCRIPTORS(p, config, &dataAlt0, 1); },
         {{1, 0}}, {}, bulk0, -1},
        {"the driver's URB", [&](auto *p) { WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_URB(p, driverUrb); },
         {{0, 0}, {1, 1}}, notify, bulk1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.form);
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        row.init(&params);
        ASSERT_NT_SUCCESS(WdfUsbTargetDeviceSelectConfig(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &params));
        FakeUsbDevice::Urb select = usb->UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION).back();
        EXPECT_EQ(select.interfaces, row.asked);
        EXPECT_FALSE(select.deconfigure);
        EXPECT_EQ(WdfUsbTargetDeviceWdmGetConfigurationHandle(usbDevice_), usb->ConfigurationHandle());
        ExpectPipes(usb, control, row.controlPipes);
        ExpectPipes(usb, data, row.dataPipes);
        EXPECT_EQ(WdfUsbInterfaceGetConfiguredSettingIndex(data), row.dataPipes.empty() ? 0 : row.dataPipes[0].setting);
        if (row.configuredInterfaces >= 0) {
            EXPECT_EQ(params.Types.MultiInterface.NumberOfConfiguredInterfaces, row.configuredInterfaces);
        }
    }
    // The driver's URB came back with the stack's handles.
    EXPECT_EQ(driverUrb->UrbSelectConfiguration.ConfigurationHandle, usb->ConfigurationHandle());
    EXPECT_EQ(list[1].Interface->InterfaceHandle, usb->InterfaceHandle(1));
    EXPECT_EQ(list[1].Interface->Pipes[0].PipeHandle, usb->PipeHandle(kAltIn));
    ExFreePool(driverUrb);
}

TEST_F(UsbTargetTest, SingleInterfaceSelectionNeedsADeviceWithOneInterface)
{
    Open();
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    EXPECT_NT(STATUS_INVALID_PARAMETER, WdfUsbTargetDeviceSelectConfig(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &params));
    EXPECT_TRUE(usb->UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION).empty());

    PDEVICE_OBJECT other = NewPdo();
    FakeUsbDevice *single = AddUsbDevice(other, {PhoneInterfaces()[1]});
    Open(other);
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceSelectConfig(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &params));
    EXPECT_EQ(params.Types.SingleInterface.ConfiguredUsbInterface, WdfUsbTargetDeviceGetInterface(usbDevice_, 0));
    EXPECT_EQ(params.Types.SingleInterface.NumberConfiguredPipes, 2);
    ExpectPipes(single, params.Types.SingleInterface.ConfiguredUsbInterface,
                {{kBulkIn, WdfUsbPipeTypeBulk, 512, 0}, {kBulkOut, WdfUsbPipeTypeBulk, 512, 0}});
}

TEST_F(UsbTargetTest, ReselectionReplacesThePipesAndDeconfigurationRemovesThem)
{
    Configure();
    WDFUSBINTERFACE data = WdfUsbTargetDeviceGetInterface(usbDevice_, 1);
    USBD_PIPE_HANDLE first = WdfUsbTargetPipeWdmGetPipeHandle(in_);
    WDFREQUEST r = NewRequest(in_);
    Completion c;
    SendRead(in_, r, NewMemory(512), &c);
    ASSERT_EQ(usb->Pending(kBulkIn), 1u);

    // The earlier pipes go, and what was sent to them is cancelled.
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceSelectConfig(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &params));
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_NT(STATUS_CANCELLED, c.status);
    EXPECT_USBD(USBD_STATUS_CANCELED, c.usb.UsbdStatus);
    WDFUSBPIPE in = WdfUsbInterfaceGetConfiguredPipe(data, 0, nullptr);
    USBD_PIPE_HANDLE second = WdfUsbTargetPipeWdmGetPipeHandle(in);
    EXPECT_NE(second, first);
    EXPECT_EQ(second, usb->PipeHandle(kBulkIn));
    USBD_CONFIGURATION_HANDLE configuration = WdfUsbTargetDeviceWdmGetConfigurationHandle(usbDevice_);

    // A selection the stack refuses changes nothing.
    usb->FailNext([](const URB &u) { return u.UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION; },
                  STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED);
    EXPECT_NT(STATUS_UNSUCCESSFUL, WdfUsbTargetDeviceSelectConfig(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &params));
    EXPECT_EQ(WdfUsbTargetDeviceWdmGetConfigurationHandle(usbDevice_), configuration);
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(data, 0, nullptr), in);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(data), 2);

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_DECONFIG(&params);
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceSelectConfig(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &params));
    EXPECT_TRUE(usb->UrbsOf(URB_FUNCTION_SELECT_CONFIGURATION).back().deconfigure);
    EXPECT_EQ(WdfUsbTargetDeviceWdmGetConfigurationHandle(usbDevice_), nullptr);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(data), 0);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(WdfUsbTargetDeviceGetInterface(usbDevice_, 0)), 0);
}

TEST_F(UsbTargetTest, SelectingASettingReplacesOnlyThatInterfacesPipes)
{
    Configure();
    WDFUSBINTERFACE control = WdfUsbTargetDeviceGetInterface(usbDevice_, 0);
    WDFUSBINTERFACE data = WdfUsbTargetDeviceGetInterface(usbDevice_, 1);
    USBD_PIPE_HANDLE notify = WdfUsbTargetPipeWdmGetPipeHandle(WdfUsbInterfaceGetConfiguredPipe(control, 0, nullptr));

    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS params;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&params, 1);
    ASSERT_NT_SUCCESS(WdfUsbInterfaceSelectSetting(data, WDF_NO_OBJECT_ATTRIBUTES, &params));
    FakeUsbDevice::Urb select = usb->UrbsOf(URB_FUNCTION_SELECT_INTERFACE).back();
    EXPECT_EQ(select.configurationHandle, usb->ConfigurationHandle());
    EXPECT_EQ(select.interfaces, (std::vector<std::pair<UCHAR, UCHAR>>{{1, 1}}));
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredSettingIndex(data), 1);
    ExpectPipes(usb, data, {{kAltIn, WdfUsbPipeTypeBulk, 64, 1}, {kAltOut, WdfUsbPipeTypeBulk, 64, 1}});
    EXPECT_EQ(WdfUsbTargetPipeWdmGetPipeHandle(WdfUsbInterfaceGetConfiguredPipe(control, 0, nullptr)), notify);

    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&params, 2);
    EXPECT_NT(STATUS_INVALID_PARAMETER, WdfUsbInterfaceSelectSetting(data, WDF_NO_OBJECT_ATTRIBUTES, &params));
}

TEST_F(UsbTargetTest, ReadsAndWritesTravelAsTransferUrbsAndReportWhatMoved)
{
    Configure();
    WDFMEMORY memory = NewMemory(1024);
    auto *buffer = static_cast<UCHAR *>(WdfMemoryGetBuffer(memory, nullptr));
    WDFREQUEST r = NewRequest(in_);
    WDFMEMORY_OFFSET window{16, 512};

    struct Outcome {
        size_t bytes; // what the device has to send
        NTSTATUS status;
        USBD_STATUS usbd;
        size_t length; // what the completion reports
    };
    const Outcome outcomes[] = {
        {100, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 100}, // a short packet ends the read
        {600, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 512}, // a full buffer ends it
        {100, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
        {0, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEV_NOT_RESPONDING, 0},
    };
    int sends = 0;
    for (const Outcome &o : outcomes) {
        SCOPED_TRACE(sends);
        if (sends > 0) Reuse(r);
        std::memset(buffer, 0, 1024);
        Completion c;
        SendRead(in_, r, memory, &c, &window);
        ++sends;
        FakeUsbDevice::Urb urb = usb->UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).back();
        EXPECT_EQ(urb.pipe, usb->PipeHandle(kBulkIn));
        EXPECT_EQ(urb.flags, static_cast<ULONG>(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
        EXPECT_EQ(urb.length, 512u);
        EXPECT_EQ(urb.buffer, buffer + 16);

        std::vector<UCHAR> data = Pattern(o.bytes, static_cast<UCHAR>(sends));
        ASSERT_TRUE(usb->CompleteTransfer(kBulkIn, data, o.status, o.usbd));
        ASSERT_EQ(c.calls.load(), 1);
        EXPECT_NT(o.status, c.status);
        EXPECT_NT(o.status, WdfRequestGetStatus(r));
        EXPECT_EQ(c.type, WdfRequestTypeUsb);
        EXPECT_EQ(c.target, WdfUsbTargetPipeGetIoTarget(in_));
        EXPECT_EQ(WdfIoTargetGetDevice(c.target), device_);
        EXPECT_EQ(c.usb.Type, WdfUsbRequestTypePipeRead);
        EXPECT_USBD(o.usbd, c.usb.UsbdStatus);
        EXPECT_EQ(c.usb.Parameters.PipeRead.Buffer, memory);
        EXPECT_EQ(c.usb.Parameters.PipeRead.Offset, 16u);
        EXPECT_EQ(c.usb.Parameters.PipeRead.Length, o.length);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + o.length, buffer + 16));
        EXPECT_TRUE(std::all_of(buffer, buffer + 16, [](UCHAR b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(buffer + 16 + o.length, buffer + 1024, [](UCHAR b) { return b == 0; }));
    }

    // A write of a window of the memory, then a zero-length packet.
    std::vector<UCHAR> payload = Pattern(1024, 0x40);
    std::memcpy(buffer, payload.data(), payload.size());
    WDFREQUEST w = NewRequest(out_);
    WDFMEMORY_OFFSET part{10, 20};
    ASSERT_NT_SUCCESS(WdfUsbTargetPipeFormatRequestForWrite(out_, w, memory, &part));
    Completion wc;
    WdfRequestSetCompletionRoutine(w, Record, &wc);
    ASSERT_TRUE(WdfRequestSend(w, WdfUsbTargetPipeGetIoTarget(out_), WDF_NO_SEND_OPTIONS));
    FakeUsbDevice::Urb urb = usb->UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).back();
    EXPECT_EQ(urb.pipe, usb->PipeHandle(kBulkOut));
    EXPECT_EQ(urb.flags, static_cast<ULONG>(USBD_TRANSFER_DIRECTION_OUT));
    EXPECT_EQ(urb.written, std::vector<UCHAR>(payload.begin() + 10, payload.begin() + 30));
    ASSERT_TRUE(usb->CompleteTransfer(kBulkOut, {}));
    ASSERT_EQ(wc.calls.load(), 1);
    EXPECT_NT(STATUS_SUCCESS, wc.status);
    EXPECT_EQ(wc.usb.Type, WdfUsbRequestTypePipeWrite);
    EXPECT_EQ(wc.usb.Parameters.PipeWrite.Buffer, memory);
    EXPECT_EQ(wc.usb.Parameters.PipeWrite.Offset, 10u);
    EXPECT_EQ(wc.usb.Parameters.PipeWrite.Length, 20u);

    Reuse(w);
    ASSERT_NT_SUCCESS(WdfUsbTargetPipeFormatRequestForWrite(out_, w, nullptr, nullptr));
    WdfRequestSetCompletionRoutine(w, Record, &wc);
    ASSERT_TRUE(WdfRequestSend(w, WdfUsbTargetPipeGetIoTarget(out_), WDF_NO_SEND_OPTIONS));
    urb = usb->UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).back();
    EXPECT_EQ(urb.length, 0u);
    EXPECT_EQ(urb.buffer, nullptr);
    ASSERT_TRUE(usb->CompleteTransfer(kBulkOut, {}));
    ASSERT_EQ(wc.calls.load(), 2);
    EXPECT_NT(STATUS_SUCCESS, wc.status);
    EXPECT_EQ(wc.usb.Parameters.PipeWrite.Buffer, nullptr);
    EXPECT_EQ(wc.usb.Parameters.PipeWrite.Length, 0u);

    // The parameters stay with the request until it is reused.
    WDF_REQUEST_COMPLETION_PARAMS params;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&params);
    WdfRequestGetCompletionParams(w, &params);
    ASSERT_EQ(params.Type, WdfRequestTypeUsb);
    EXPECT_EQ(params.Parameters.Usb.Completion->Type, WdfUsbRequestTypePipeWrite);
}

TEST_F(UsbTargetTest, FormattingRefusesWhatThePipeCannotCarry)
{
    Configure();
    WDFUSBPIPE notify = WdfUsbInterfaceGetConfiguredPipe(WdfUsbTargetDeviceGetInterface(usbDevice_, 0), 0, nullptr);
    WDFMEMORY memory = NewMemory(1024);
    WDFREQUEST r = NewRequest(in_);
    struct Row {
        const char *what;
        WDFUSBPIPE pipe;
        bool read;
        size_t offset, length; // of the memory; length 0 with no offset: the whole 1024 bytes
        bool noMemory;
        NTSTATUS expected;
    };
    const Row rows[] = {
        {"read of whole packets", in_, true, 0, 0, false, STATUS_SUCCESS},
        {"read of a packet and a bit", in_, true, 0, 600, false, STATUS_INVALID_BUFFER_SIZE},
        {"interrupt read of whole packets", notify, true, 0, 96, false, STATUS_SUCCESS},
        {"interrupt read of a packet and a bit", notify, true, 0, 20, false, STATUS_INVALID_BUFFER_SIZE},
        {"zero-length read", in_, true, 0, 0, true, STATUS_SUCCESS},
        {"write of any length", out_, false, 0, 600, false, STATUS_SUCCESS},
        {"read on an OUT pipe", out_, true, 0, 512, false, STATUS_INVALID_DEVICE_REQUEST},
        {"write on an IN pipe", in_, false, 0, 512, false, STATUS_INVALID_DEVICE_REQUEST},
        {"offset past the memory", out_, false, 1025, 0, false, STATUS_INTEGER_OVERFLOW},
        {"window past the memory", out_, false, 1000, 100, false, STATUS_INTEGER_OVERFLOW},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        WDFMEMORY_OFFSET window{row.offset, row.length};
        PWDFMEMORY_OFFSET offset = row.offset == 0 && row.length == 0 ? nullptr : &window;
        WDFMEMORY m = row.noMemory ? nullptr : memory;
        NTSTATUS status = row.read ? WdfUsbTargetPipeFormatRequestForRead(row.pipe, r, m, offset)
                                   : WdfUsbTargetPipeFormatRequestForWrite(row.pipe, r, m, offset);
        EXPECT_NT(row.expected, status);
    }

    // Switched off, the check lets any read length through, on that pipe only.
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(in_);
    WDFMEMORY_OFFSET odd{0, 600};
    EXPECT_NT_SUCCESS(WdfUsbTargetPipeFormatRequestForRead(in_, r, memory, &odd));
    WDFMEMORY_OFFSET oddNotify{0, 20};
    EXPECT_NT(STATUS_INVALID_BUFFER_SIZE, WdfUsbTargetPipeFormatRequestForRead(notify, r, memory, &oddNotify));
    WDF_MEMORY_DESCRIPTOR descriptor;
    WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&descriptor, memory, &oddNotify);
    EXPECT_NT(STATUS_INVALID_BUFFER_SIZE,
              WdfUsbTargetPipeReadSynchronously(notify, nullptr, nullptr, &descriptor, nullptr));

    // A request still with its target cannot be formatted again.
    Completion c;
    SendRead(in_, r, memory, &c);
    EXPECT_NT(STATUS_INVALID_DEVICE_REQUEST, WdfUsbTargetPipeFormatRequestForRead(in_, r, memory, nullptr));
    ASSERT_TRUE(usb->CompleteTransfer(kBulkIn, Pattern(3, 1)));
    EXPECT_EQ(c.calls.load(), 1);
}

TEST_F(UsbTargetTest, FormattingHoldsItsMemoryUntilTheRequestLetsGo)
{
    Configure();
    static std::atomic<int> destroyed;
    struct Row {
        const char *how;
        std::function<void(WDFREQUEST)> letGo;
    };
    const Row rows[] = {
        {"reuse", [](WDFREQUEST r) { Reuse(r); }},
        {"another format", [this](WDFREQUEST r) {
             ASSERT_NT_SUCCESS(WdfUsbTargetPipeFormatRequestForWrite(out_, r, nullptr, nullptr));
         }},
        {"deletion", [](WDFREQUEST r) { WdfObjectDelete(r); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.how);
        destroyed = 0;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.EvtDestroyCallback = [](WDFOBJECT) { destroyed++; };
        WDFMEMORY memory = NewMemory(64, &attributes);
        WDFREQUEST r = NewRequest(out_);
        ASSERT_NT_SUCCESS(WdfUsbTargetPipeFormatRequestForWrite(out_, r, memory, nullptr));
        WdfObjectDelete(memory);
        EXPECT_EQ(destroyed.load(), 0); // the formatted request still refers to it
        row.letGo(r);
        EXPECT_EQ(destroyed.load(), 1);
    }
}

TEST_F(UsbTargetTest, SynchronousUrbsWaitForTheStackAndTimeOutWithTheUrbCancelled)
{
    Open();
    URB urb{};
    USB_DEVICE_DESCRIPTOR device{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 &device, nullptr, sizeof device, nullptr);
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceSendUrbSynchronously(usbDevice_, nullptr, nullptr, &urb));
    EXPECT_USBD(USBD_STATUS_SUCCESS, urb.UrbHeader.Status);
    EXPECT_EQ(std::memcmp(&device, &usb->deviceDescriptor, sizeof device), 0);

    // A vendor request the device never answers: the time-out cancels it.
    usb->Park(URB_FUNCTION_VENDOR_DEVICE);
    std::memset(&urb, 0, sizeof urb);
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0,
                          0x01, 0, 0, nullptr, nullptr, 0, nullptr);
    std::thread timer([&] {
        if (!WaitFor([&] { return usb->Parked() == 1; })) return;
        AdvanceMs(999);
        EXPECT_EQ(usb->Parked(), 1u);
        AdvanceMs(1);
    });
    auto options = Options(0, WDF_REL_TIMEOUT_IN_SEC(1));
    EXPECT_NT(STATUS_IO_TIMEOUT, WdfUsbTargetDeviceSendUrbSynchronously(usbDevice_, nullptr, &options, &urb));
    timer.join();
    EXPECT_USBD(USBD_STATUS_CANCELED, urb.UrbHeader.Status);
    EXPECT_EQ(usb->Parked(), 0u);
    EXPECT_EQ(usb->cancelled(), 1);

    // Refused before anything is sent: above passive level, or with options of the wrong size.
    size_t sent = usb->Urbs().size();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = WdfUsbTargetDeviceSendUrbSynchronously(usbDevice_, nullptr, nullptr, &urb);
    KeLowerIrql(old);
    EXPECT_NT(STATUS_INVALID_DEVICE_REQUEST, status);
    options.Size = sizeof options + 1;
    EXPECT_NT(STATUS_INFO_LENGTH_MISMATCH, WdfUsbTargetDeviceSendUrbSynchronously(usbDevice_, nullptr, &options, &urb));
    EXPECT_EQ(usb->Urbs().size(), sent);

    // Port requests are internal control codes without a URB.
    EXPECT_NT_SUCCESS(WdfUsbTargetDeviceResetPortSynchronously(usbDevice_));
    EXPECT_NT_SUCCESS(WdfUsbTargetDeviceCyclePortSynchronously(usbDevice_));
    EXPECT_EQ(usb->controlCodes(),
              (std::vector<ULONG>{IOCTL_INTERNAL_USB_RESET_PORT, IOCTL_INTERNAL_USB_CYCLE_PORT}));
}

// The documented way to reset a pipe asynchronously is to stop it, send a
// request formatted for reset, and start it again once that completes: the
// reset must not wait in the stopped target.
TEST_F(UsbTargetTest, AFormattedResetReachesAStoppedPipe)
{
    Configure();
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in_), WdfIoTargetCancelSentIo);
    WDFREQUEST reset = NewRequest(in_);
    Completion seen;
    ASSERT_NT_SUCCESS(WdfUsbTargetPipeFormatRequestForReset(in_, reset));
    WdfRequestSetCompletionRoutine(reset, Record, &seen);
    ASSERT_TRUE(WdfRequestSend(reset, WdfUsbTargetPipeGetIoTarget(in_), WDF_NO_SEND_OPTIONS));
    auto resets = usb->UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].pipe, usb->PipeHandle(kBulkIn));
    ASSERT_EQ(seen.calls.load(), 1);
    EXPECT_NT(STATUS_SUCCESS, seen.status);
    EXPECT_EQ(seen.type, WdfRequestTypeUsb);
    EXPECT_EQ(seen.usb.Type, WdfUsbRequestTypePipeReset);

    // A read formatted on the same request afterwards waits like any other.
    Completion readSeen;
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    ASSERT_NT_SUCCESS(WdfRequestReuse(reset, &reuse));
    SendRead(in_, reset, NewMemory(512), &readSeen);
    EXPECT_EQ(usb->UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).size(), 0u);
    EXPECT_EQ(readSeen.calls.load(), 0);
    ASSERT_NT_SUCCESS(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in_)));
    EXPECT_EQ(usb->UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).size(), 1u);
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in_), WdfIoTargetCancelSentIo);
    EXPECT_NT(STATUS_CANCELLED, readSeen.status);
}

TEST_F(UsbTargetTest, ResetAndAbortReachAStoppedPipeOnlyWhenTheyIgnoreItsState)
{
    Configure();
    WDFREQUEST atDevice = NewRequest(in_), waiting = NewRequest(in_);
    Completion atDeviceSeen, waitingSeen;
    SendRead(in_, atDevice, NewMemory(512), &atDeviceSeen);
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in_), WdfIoTargetLeaveSentIoPending);
    SendRead(in_, waiting, NewMemory(512), &waitingSeen);
    ASSERT_EQ(usb->UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).size(), 1u); // the second waits in the target

    // The reset goes down; what waited in the target is cancelled first.
    auto ignoring = Options(WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE, WDF_REL_TIMEOUT_IN_SEC(1));
    ASSERT_NT_SUCCESS(WdfUsbTargetPipeResetSynchronously(in_, WDF_NO_HANDLE, &ignoring));
    auto resets = usb->UrbsOf(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].pipe, usb->PipeHandle(kBulkIn));
    ASSERT_EQ(waitingSeen.calls.load(), 1);
    EXPECT_NT(STATUS_CANCELLED, waitingSeen.status);
    EXPECT_USBD(USBD_STATUS_CANCELED, waitingSeen.usb.UsbdStatus);
    EXPECT_EQ(waitingSeen.usb.Parameters.PipeRead.Length, 0u);
    EXPECT_EQ(usb->UrbsOf(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).size(), 1u);
    EXPECT_EQ(atDeviceSeen.calls.load(), 0);

    // The abort goes down too, and the device cancels the read it holds.
    ASSERT_NT_SUCCESS(WdfUsbTargetPipeAbortSynchronously(in_, WDF_NO_HANDLE, &ignoring));
    auto aborts = usb->UrbsOf(URB_FUNCTION_ABORT_PIPE);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].pipe, usb->PipeHandle(kBulkIn));
    ASSERT_EQ(atDeviceSeen.calls.load(), 1);
    EXPECT_NT(STATUS_CANCELLED, atDeviceSeen.status);
    EXPECT_USBD(USBD_STATUS_CANCELED, atDeviceSeen.usb.UsbdStatus);

    // Without the option an abort waits in the stopped pipe until it starts.
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread caller([&] { result = WdfUsbTargetPipeAbortSynchronously(in_, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS); });
    // The abort parks in the target where nothing shows it: the pause gives
    // a wrong send time to reach the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(usb->UrbsOf(URB_FUNCTION_ABORT_PIPE).size(), 1u);
    EXPECT_NT(STATUS_PENDING, result.load());
    ASSERT_NT_SUCCESS(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in_)));
    caller.join();
    EXPECT_NT(STATUS_SUCCESS, result.load());
    EXPECT_EQ(usb->UrbsOf(URB_FUNCTION_ABORT_PIPE).size(), 2u);
}

TEST_F(UsbTargetTest, StoppingAPipeWithCancelSentIoEndsTheReadsInFlight)
{
    Configure();
    WDFREQUEST a = NewRequest(in_), b = NewRequest(in_);
    Completion aSeen, bSeen;
    WDFMEMORY memory = NewMemory(512);
    SendRead(in_, a, memory, &aSeen);
    SendRead(in_, b, NewMemory(512), &bSeen);
    ASSERT_EQ(usb->Pending(kBulkIn), 2u);

    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in_), WdfIoTargetCancelSentIo);
    // Both completion routines have run by the time the stop returns.
    for (Completion *c : {&aSeen, &bSeen}) {
        EXPECT_EQ(c->calls.load(), 1);
        EXPECT_NT(STATUS_CANCELLED, c->status);
        EXPECT_USBD(USBD_STATUS_CANCELED, c->usb.UsbdStatus);
        EXPECT_EQ(c->usb.Parameters.PipeRead.Length, 0u);
    }
    EXPECT_EQ(usb->Pending(kBulkIn), 0u);
    EXPECT_EQ(WdfIoTargetGetState(WdfUsbTargetPipeGetIoTarget(in_)), WdfIoTargetStopped);

    ASSERT_NT_SUCCESS(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in_)));
    Reuse(a);
    SendRead(in_, a, memory, &aSeen);
    ASSERT_TRUE(usb->CompleteTransfer(kBulkIn, Pattern(512, 9)));
    EXPECT_EQ(aSeen.calls.load(), 2);
    EXPECT_NT(STATUS_SUCCESS, aSeen.status);
    EXPECT_EQ(aSeen.usb.Parameters.PipeRead.Length, 512u);
}

// A receive pump: two requests circulate between the completion routine
// and the pipe, each with its own buffer, appending what arrives.
struct Pump {
    WDFUSBPIPE pipe = nullptr;
    std::atomic<bool> stopping{false};
    std::mutex lock; // guards received
    std::vector<UCHAR> received;
    std::atomic<NTSTATUS> resendFailure{STATUS_SUCCESS}; // the last resend that failed

    struct Slot {
        Pump *pump;
        WDFREQUEST request;
        WDFMEMORY memory;
    } slots[2];

    static NTSTATUS Send(Slot *s)
    {
        NTSTATUS status = WdfUsbTargetPipeFormatRequestForRead(s->pump->pipe, s->request, s->memory, nullptr);
        if (!NT_SUCCESS(status)) return status;
        WdfRequestSetCompletionRoutine(s->request, Completed, s);
        if (!WdfRequestSend(s->request, WdfUsbTargetPipeGetIoTarget(s->pump->pipe), WDF_NO_SEND_OPTIONS))
            return WdfRequestGetStatus(s->request);
        return STATUS_SUCCESS;
    }

    static VOID Completed(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context)
    {
        auto *s = static_cast<Slot *>(context);
        Pump *p = s->pump;
        if (NT_SUCCESS(params->IoStatus.Status)) {
            auto *bytes = static_cast<UCHAR *>(WdfMemoryGetBuffer(s->memory, nullptr));
            std::lock_guard g(p->lock);
            p->received.insert(p->received.end(), bytes, bytes + params->Parameters.Usb.Completion->Parameters.PipeRead.Length);
        }
        if (p->stopping.load() || !NT_SUCCESS(params->IoStatus.Status)) return;
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        NTSTATUS status = WdfRequestReuse(request, &reuse);
        if (NT_SUCCESS(status)) status = Send(s);
        if (!NT_SUCCESS(status)) {
            p->resendFailure = status;
        }
    }
};

TEST_F(UsbTargetTest, TwoReadsKeptInFlightDeliverEveryByteInOrder)
{
    Configure();
    Pump pump;
    pump.pipe = in_;
    for (auto &s : pump.slots) s = {&pump, NewRequest(in_), NewMemory(512)};
    for (auto &s : pump.slots) ASSERT_NT_SUCCESS(Pump::Send(&s));

    // The device side: completes the oldest read with short packets of
    // varying length, never seeing more than two reads waiting.
    constexpr int kChunks = 300;
    std::vector<UCHAR> delivered;
    std::atomic<int> chunks{0};
    std::atomic<bool> done{false};
    std::atomic<size_t> mostWaiting{0};
    std::thread device([&] {
        for (int n = 0; !done.load(); std::this_thread::yield()) {
            mostWaiting = std::max(mostWaiting.load(), usb->Pending(kBulkIn));
            std::vector<UCHAR> chunk = Pattern(1 + (n * 37) % 512, static_cast<UCHAR>(n));
            if (usb->CompleteTransfer(kBulkIn, chunk)) {
                delivered.insert(delivered.end(), chunk.begin(), chunk.end());
                chunks = ++n;
            }
        }
    });
    EXPECT_TRUE(WaitFor([&] { return chunks.load() >= kChunks; }, 20000));
    // Stop while the device may be completing: the cancel races the completion.
    pump.stopping = true;
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in_), WdfIoTargetCancelSentIo);
    done = true;
    device.join();
    // A completion routine that ran on the device thread just before
    // `stopping` was seen may have sent its request again into the stopped
    // pipe, where it waits. Nothing completes on its own now: start the pipe
    // and stop it again so that such a request ends before the pump goes.
    ASSERT_NT_SUCCESS(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in_)));
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in_), WdfIoTargetCancelSentIo);

    EXPECT_LE(mostWaiting.load(), 2u);
    EXPECT_NT(STATUS_SUCCESS, pump.resendFailure.load()) << "a resend failed";
    std::lock_guard g(pump.lock);
    EXPECT_EQ(pump.received.size(), delivered.size());
    EXPECT_TRUE(pump.received == delivered);
}

TEST_F(UsbTargetTest, InjectedFaultsFailCreationAndOnlyTheFirstFormatOfARequest)
{
    ASSERT_NT_SUCCESS(AddProbe({}, &device_));
    verifier::AddFaultPlan({"WdfUsbTargetDeviceCreate", verifier::FaultMode::NthCall, 1});
    EXPECT_NT(STATUS_INSUFFICIENT_RESOURCES, WdfUsbTargetDeviceCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &usbDevice_));
    EXPECT_TRUE(usb->Urbs().empty());
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &usbDevice_));

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
    ASSERT_NT_SUCCESS(WdfUsbTargetDeviceSelectConfig(usbDevice_, WDF_NO_OBJECT_ATTRIBUTES, &params));
    WDFUSBPIPE out = WdfUsbInterfaceGetConfiguredPipe(WdfUsbTargetDeviceGetInterface(usbDevice_, 1), 1, nullptr);
    WDFREQUEST r = NewRequest(out);
    verifier::AddFaultPlan({"WdfUsbTargetPipeFormatRequestForWrite", verifier::FaultMode::EveryNth, 1});
    EXPECT_NT(STATUS_INSUFFICIENT_RESOURCES, WdfUsbTargetPipeFormatRequestForWrite(out, r, nullptr, nullptr));
    verifier::ClearFaultPlans();
    ASSERT_NT_SUCCESS(WdfUsbTargetPipeFormatRequestForWrite(out, r, nullptr, nullptr));
    verifier::AddFaultPlan({"WdfUsbTargetPipeFormatRequestForWrite", verifier::FaultMode::EveryNth, 1});
    EXPECT_NT_SUCCESS(WdfUsbTargetPipeFormatRequestForWrite(out, r, nullptr, nullptr)); // nothing left to allocate
}

} // namespace
} // namespace vorn::test
