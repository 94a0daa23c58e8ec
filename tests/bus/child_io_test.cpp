// A child's requests: the USB test function driver bound to the ACM child
// works the function through the framework's USB targets (its descriptors
// come from the child, its configuration is selected as interface
// selections on the phone, its transfers and strings are forwarded through
// the parent), and requests sent straight to the child's device object show
// what the child answers itself, refuses, or passes on.
#include <wdf.h>
#include <wdfusb.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/bus_fixture.hpp"
#include "wdm/verifier.hpp"

namespace vorn::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The bytes of interface `number`'s first setting: its interface descriptor
// and what follows it up to the next interface descriptor.
std::vector<UCHAR> InterfaceBlock(const std::vector<UCHAR> &config, UCHAR number)
{
    size_t at = 0, start = 0;
    bool in = false;
    std::vector<UCHAR> out;
    while (at + 2 <= config.size() && config[at] >= 2) {
        bool isInterface = config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[at] >= 9;
        if (in && isInterface) break;
        if (!in && isInterface && config[at + 2] == number) {
            in = true;
            start = at;
        }
        at += config[at];
    }
    if (in) out.assign(config.begin() + static_cast<ptrdiff_t>(start), config.begin() + static_cast<ptrdiff_t>(at));
    return out;
}

// What a child presents as its configuration: the phone's configuration
// head counting only the function's interfaces and bytes, then the control
// interface's block and each data interface's block.
std::vector<UCHAR> FunctionConfig(const usb::DeviceModel &phone, UCHAR control, std::vector<UCHAR> data)
{
    const std::vector<UCHAR> &config = phone.layout().configurations.at(0).bytes;
    std::vector<UCHAR> out(config.begin(), config.begin() + sizeof(USB_CONFIGURATION_DESCRIPTOR));
    std::vector<UCHAR> block = InterfaceBlock(config, control);
    out.insert(out.end(), block.begin(), block.end());
    for (UCHAR n : data) {
        block = InterfaceBlock(config, n);
        out.insert(out.end(), block.begin(), block.end());
    }
    out[2] = static_cast<UCHAR>(out.size() & 0xFF);
    out[3] = static_cast<UCHAR>(out.size() >> 8);
    out[4] = static_cast<UCHAR>(1 + data.size());
    return out;
}

// A child's device descriptor: the phone's, with the function's class codes.
std::vector<UCHAR> FunctionDevice(const usb::DeviceModel &phone, UCHAR cls, UCHAR sub, UCHAR prot)
{
    std::vector<UCHAR> d = phone.layout().deviceDescriptor;
    d[4] = cls;
    d[5] = sub;
    d[6] = prot;
    return d;
}

std::string Text(const WCHAR *chars, size_t count) { return ToUtf8(std::u16string(chars, count)); }

// ------------------------------------------------------------ the function driver on the child

class BusChildFunctionTest : public BusFunctionTest {};

// On each phone, the test function driver on the ACM child sees the
// function alone (the child's device and configuration descriptors), has it
// selected on the phone, moves data through the echoing data interface and
// reads the phone's strings through the parent.
TEST_F(BusChildFunctionTest, FunctionDriverWorksTheAcmFunctionThroughTheChild)
{
    const char *phones[] = {"default-phone", "full-speed-phone", "composite-iad-phone"};
    for (const char *name : phones) {
        SCOPED_TRACE(name);
        std::shared_ptr<usb::DeviceModel> phone = Load(name);
        ULONG port = Attach(phone);
        pnp::DeviceInfo acm = Child(port, kAcmMi);
        ASSERT_EQ(acm.service, "VornUsbFn") << pnp_->FormatTree();
        ASSERT_EQ(acm.state, pnp::DeviceState::Started) << pnp_->FormatTree();
        {
            io::Handle fn = OpenFn(acm.instancePath);
            auto info = Query<USBFN_DEVICE_INFO>(fn, IOCTL_USBFN_DEVICE);
            std::vector<UCHAR> device(reinterpret_cast<const UCHAR *>(&info->Device),
                                      reinterpret_cast<const UCHAR *>(&info->Device) + sizeof info->Device);
            EXPECT_THAT(device, ElementsAreArray(FunctionDevice(*phone, 0x02, 0x02, 0x01)));
            // The phone's bus interface, handed out by the child, tells the speed.
            EXPECT_NT_SUCCESS(info->InformationStatus);
            EXPECT_EQ((info->Traits & WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED) != 0, phone->speed() == usb::Speed::High);
            const std::vector<UCHAR> expected = FunctionConfig(*phone, 2, {3});
            EXPECT_NT(STATUS_BUFFER_TOO_SMALL, info->SizeQueryStatus);
            EXPECT_EQ(info->SizeQueryLength, expected.size());
            EXPECT_NT_SUCCESS(info->ConfigStatus);
            EXPECT_THAT(std::vector<UCHAR>(info->Config, info->Config + info->ConfigLength),
                        ElementsAreArray(expected));

            auto config = Query<USBFN_CONFIG>(fn, IOCTL_USBFN_CONFIG);
            EXPECT_NT_SUCCESS(config->CreateStatus);
            EXPECT_NT_SUCCESS(config->SelectStatus);
            EXPECT_TRUE(config->HasConfigurationHandle);
            ASSERT_EQ(config->InterfaceCount, 2);
            EXPECT_EQ(config->ConfiguredInterfaces, 2);
            const USBFN_INTERFACE &control = config->Interface[0], &data = config->Interface[1];
            EXPECT_EQ(control.Number, 2);
            EXPECT_EQ(control.Class, 0x02);
            ASSERT_EQ(control.Pipes, 1);
            EXPECT_EQ(control.Pipe[0].EndpointAddress, 0x83);
            EXPECT_EQ(control.Pipe[0].PipeType, WdfUsbPipeTypeInterrupt);
            EXPECT_EQ(data.Number, 3);
            EXPECT_EQ(data.Class, 0x0A);
            ASSERT_EQ(data.Pipes, 2);
            EXPECT_EQ(data.Pipe[0].EndpointAddress, 0x84);
            EXPECT_EQ(data.Pipe[1].EndpointAddress, 0x03);

            // The data interface's echo, through the child and the parent.
            std::vector<UCHAR> bytes(1000);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<UCHAR>(i * 7 + 3);
            FnTransfer wrote = Write(fn, 1, 1, bytes);
            EXPECT_NT_SUCCESS(wrote.ioctl);
            EXPECT_NT_SUCCESS(wrote.result.Status);
            EXPECT_USBD(USBD_STATUS_SUCCESS, wrote.result.Usbd);
            EXPECT_EQ(wrote.result.Length, bytes.size());
            // The framework's pipe reads whole packets: 1024 bytes at either speed.
            FnTransfer read = Read(fn, 1, 0, 1024);
            EXPECT_NT_SUCCESS(read.ioctl);
            EXPECT_NT_SUCCESS(read.result.Status);
            EXPECT_THAT(read.data, ElementsAreArray(bytes));

            // A string request is no descriptor the child answers: the phone does.
            USBFN_STRING_QUERY q{phone->deviceDescriptor().iProduct, 0x0409};
            auto text = std::make_unique<USBFN_STRING>();
            ASSERT_NT_SUCCESS(Call(fn, IOCTL_USBFN_STRING, &q, sizeof q, text.get(), sizeof *text));
            EXPECT_NT_SUCCESS(text->Status);
            EXPECT_EQ(Text(text->Text, text->Chars), *phone->StringUtf8(q.Index));
        }
        // The serial ports beside it are undisturbed.
        EXPECT_EQ(Child(port, kModemMi).state, pnp::DeviceState::Started);
        comm::CommHandle modem = OpenPort(Child(port, kModemMi).portName);
        EXPECT_EQ(Ask(modem, "AT", "\r\nOK\r\n"), "AT\r\r\nOK\r\n");
        (void)comm::CloseHandle(modem);
        ASSERT_NT_SUCCESS(host_->Detach(port));
        Settle();
    }
}

// ------------------------------------------------------------ requests straight to the child

// The default phone with the test function driver started on its ACM
// child, and that child's device object.
class BusChildRequestTest : public BusFunctionTest {
protected:
    void SetUp() override
    {
        BusFunctionTest::SetUp();
        if (HasFatalFailure()) return;
        phone_ = Load("default-phone");
        port_ = Attach(phone_);
        acm_ = Child(port_, kAcmMi);
        ASSERT_EQ(acm_.state, pnp::DeviceState::Started) << pnp_->FormatTree();
        pdo_ = PdoOf(acm_.instancePath);
    }

    // A GET_DESCRIPTOR URB of `type` into `buffer` (or only an MDL for it).
    struct Descriptor {
        URB urb{};
        std::vector<UCHAR> buffer;
        NTSTATUS status = STATUS_PENDING;
    };
    std::unique_ptr<Descriptor> GetDescriptor(PDEVICE_OBJECT target, UCHAR type, ULONG length, bool mdlOnly = false)
    {
        auto d = std::make_unique<Descriptor>();
        d->buffer.assign(length, 0xEE);
        UsbBuildGetDescriptorRequest(&d->urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0,
                                     d->buffer.data(), nullptr, length, nullptr);
        d->urb.UrbHeader.Status = USBD_STATUS_STALL_PID; // the answer must set it
        PMDL mdl = nullptr;
        if (mdlOnly) {
            mdl = IoAllocateMdl(d->buffer.data(), length, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            d->urb.UrbControlDescriptorRequest.TransferBuffer = nullptr;
            d->urb.UrbControlDescriptorRequest.TransferBufferMDL = mdl;
        }
        d->status = DirectIrp(target).Urb(&d->urb);
        if (mdl != nullptr) IoFreeMdl(mdl);
        return d;
    }

    // A select-configuration URB for the child's configuration, every
    // interface in setting 0; freed by the caller with ExFreePool.
    PURB SelectRequest(std::vector<UCHAR> &config)
    {
        auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        list_.assign(cd->bNumInterfaces + 1, USBD_INTERFACE_LIST_ENTRY{});
        PUCHAR from = config.data();
        for (UCHAR i = 0; i < cd->bNumInterfaces; ++i) {
            list_[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, from, -1, 0, -1, -1, -1);
            from = reinterpret_cast<PUCHAR>(list_[i].InterfaceDescriptor) + list_[i].InterfaceDescriptor->bLength;
        }
        return USBD_CreateConfigurationRequestEx(cd, list_.data());
    }
    std::vector<UCHAR> ChildConfig()
    {
        auto d = GetDescriptor(pdo_, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1024);
        EXPECT_NT_SUCCESS(d->status);
        d->buffer.resize(d->urb.UrbControlDescriptorRequest.TransferBufferLength);
        return d->buffer;
    }

    // One bulk transfer on `pipe` through `target`: the bytes read or written.
    static std::vector<UCHAR> Bulk(PDEVICE_OBJECT target, USBD_PIPE_HANDLE pipe, std::vector<UCHAR> bytes,
                                   ULONG readLength, NTSTATUS *status)
    {
        URB urb{};
        if (readLength != 0) bytes.assign(readLength, 0);
        UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                               bytes.data(), nullptr, static_cast<ULONG>(bytes.size()),
                                               readLength != 0 ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK
                                                               : USBD_TRANSFER_DIRECTION_OUT,
                                               nullptr);
        *status = DirectIrp(target).Urb(&urb);
        bytes.resize(urb.UrbBulkOrInterruptTransfer.TransferBufferLength);
        return bytes;
    }

    std::shared_ptr<usb::DeviceModel> phone_;
    ULONG port_ = 0;
    pnp::DeviceInfo acm_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::vector<USBD_INTERFACE_LIST_ENTRY> list_;
};

// The device and configuration descriptor requests are the child's own:
// the function's descriptors, as many bytes as asked for and exist, with the
// URB's length and USB status set; a request with only an MDL is refused.
TEST_F(BusChildRequestTest, ChildAnswersDeviceAndConfigurationDescriptors)
{
    const std::vector<UCHAR> device = FunctionDevice(*phone_, 0x02, 0x02, 0x01);
    const std::vector<UCHAR> config = FunctionConfig(*phone_, 2, {3});
    struct Case {
        const char *what;
        UCHAR type;
        ULONG length;
        const std::vector<UCHAR> *source;
        size_t expected;
    };
    const Case cases[] = {
        {"whole device descriptor", USB_DEVICE_DESCRIPTOR_TYPE, 18, &device, 18},
        {"device descriptor head", USB_DEVICE_DESCRIPTOR_TYPE, 8, &device, 8},
        {"device descriptor, larger buffer", USB_DEVICE_DESCRIPTOR_TYPE, 64, &device, 18},
        {"configuration head", USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, &config, 9},
        {"whole configuration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 1024, &config, config.size()},
        {"configuration, a byte short", USB_CONFIGURATION_DESCRIPTOR_TYPE, static_cast<ULONG>(config.size() - 1),
         &config, config.size() - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto d = GetDescriptor(pdo_, c.type, c.length);
        EXPECT_NT_SUCCESS(d->status);
        EXPECT_USBD(USBD_STATUS_SUCCESS, d->urb.UrbHeader.Status);
        ASSERT_EQ(d->urb.UrbControlDescriptorRequest.TransferBufferLength, c.expected);
        EXPECT_THAT(std::vector<UCHAR>(d->buffer.begin(), d->buffer.begin() + static_cast<ptrdiff_t>(c.expected)),
                    ElementsAreArray(c.source->begin(), c.source->begin() + static_cast<ptrdiff_t>(c.expected)));
        // Nothing beyond what was returned is written.
        for (size_t i = c.expected; i < d->buffer.size(); ++i) ASSERT_EQ(d->buffer[i], 0xEE) << i;
    }
    for (UCHAR type : {UCHAR(USB_DEVICE_DESCRIPTOR_TYPE), UCHAR(USB_CONFIGURATION_DESCRIPTOR_TYPE)}) {
        SCOPED_TRACE(int(type));
        auto d = GetDescriptor(pdo_, type, 64, true);
        EXPECT_NT(STATUS_INVALID_PARAMETER, d->status);
    }
    // Another descriptor type is the phone's to answer.
    auto strings = GetDescriptor(pdo_, USB_STRING_DESCRIPTOR_TYPE, 255);
    EXPECT_NT_SUCCESS(strings->status);
    EXPECT_EQ(strings->urb.UrbControlDescriptorRequest.TransferBufferLength, 4u);
    EXPECT_THAT(std::vector<UCHAR>(strings->buffer.begin(), strings->buffer.begin() + 4), ElementsAre(4, 3, 0x09, 0x04));
}

// The port-level requests that would disturb the phone's other functions
// are refused; the hub name is empty; the node information describes the
// parent as a multi-interface device; other hub queries reach the phone.
TEST_F(BusChildRequestTest, ChildRefusesPortRequestsAndDescribesTheParent)
{
    const ULONG refused[] = {IOCTL_INTERNAL_USB_RESET_PORT, IOCTL_INTERNAL_USB_ENABLE_PORT,
                             IOCTL_INTERNAL_USB_CYCLE_PORT, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION};
    for (ULONG code : refused) {
        SCOPED_TRACE(::testing::Message() << std::hex << code);
        EXPECT_NT(STATUS_NOT_SUPPORTED, DirectIrp(pdo_).Internal(code));
    }
    UCHAR cycle[16] = {};
    EXPECT_NT(STATUS_NOT_SUPPORTED,
              DirectIrp(pdo_).Buffered(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_HUB_CYCLE_PORT, cycle, 0, sizeof cycle));
    // The phone is still there, with its functions.
    EXPECT_THAT(ChildInterfaces(port_), ElementsAre(0, 1, 2));

    UCHAR hubName[6];
    std::memset(hubName, 0xEE, sizeof hubName);
    EXPECT_NT_SUCCESS(DirectIrp(pdo_).Buffered(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_HUB_NAME,
                                               hubName, 0, sizeof hubName));
    EXPECT_THAT(hubName, ElementsAre(0, 0, 0, 0, 0, 0));
    UCHAR shortName[4] = {};
    EXPECT_NT(STATUS_BUFFER_TOO_SMALL, DirectIrp(pdo_).Buffered(IRP_MJ_INTERNAL_DEVICE_CONTROL,
                                                                IOCTL_INTERNAL_USB_GET_HUB_NAME, shortName, 0,
                                                                sizeof shortName));

    USB_NODE_INFORMATION node;
    std::memset(&node, 0xEE, sizeof node);
    DirectIrp nodeCall(pdo_);
    EXPECT_NT_SUCCESS(nodeCall.Buffered(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof node,
                                        sizeof node));
    EXPECT_EQ(node.NodeType, UsbMIParent);
    EXPECT_EQ(node.u.MiParentInformation.NumberOfInterfaces, 4u);
    UCHAR small[2] = {};
    EXPECT_NT(STATUS_BUFFER_TOO_SMALL,
              DirectIrp(pdo_).Buffered(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_NODE_INFORMATION, small, 0, sizeof small));

    // Passed on: the port status is the phone's port's.
    ULONG viaChild = 0xEEEEEEEE, direct = 0xDDDDDDDD;
    EXPECT_NT_SUCCESS(DirectIrp(pdo_).Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &viaChild));
    EXPECT_NT_SUCCESS(DirectIrp(host_->DevicePdo(port_)).Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &direct));
    EXPECT_EQ(viaChild, direct);
    EXPECT_EQ(viaChild, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
}

// The parent refuses what a child refuses: the port requests with the same
// status, the idle notification (which a child refuses before it gets
// there) with STATUS_UNSUCCESSFUL.
TEST_F(BusChildRequestTest, ParentRefusesThePortRequestsAChildRefuses)
{
    PDEVICE_OBJECT parent = IoGetAttachedDeviceReference(host_->DevicePdo(port_));
    struct Refusal {
        ULONG code;
        NTSTATUS parent; // sent to the parent itself
    };
    const Refusal refused[] = {
        {IOCTL_INTERNAL_USB_RESET_PORT, STATUS_NOT_SUPPORTED},
        {IOCTL_INTERNAL_USB_ENABLE_PORT, STATUS_NOT_SUPPORTED},
        {IOCTL_INTERNAL_USB_CYCLE_PORT, STATUS_NOT_SUPPORTED},
        {IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, STATUS_UNSUCCESSFUL},
    };
    for (const Refusal &r : refused) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.code);
        EXPECT_NT(r.parent, DirectIrp(parent).Internal(r.code));
        EXPECT_NT(STATUS_NOT_SUPPORTED, DirectIrp(pdo_).Internal(r.code));
    }
    UCHAR cycle[16] = {};
    EXPECT_NT(STATUS_NOT_SUPPORTED,
              DirectIrp(parent).Buffered(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_HUB_CYCLE_PORT, cycle, 0, sizeof cycle));
    ObDereferenceObject(parent);
    EXPECT_THAT(ChildInterfaces(port_), ElementsAre(0, 1, 2));
}

// A child's select-configuration becomes interface selections on the
// phone's configuration: the handles it gets back are the phone's own (the
// phone's device object takes them directly) and the configuration handle
// is the parent's, the same at every selection.
TEST_F(BusChildRequestTest, SelectConfigurationGivesThePhonesOwnHandles)
{
    std::vector<UCHAR> config = ChildConfig();
    ASSERT_EQ(config.size(), FunctionConfig(*phone_, 2, {3}).size());

    PURB first = SelectRequest(config);
    ASSERT_NE(first, nullptr);
    ASSERT_NT_SUCCESS(DirectIrp(pdo_).Urb(first));
    USBD_CONFIGURATION_HANDLE handle = first->UrbSelectConfiguration.ConfigurationHandle;
    EXPECT_NE(handle, nullptr);
    ASSERT_EQ(list_[0].Interface->InterfaceNumber, 2);
    EXPECT_EQ(list_[0].Interface->Class, 0x02);
    EXPECT_EQ(list_[0].Interface->SubClass, 0x02);
    EXPECT_EQ(list_[0].Interface->Protocol, 0x01);
    ASSERT_EQ(list_[0].Interface->NumberOfPipes, 1u);
    EXPECT_EQ(list_[0].Interface->Pipes[0].EndpointAddress, 0x83);
    EXPECT_EQ(list_[0].Interface->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_NE(list_[0].Interface->Pipes[0].PipeHandle, nullptr);
    ASSERT_EQ(list_[1].Interface->InterfaceNumber, 3);
    ASSERT_EQ(list_[1].Interface->NumberOfPipes, 2u);
    EXPECT_NE(list_[1].Interface->InterfaceHandle, nullptr);
    const USBD_PIPE_INFORMATION in = list_[1].Interface->Pipes[0], out = list_[1].Interface->Pipes[1];
    EXPECT_EQ(in.EndpointAddress, 0x84);
    EXPECT_EQ(out.EndpointAddress, 0x03);
    EXPECT_EQ(in.MaximumPacketSize, 512);
    EXPECT_EQ(in.PipeType, UsbdPipeTypeBulk);
    ExFreePool(first);

    // The pipes carry data both through the child and on the phone's own
    // device object.
    const std::vector<UCHAR> bytes = {'b', 'u', 's', 0, 1, 2, 3};
    NTSTATUS status = STATUS_PENDING;
    (void)Bulk(pdo_, out.PipeHandle, bytes, 0, &status);
    EXPECT_NT_SUCCESS(status);
    EXPECT_THAT(Bulk(host_->DevicePdo(port_), in.PipeHandle, {}, 64, &status), ElementsAreArray(bytes));
    EXPECT_NT_SUCCESS(status);
    (void)Bulk(host_->DevicePdo(port_), out.PipeHandle, bytes, 0, &status);
    EXPECT_NT_SUCCESS(status);
    EXPECT_THAT(Bulk(pdo_, in.PipeHandle, {}, 64, &status), ElementsAreArray(bytes));
    EXPECT_NT_SUCCESS(status);

    // The configuration handle is the phone's current one: the phone takes
    // an interface selection with it.
    std::vector<UCHAR> selectBytes(std::max<size_t>(sizeof(URB), GET_SELECT_INTERFACE_REQUEST_SIZE(2)));
    auto *select = reinterpret_cast<struct _URB_SELECT_INTERFACE *>(selectBytes.data());
    UsbBuildSelectInterfaceRequest(reinterpret_cast<PURB>(select),
                                   static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(2)), handle, 3, 0);
    select->Interface.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(2));
    select->Interface.NumberOfPipes = 2;
    for (ULONG p = 0; p < 2; ++p) select->Interface.Pipes[p].MaximumTransferSize = 4096;
    EXPECT_NT_SUCCESS(DirectIrp(host_->DevicePdo(port_)).Urb(reinterpret_cast<PURB>(select)));

    PURB second = SelectRequest(config);
    ASSERT_NT_SUCCESS(DirectIrp(pdo_).Urb(second));
    EXPECT_EQ(second->UrbSelectConfiguration.ConfigurationHandle, handle);
    ExFreePool(second);
}

// Only the interfaces a child lists are selected again: listing the
// control interface leaves the function driver's data pipes working;
// listing the data interface replaces them with the new handles returned.
TEST_F(BusChildRequestTest, SelectConfigurationSelectsOnlyTheListedInterfaces)
{
    io::Handle fn = OpenFn(acm_.instancePath);
    std::vector<UCHAR> config = ChildConfig();
    auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    auto selectOnly = [&](UCHAR number) {
        USBD_INTERFACE_LIST_ENTRY list[2] = {};
        list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, number, 0, -1, -1, -1);
        PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
        EXPECT_NT_SUCCESS(DirectIrp(pdo_).Urb(urb));
        USBD_INTERFACE_INFORMATION *info = list[0].Interface;
        std::vector<USBD_PIPE_INFORMATION> pipes(info->Pipes, info->Pipes + info->NumberOfPipes);
        ExFreePool(urb);
        return pipes;
    };
    const std::vector<UCHAR> bytes = {'o', 'n', 'l', 'y'};

    ASSERT_EQ(selectOnly(2).size(), 1u);
    EXPECT_NT_SUCCESS(Write(fn, 1, 1, bytes).result.Status);
    EXPECT_THAT(Read(fn, 1, 0, 512).data, ElementsAreArray(bytes));

    std::vector<USBD_PIPE_INFORMATION> data = selectOnly(3);
    ASSERT_EQ(data.size(), 2u);
    FnTransfer stale = Write(fn, 1, 1, bytes);
    EXPECT_NT(STATUS_INVALID_PARAMETER, stale.result.Status);
    EXPECT_USBD(USBD_STATUS_INVALID_PIPE_HANDLE, stale.result.Usbd);
    NTSTATUS status = STATUS_PENDING;
    (void)Bulk(pdo_, data[1].PipeHandle, bytes, 0, &status);
    EXPECT_NT_SUCCESS(status);
    EXPECT_THAT(Bulk(pdo_, data[0].PipeHandle, {}, 512, &status), ElementsAreArray(bytes));
}

// A select-configuration URB that succeeded says so in its own USB status,
// as the phone's stack completes every URB.
TEST_F(BusChildRequestTest, SelectConfigurationCompletesTheUrbWithItsUsbStatus)
{
    std::vector<UCHAR> config = ChildConfig();
    PURB urb = SelectRequest(config);
    ASSERT_NE(urb, nullptr);
    urb->UrbHeader.Status = USBD_STATUS_STALL_PID; // the answer must replace it
    EXPECT_NT_SUCCESS(DirectIrp(pdo_).Urb(urb));
    EXPECT_USBD(USBD_STATUS_SUCCESS, urb->UrbHeader.Status);
    ExFreePool(urb);
}

// Interface entries that do not hold their own fixed part and the pipe
// records they count, inside the URB, are refused before anything is
// selected.
TEST_F(BusChildRequestTest, SelectConfigurationRefusesMalformedInterfaceEntries)
{
    std::vector<UCHAR> config = ChildConfig();
    const ULONG header = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    struct Case {
        const char *what;
        ULONG entryLength;   // Length of the only entry
        ULONG pipes;         // its NumberOfPipes
        ULONG urbExtra;      // bytes of the URB after the entry's fixed part
    };
    const Case cases[] = {
        {"entry length 0", 0, 0, sizeof(USBD_PIPE_INFORMATION)},
        {"entry shorter than its fixed part", header - 1, 0, sizeof(USBD_PIPE_INFORMATION)},
        {"entry longer than the URB", header + 4 * sizeof(USBD_PIPE_INFORMATION), 1, sizeof(USBD_PIPE_INFORMATION)},
        {"more pipes than the entry holds", header + sizeof(USBD_PIPE_INFORMATION), 2, sizeof(USBD_PIPE_INFORMATION)},
        {"a URB cut inside the entry's fixed part", header, 0, 0},
        // A length that would put a next entry at an address no record can
        // be read at: refused whether or not another entry follows.
        {"last entry's length not a multiple of the records' alignment", header + 2 * sizeof(USBD_PIPE_INFORMATION) + 1,
         2, 2 * sizeof(USBD_PIPE_INFORMATION) + 1},
        {"an entry after a length not a multiple of the records' alignment",
         header + 2 * sizeof(USBD_PIPE_INFORMATION) + 1, 2, 2 * sizeof(USBD_PIPE_INFORMATION) + 1 + header},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
        // A cut URB ends 8 bytes into the entry.
        const size_t urbLength = c.urbExtra == 0 && c.entryLength == header ? before + 8 : before + header + c.urbExtra;
        std::vector<UCHAR> bytes(before + header + 4 * sizeof(USBD_PIPE_INFORMATION), 0);
        auto *urb = reinterpret_cast<struct _URB_SELECT_CONFIGURATION *>(bytes.data());
        urb->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        urb->Hdr.Length = static_cast<USHORT>(urbLength);
        urb->ConfigurationDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
        urb->Interface.Length = static_cast<USHORT>(c.entryLength);
        urb->Interface.InterfaceNumber = 3;
        urb->Interface.NumberOfPipes = c.pipes;
        EXPECT_NT(STATUS_INVALID_PARAMETER, DirectIrp(pdo_).Urb(reinterpret_cast<PURB>(bytes.data())));
    }
    // The function driver's configuration is untouched.
    io::Handle fn = OpenFn(acm_.instancePath);
    std::vector<UCHAR> bytes = {1, 2, 3, 4, 5};
    EXPECT_NT_SUCCESS(Write(fn, 1, 1, bytes).result.Status);
    EXPECT_THAT(Read(fn, 1, 0, 512).data, ElementsAreArray(bytes));
}

// The parent's interface selections are requests of the framework's own,
// timed by the framework: a child's select-configuration does not depend on
// a time-out timer for the child's request, which could not time them.
TEST_F(BusChildRequestTest, SelectConfigurationNeedsNoTimerForTheChildsRequest)
{
    std::vector<UCHAR> config = ChildConfig();
    PURB urb = SelectRequest(config);
    ASSERT_NE(urb, nullptr);
    verifier::ClearFaultPlans();
    verifier::AddFaultPlan({.point = "WdfRequestAllocateTimer", .mode = verifier::FaultMode::EveryNth, .n = 1});
    NTSTATUS status = DirectIrp(pdo_).Urb(urb);
    verifier::ClearFaultPlans();
    EXPECT_NT_SUCCESS(status);
    EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    ExFreePool(urb);
}

// A child's selection names only its own function's interfaces: one that
// names another function's interface is refused, and that function's port
// keeps its pipes.
TEST_F(BusChildRequestTest, SelectConfigurationOfAnotherFunctionsInterfaceIsRefused)
{
    comm::CommHandle diag = OpenPort("COM2");
    EXPECT_EQ(Exchange(diag, "before", 6), "before");

    std::vector<UCHAR> config = ChildConfig();
    PURB urb = SelectRequest(config);
    ASSERT_NE(urb, nullptr);
    // The data interface's entry now names the diagnostic function's interface.
    auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface) +
                                                                urb->UrbSelectConfiguration.Interface.Length);
    ASSERT_EQ(entry->InterfaceNumber, 3);
    entry->InterfaceNumber = kDiagMi;
    EXPECT_NT(STATUS_INVALID_PARAMETER, DirectIrp(pdo_).Urb(urb));
    ExFreePool(urb);

    EXPECT_EQ(Exchange(diag, "after", 5), "after");
}

// A child that deconfigures itself succeeds and leaves the configuration
// the phone's functions share: its own pipes and the serial ports go on.
TEST_F(BusChildRequestTest, DeconfigurationFromAChildLeavesTheSharedConfiguration)
{
    URB urb{};
    UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    EXPECT_NT_SUCCESS(DirectIrp(pdo_).Urb(&urb));

    io::Handle fn = OpenFn(acm_.instancePath);
    std::vector<UCHAR> bytes = {9, 8, 7};
    EXPECT_NT_SUCCESS(Write(fn, 1, 1, bytes).result.Status);
    EXPECT_THAT(Read(fn, 1, 0, 512).data, ElementsAreArray(bytes));
    comm::CommHandle diag = OpenPort("COM2");
    EXPECT_EQ(Exchange(diag, "still configured", 16), "still configured");
}

} // namespace
} // namespace vorn::test
