// The internal and hub control codes a device's PDO answers besides URBs:
// what each fills in, the ones that act on the port (reset, cycle, idle
// notification), and the ones refused with STATUS_NOT_SUPPORTED.
#include "support/pdo_fixture.hpp"
#include "wdm/platform.hpp"
#include "wdm/system_worker.hpp"

namespace vorn::test {
namespace {

class PdoControlCodeTest : public PdoTest {
protected:
    void SetUp() override
    {
        PdoTest::SetUp();
        Start(usb::WireMode::Unpaced);
    }

    NTSTATUS Internal(ULONG code, PVOID argument1, PVOID argument2 = nullptr)
    {
        IrpCall call(pdo_);
        call.Internal(code, argument1, argument2);
        return call.Call();
    }
};

TEST_F(PdoControlCodeTest, InternalCodesDescribeThePortHubAndController)
{
    ULONG portStatus = 0xFFFF0000;
    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus));
    EXPECT_EQ(portStatus, static_cast<ULONG>(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));
    EXPECT_NT(STATUS_INVALID_PARAMETER, Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, nullptr));

    // Each hub on the way adds itself: here only the root hub.
    ULONG hubs = 4;
    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_GET_HUB_COUNT, &hubs));
    EXPECT_EQ(hubs, 5u);

    PDEVICE_OBJECT rootPdo = nullptr, hubFdo = nullptr;
    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, &rootPdo, &hubFdo));
    ASSERT_NE(rootPdo, nullptr);
    ASSERT_NE(hubFdo, nullptr);
    EXPECT_EQ(rootPdo->AttachedDevice, hubFdo);
    EXPECT_EQ(hubFdo->DriverObject, pdo_->DriverObject);
    EXPECT_NT(STATUS_INVALID_PARAMETER, Internal(IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, nullptr));

    // The device's handle is one value for the device's whole life.
    PVOID handle = nullptr, again = nullptr;
    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE, &handle));
    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE, &again));
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(handle, again);
    EXPECT_NT(STATUS_INVALID_PARAMETER, Internal(IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE, nullptr));

    // The device is no hub: an empty name.
    alignas(ULONG) UCHAR hubNameBuffer[64];
    std::memset(hubNameBuffer, 0xCC, sizeof hubNameBuffer);
    IrpCall call(pdo_);
    call.Buffered(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_HUB_NAME, hubNameBuffer, 0, sizeof hubNameBuffer);
    EXPECT_NT_SUCCESS(call.Call());
    EXPECT_EQ(call.information(), sizeof(USB_HUB_NAME));
    EXPECT_EQ(+reinterpret_cast<PUSB_HUB_NAME>(hubNameBuffer)->ActualLength, 0u);
    EXPECT_EQ(+reinterpret_cast<PUSB_HUB_NAME>(hubNameBuffer)->HubName[0], 0);
    call.Buffered(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_HUB_NAME, hubNameBuffer, 0, sizeof(ULONG));
    EXPECT_NT(STATUS_BUFFER_TOO_SMALL, call.Call());

    // The controller's name: a first call with the bare record learns the
    // length, a second one gets the whole name.
    alignas(ULONG) UCHAR small[sizeof(USB_HUB_NAME)] = {};
    auto *name = reinterpret_cast<PUSB_HUB_NAME>(small);
    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, name,
                               reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(sizeof small))));
    const ULONG actual = name->ActualLength;
    EXPECT_EQ(+name->HubName[0], 0); // no room for more than the terminator
    std::vector<UCHAR> whole(actual + sizeof(ULONG), 0xCC);
    auto *full = reinterpret_cast<PUSB_HUB_NAME>(whole.data());
    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, full,
                               reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(whole.size()))));
    EXPECT_EQ(+full->ActualLength, actual);
    std::u16string text(reinterpret_cast<const char16_t *>(whole.data() + offsetof(USB_HUB_NAME, HubName)));
    EXPECT_EQ((text.size() + 1) * sizeof(WCHAR), actual);
    EXPECT_EQ(ToUtf8(text).rfind("\\Device\\", 0), 0u) << ToUtf8(text);
    EXPECT_NT(STATUS_BUFFER_TOO_SMALL, Internal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, name,
                                                reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(sizeof(ULONG)))));

    USB_BUS_NOTIFICATION bus{};
    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_GET_BUS_INFO, &bus));
    EXPECT_EQ(bus.NotificationType, AcquireBusInfo);
    EXPECT_EQ(bus.TotalBandwidth, 480'000'000u);
    EXPECT_LE(bus.ConsumedBandwidth, bus.TotalBandwidth);
    EXPECT_EQ(bus.ControllerNameLength, actual);
    EXPECT_NT(STATUS_INVALID_PARAMETER, Internal(IOCTL_INTERNAL_USB_GET_BUS_INFO, nullptr));
}

TEST_F(PdoControlCodeTest, CodesAFunctionDriverDoesNotUseAreRefused)
{
    constexpr ULONG kUnknownInternal = CTL_CODE(FILE_DEVICE_USB, 400, METHOD_NEITHER, FILE_ANY_ACCESS);
    struct Case {
        const char *name;
        UCHAR major;
        ULONG code;
    } cases[] = {
        {"ENABLE_PORT", IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_ENABLE_PORT},
        {"GET_PARENT_HUB_INFO", IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO},
        {"GET_BUSGUID_INFO", IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_BUSGUID_INFO},
        {"an unknown internal code", IRP_MJ_INTERNAL_DEVICE_CONTROL, kUnknownInternal},
        {"GET_NODE_INFORMATION", IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_NODE_INFORMATION},
        {"GET_NODE_CONNECTION_NAME", IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_NODE_CONNECTION_NAME},
        {"GET_NODE_CONNECTION_DRIVERKEY_NAME", IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME},
        {"GET_HUB_CAPABILITIES", IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_HUB_CAPABILITIES},
        {"GET_ROOT_HUB_NAME", IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_ROOT_HUB_NAME},
        {"HCD_GET_STATS_1", IRP_MJ_DEVICE_CONTROL, IOCTL_USB_HCD_GET_STATS_1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        alignas(ULONG) UCHAR buffer[256] = {1};
        IrpCall call(pdo_);
        call.Buffered(c.major, c.code, buffer, sizeof buffer, sizeof buffer);
        EXPECT_NT(STATUS_NOT_SUPPORTED, call.Call());
        EXPECT_EQ(call.information(), 0u);
    }
}

TEST_F(PdoControlCodeTest, HubCodesAnswerForTheDevicesOwnPortOnly)
{
    const ULONG fixed = offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList);
    std::vector<UCHAR> buffer(fixed + 8 * sizeof(USB_PIPE_INFO));
    auto *info = reinterpret_cast<PUSB_NODE_CONNECTION_INFORMATION_EX>(buffer.data());
    IrpCall call(pdo_);
    auto connection = [&](ULONG code, ULONG index, ULONG outLength) {
        std::fill(buffer.begin(), buffer.end(), 0xCC);
        info->ConnectionIndex = index;
        call.Buffered(IRP_MJ_DEVICE_CONTROL, code, buffer.data(), sizeof(ULONG), outLength);
        return call.Call();
    };

    // Four bulk pipes are open; the default pipe is not listed.
    ASSERT_NT_SUCCESS(connection(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, port_, static_cast<ULONG>(buffer.size())));
    EXPECT_EQ(call.information(), fixed + 4 * sizeof(USB_PIPE_INFO));
    EXPECT_EQ(std::memcmp(&info->DeviceDescriptor, model_->layout().deviceDescriptor.data(), sizeof(USB_DEVICE_DESCRIPTOR)), 0);
    EXPECT_EQ(+info->CurrentConfigurationValue, 1);
    EXPECT_EQ(+info->Speed, UsbHighSpeed);
    EXPECT_EQ(+info->DeviceIsHub, FALSE);
    EXPECT_NE(+info->DeviceAddress, 0);
    EXPECT_EQ(+info->NumberOfOpenPipes, 4u);
    EXPECT_EQ(+info->ConnectionStatus, DeviceConnected);
    std::vector<UCHAR> endpoints;
    for (int i = 0; i < 4; ++i) {
        USB_PIPE_INFO pipe;
        std::memcpy(&pipe, &info->PipeList[i], sizeof pipe);
        endpoints.push_back(pipe.EndpointDescriptor.bEndpointAddress);
        EXPECT_EQ(+pipe.EndpointDescriptor.bmAttributes, USB_ENDPOINT_TYPE_BULK);
        EXPECT_EQ(+pipe.EndpointDescriptor.wMaxPacketSize, 512);
    }
    EXPECT_EQ(endpoints, (std::vector<UCHAR>{0x81, 0x01, 0x82, 0x02}));

    // Room for one pipe record: the count still says four.
    ASSERT_NT_SUCCESS(connection(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, port_, fixed + sizeof(USB_PIPE_INFO)));
    EXPECT_EQ(call.information(), fixed + sizeof(USB_PIPE_INFO));
    EXPECT_EQ(+info->NumberOfOpenPipes, 4u);
    // The older record says "not low speed" in the same byte.
    ASSERT_NT_SUCCESS(connection(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, port_, static_cast<ULONG>(buffer.size())));
    EXPECT_EQ(+info->Speed, FALSE);
    EXPECT_NT(STATUS_INVALID_PARAMETER,
              connection(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, port_ + 1, static_cast<ULONG>(buffer.size())));
    EXPECT_NT(STATUS_BUFFER_TOO_SMALL, connection(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, port_, fixed - 1));

    USB_NODE_CONNECTION_ATTRIBUTES attributes{};
    attributes.ConnectionIndex = port_;
    call.Buffered(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_NODE_CONNECTION_ATTRIBUTES, &attributes, sizeof attributes,
                  sizeof attributes);
    ASSERT_NT_SUCCESS(call.Call());
    EXPECT_EQ(call.information(), sizeof attributes);
    EXPECT_EQ(+attributes.ConnectionStatus, DeviceConnected);
    EXPECT_EQ(+attributes.PortAttributes, 0u);

    // A descriptor through the hub: the device's own bytes, or a stall for
    // one it does not have.
    const ULONG head = offsetof(USB_DESCRIPTOR_REQUEST, Data);
    std::vector<UCHAR> request(head + 64);
    auto *r = reinterpret_cast<PUSB_DESCRIPTOR_REQUEST>(request.data());
    auto descriptor = [&](USHORT value, USHORT wLength, ULONG room = 64) {
        std::fill(request.begin(), request.end(), 0);
        r->ConnectionIndex = port_;
        r->SetupPacket.wValue = value;
        r->SetupPacket.wLength = wLength;
        call.Buffered(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, request.data(), head + room,
                      head + room);
        return call.Call();
    };
    ASSERT_NT_SUCCESS(descriptor(static_cast<USHORT>(USB_DEVICE_DESCRIPTOR_TYPE << 8), 18));
    EXPECT_EQ(call.information(), head + 18);
    EXPECT_EQ(std::vector<UCHAR>(r->Data, r->Data + 18), model_->layout().deviceDescriptor);
    // wLength larger than the buffer is cut to it.
    const std::vector<UCHAR> &config = model_->layout().configurations.at(0).bytes;
    ASSERT_GT(config.size(), 32u);
    ASSERT_NT_SUCCESS(descriptor(static_cast<USHORT>(USB_CONFIGURATION_DESCRIPTOR_TYPE << 8), 1024, 32));
    EXPECT_EQ(call.information(), head + 32);
    EXPECT_EQ(std::vector<UCHAR>(r->Data, r->Data + 32), std::vector<UCHAR>(config.begin(), config.begin() + 32));
    EXPECT_NT(STATUS_UNSUCCESSFUL, descriptor(static_cast<USHORT>((USB_STRING_DESCRIPTOR_TYPE << 8) | 0x77), 64));
    EXPECT_EQ(call.information(), 0u);
}

TEST_F(PdoControlCodeTest, ResetPortCancelsWhatIsPendingAndKeepsTheHandles)
{
    // A read that waits for data, and a pipe halted by a stall.
    UrbRequest waiting(pdo_), stalled(pdo_);
    waiting.Bulk(Pipe(0x81), 512);
    EXPECT_NT(STATUS_PENDING, waiting.Send());
    Scripted().StallNextOut();
    stalled.BulkOut(Pipe(0x01), {1, 2, 3});
    EXPECT_NT(STATUS_UNSUCCESSFUL, stalled.Call());
    EXPECT_USBD(USBD_STATUS_STALL_PID, stalled.usbd());

    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_RESET_PORT, nullptr));
    ASSERT_TRUE(waiting.Wait());
    EXPECT_NT(STATUS_CANCELLED, waiting.status());
    EXPECT_USBD(USBD_STATUS_CANCELED, waiting.usbd());
    EXPECT_EQ(waiting.length(), 0u);

    // The configuration was selected again: the same handles move data.
    stalled.BulkOut(Pipe(0x01), {4, 5, 6});
    EXPECT_NT_SUCCESS(stalled.Call());
    EXPECT_EQ(Scripted().TakeMessage().value_or(std::vector<UCHAR>{}), (std::vector<UCHAR>{4, 5, 6}));
    Scripted().Send(std::vector<UCHAR>{7, 8});
    waiting.Bulk(Pipe(0x81), 512);
    EXPECT_NT_SUCCESS(waiting.Call());
    EXPECT_EQ(waiting.data(), (std::vector<UCHAR>{7, 8}));
}

TEST_F(PdoControlCodeTest, CyclePortBringsTheDeviceBackAsANewPdo)
{
    UrbRequest waiting(pdo_);
    waiting.Bulk(Pipe(0x81), 512);
    EXPECT_NT(STATUS_PENDING, waiting.Send());

    IrpCall cycle(pdo_);
    cycle.Internal(IOCTL_INTERNAL_USB_CYCLE_PORT);
    EXPECT_NT_SUCCESS(cycle.Call());
    ASSERT_TRUE(waiting.Wait());
    EXPECT_NT(STATUS_NO_SUCH_DEVICE, waiting.status());
    EXPECT_USBD(USBD_STATUS_DEVICE_GONE, waiting.usbd());
    pnp_->WaitIdle();

    PDEVICE_OBJECT again = host_->DevicePdo(port_);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, pdo_);
    pdo_ = again;
    ULONG portStatus = 0;
    EXPECT_NT_SUCCESS(Internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus));
    EXPECT_EQ(portStatus, static_cast<ULONG>(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));
    // The new device is unconfigured until its driver selects a configuration.
    UCHAR value = 0xFF;
    UrbRequest get(pdo_);
    get.urb.UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
    get.urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
    get.urb.UrbControlGetConfigurationRequest.TransferBuffer = &value;
    get.urb.UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    EXPECT_NT_SUCCESS(get.Call());
    EXPECT_EQ(value, 0);

    // The hub's code does the same, for the device's own port only.
    USB_CYCLE_PORT_PARAMS params{};
    params.ConnectionIndex = port_ + 1;
    params.StatusReturned = 0xFFFFFFFF;
    IrpCall hubCycle(pdo_);
    hubCycle.Buffered(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_HUB_CYCLE_PORT, &params, sizeof params, sizeof params);
    EXPECT_NT(STATUS_INVALID_PARAMETER, hubCycle.Call());
    EXPECT_EQ(host_->DevicePdo(port_), pdo_);
    params.ConnectionIndex = port_;
    hubCycle.Buffered(IRP_MJ_DEVICE_CONTROL, IOCTL_USB_HUB_CYCLE_PORT, &params, sizeof params, sizeof params);
    EXPECT_NT_SUCCESS(hubCycle.Call());
    EXPECT_EQ(hubCycle.information(), sizeof params);
    EXPECT_USBD(USBD_STATUS_SUCCESS, params.StatusReturned);
    pnp_->WaitIdle();
    again = host_->DevicePdo(port_);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, pdo_);
    pdo_ = again;
}

TEST_F(PdoControlCodeTest, IdleNotificationCallsBackAndWaitsForCancellation)
{
    struct Seen {
        std::mutex lock;
        std::condition_variable cv;
        int calls = 0;
        KIRQL irql = HIGH_LEVEL;
    } seen;
    USB_IDLE_CALLBACK_INFO info{};
    info.IdleContext = &seen;
    info.IdleCallback = [](PVOID context) {
        auto *s = static_cast<Seen *>(context);
        std::lock_guard g(s->lock);
        ++s->calls;
        s->irql = CurrentIrql();
        s->cv.notify_all();
    };
    auto idleRequest = [&](IrpCall &call, PUSB_IDLE_CALLBACK_INFO callback) {
        PIO_STACK_LOCATION sp = call.Prepare(IRP_MJ_INTERNAL_DEVICE_CONTROL);
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
        sp->Parameters.DeviceIoControl.Type3InputBuffer = callback;
    };

    IrpCall idle(pdo_), second(pdo_);
    idleRequest(idle, &info);
    EXPECT_NT(STATUS_PENDING, idle.Send());
    {
        std::unique_lock g(seen.lock);
        ASSERT_TRUE(seen.cv.wait_for(g, kWireTimeout, [&] { return seen.calls == 1; }));
        EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    }
    EXPECT_FALSE(idle.done());

    // One at a time; a request without a callback is refused.
    idleRequest(second, &info);
    EXPECT_NT(STATUS_DEVICE_BUSY, second.Call());
    USB_IDLE_CALLBACK_INFO empty{};
    idleRequest(second, &empty);
    EXPECT_NT(STATUS_INVALID_PARAMETER, second.Call());

    idle.Cancel();
    ASSERT_TRUE(idle.Wait());
    EXPECT_NT(STATUS_CANCELLED, idle.status());

    // Another may follow; the device leaving ends it.
    idleRequest(idle, &info);
    EXPECT_NT(STATUS_PENDING, idle.Send());
    {
        std::unique_lock g(seen.lock);
        ASSERT_TRUE(seen.cv.wait_for(g, kWireTimeout, [&] { return seen.calls == 2; }));
    }
    ASSERT_NT_SUCCESS(host_->Detach(port_));
    ASSERT_TRUE(idle.Wait());
    EXPECT_NT(STATUS_NO_SUCH_DEVICE, idle.status());
}

// The callback runs only while its IRP is pending: none for a request
// cancelled before a worker got to the callback, and a request cancelled
// while its callback runs completes once the callback has returned, so a
// driver may free the callback's context when the cancellation completes.
TEST_F(PdoControlCodeTest, IdleCallbackRunsOnlyWhileTheIdleIrpIsPending)
{
    struct State {
        std::mutex lock;
        std::condition_variable cv;
        int busyWorkers = 0;
        bool workersFree = false;
        int calls = 0;
        bool release = true; // the callback returns at once
    } state;
    USB_IDLE_CALLBACK_INFO info{};
    info.IdleContext = &state;
    info.IdleCallback = [](PVOID context) {
        auto *s = static_cast<State *>(context);
        std::unique_lock g(s->lock);
        ++s->calls;
        s->cv.notify_all();
        EXPECT_TRUE(s->cv.wait_for(g, kWireTimeout, [&] { return s->release; }));
    };
    IrpCall idle(pdo_);
    auto send = [&] {
        PIO_STACK_LOCATION sp = idle.Prepare(IRP_MJ_INTERNAL_DEVICE_CONTROL);
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
        sp->Parameters.DeviceIoControl.Type3InputBuffer = &info;
        return idle.Send();
    };

    // Both system workers busy: the callback waits behind them, and the
    // request is cancelled meanwhile.
    for (int i = 0; i < 2; ++i) {
        QueueSystemWork([&] {
            std::unique_lock g(state.lock);
            ++state.busyWorkers;
            state.cv.notify_all();
            EXPECT_TRUE(state.cv.wait_for(g, kWireTimeout, [&] { return state.workersFree; }));
        });
    }
    {
        std::unique_lock g(state.lock);
        ASSERT_TRUE(state.cv.wait_for(g, kWireTimeout, [&] { return state.busyWorkers == 2; }));
    }
    EXPECT_NT(STATUS_PENDING, send());
    idle.Cancel();
    ASSERT_TRUE(idle.Wait());
    EXPECT_NT(STATUS_CANCELLED, idle.status());
    {
        std::lock_guard g(state.lock);
        state.workersFree = true;
        state.cv.notify_all();
    }
    platform().workers().Drain();
    {
        std::lock_guard g(state.lock);
        EXPECT_EQ(state.calls, 0);
        state.release = false;
    }

    // Cancelled while the callback runs: pending until it returns.
    EXPECT_NT(STATUS_PENDING, send());
    {
        std::unique_lock g(state.lock);
        ASSERT_TRUE(state.cv.wait_for(g, kWireTimeout, [&] { return state.calls == 1; }));
    }
    idle.Cancel();
    EXPECT_FALSE(idle.done());
    {
        std::lock_guard g(state.lock);
        state.release = true;
        state.cv.notify_all();
    }
    ASSERT_TRUE(idle.Wait());
    EXPECT_NT(STATUS_CANCELLED, idle.status());
}

} // namespace
} // namespace vorn::test
