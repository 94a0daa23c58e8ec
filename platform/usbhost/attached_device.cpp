// A device on a port as its PDO sees it: construction, handles and the
// lookup of its pipes, and what Plug and Play, power and leaving the bus do
// to it. The URBs it serves are in urb_requests.cpp, its transfers in
// transfer_engine.cpp, the internal and hub control codes in
// hub_requests.cpp.
#include "usbhost/host_internal.hpp"
#include "wdm/system_worker.hpp"

namespace vorn::usb::detail {

AttachedDevice::AttachedDevice(std::shared_ptr<Core> c, std::shared_ptr<DeviceModel> m, ULONG p, UCHAR a)
    : core(std::move(c)), model(std::move(m)), port(p), address(a), control_(std::make_unique<Pipe>())
{
    control_->type = UsbdPipeTypeControl;
    control_->address = 0;
    UCHAR ep0 = model->deviceDescriptor().bMaxPacketSize0;
    control_->maxPacketSize = ep0 ? ep0 : USB_DEFAULT_MAX_PACKET;
}

PVOID AttachedDevice::NewHandle()
{
    // Never reused while the device exists, so a stale handle is never
    // mistaken for a live one.
    return reinterpret_cast<PVOID>(0x0000485500000000ull | (static_cast<uint64_t>(address) << 24) | ++handleCounter_);
}

Pipe *AttachedDevice::FindPipe(USBD_PIPE_HANDLE handle)
{
    auto it = pipes_.find(handle);
    return it == pipes_.end() ? nullptr : it->second;
}

void AttachedDevice::CollectActivePipes(std::vector<Pipe *> *out)
{
    out->clear();
    out->push_back(control_.get());
    for (auto &[number, state] : interfaces_)
        for (auto &p : state.pipes) out->push_back(p.get());
}

std::vector<Pipe *> AttachedDevice::ActivePipes()
{
    std::vector<Pipe *> list;
    CollectActivePipes(&list);
    return list;
}

void AttachedDevice::CloseInterfaces()
{
    for (auto &[number, state] : interfaces_)
        for (auto &p : state.pipes) FailPipe(*p, USBD_STATUS_CANCELED);
    interfaces_.clear();
    pipes_.clear();
}

// ------------------------------------------------------ PnP, power, leaving

void AttachedDevice::Started()
{
    std::lock_guard g(lock);
    started_ = true;
    if (present_) gone_ = false;
    power_ = PowerDeviceD0;
}

void AttachedDevice::SurpriseRemoved()
{
    PIRP idle;
    {
        std::lock_guard g(lock);
        gone_ = true;
        FailAll(USBD_STATUS_DEVICE_GONE);
        idle = TakeIdleIrp(core->options.deviceGoneStatus);
    }
    if (idle) CompleteIrp(idle, core->options.deviceGoneStatus);
}

bool AttachedDevice::Removed()
{
    PIRP idle;
    {
        std::lock_guard g(lock);
        gone_ = true;
        started_ = false;
        FailAll(USBD_STATUS_DEVICE_GONE);
        CloseInterfaces();
        configurationValue_ = 0;
        configurationHandle_ = nullptr;
        configuration_.clear();
        if (present_) model->BusReset(); // the hub disables the port
        idle = TakeIdleIrp(core->options.deviceGoneStatus);
    }
    if (idle) CompleteIrp(idle, core->options.deviceGoneStatus);
    return !reported();
}

void AttachedDevice::SetPower(DEVICE_POWER_STATE state)
{
    {
        std::lock_guard g(lock);
        power_ = state;
    }
    if (state == PowerDeviceD0) core->wire.Kick();
}

void AttachedDevice::Disconnect()
{
    PIRP idle = nullptr;
    bool wasPresent;
    {
        std::lock_guard g(lock);
        wasPresent = present_;
        if (wasPresent) {
            present_ = false;
            FailAll(USBD_STATUS_DEVICE_GONE);
            model->BusReset();
            idle = TakeIdleIrp(core->options.deviceGoneStatus);
        }
    }
    if (wasPresent) model->SetWake({});
    // Every device that leaves comes through here, also one that dropped off
    // the bus by itself (DropOffBus, which cannot take it off the wire's list
    // with the device lock held): the wire's reference goes now, or the
    // device, its model and the controller's core would keep each other
    // alive.
    core->wire.Remove(this);
    if (idle) CompleteIrp(idle, core->options.deviceGoneStatus);
}

void AttachedDevice::DropOffBus()
{
    // On the scheduler thread with the device lock held: the device is gone
    // from the wire now; the hub learns it on a system worker.
    present_ = false;
    FailAll(USBD_STATUS_DEVICE_GONE);
    model->BusReset();
    model->SetWake({});
    std::shared_ptr<AttachedDevice> self = shared_from_this();
    QueueSystemWork([self] { DeviceLeft(self); });
}

} // namespace vorn::usb::detail
