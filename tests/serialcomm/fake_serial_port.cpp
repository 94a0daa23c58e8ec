#include "fake_serial_port.hpp"

#include <ntddser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace vorn::test {

namespace {

// Each set code and the get code that reads its record back.
const std::map<ULONG, ULONG> kReadBackBy = {
    {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_GET_BAUD_RATE},
    {IOCTL_SERIAL_SET_LINE_CONTROL, IOCTL_SERIAL_GET_LINE_CONTROL},
    {IOCTL_SERIAL_SET_CHARS, IOCTL_SERIAL_GET_CHARS},
    {IOCTL_SERIAL_SET_HANDFLOW, IOCTL_SERIAL_GET_HANDFLOW},
    {IOCTL_SERIAL_SET_TIMEOUTS, IOCTL_SERIAL_GET_TIMEOUTS},
    {IOCTL_SERIAL_SET_WAIT_MASK, IOCTL_SERIAL_GET_WAIT_MASK},
};

UNICODE_STRING View(const std::u16string &s)
{
    return {static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
            const_cast<PWCH>(reinterpret_cast<const WCHAR *>(s.data()))};
}

} // namespace

FakeSerialPort *FakeSerialPort::self_ = nullptr;

FakeSerialPort::FakeSerialPort(TestDriver &driver, const std::u16string &deviceName, const std::u16string &link)
    : driver_(driver)
{
    self_ = this;
    device_ = driver_.CreateDevice({.name = deviceName});
    auto &handlers = TestExt(device_)->handlers;
    handlers[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) { return DeviceControl(irp); };
    handlers[IRP_MJ_CLEANUP] = [this](PDEVICE_OBJECT, PIRP irp) { return Cleanup(irp); };
    handlers[IRP_MJ_READ] = [this](PDEVICE_OBJECT, PIRP irp) { return Read(irp); };
    handlers[IRP_MJ_WRITE] = [this](PDEVICE_OBJECT, PIRP irp) { return Write(irp); };
    std::u16string linkName = u"\\DosDevices\\" + link;
    UNICODE_STRING l = View(linkName), t = View(deviceName);
    EXPECT_EQ(IoCreateSymbolicLink(&l, &t), STATUS_SUCCESS);
}

FakeSerialPort::~FakeSerialPort()
{
    for (auto &t : completers_) t.join();
    driver_.DeleteDevice(device_);
    self_ = nullptr;
}

void FakeSerialPort::Refuse(ULONG code, NTSTATUS status)
{
    std::lock_guard g(mutex_);
    refusals_[code] = status;
}

void FakeSerialPort::Accept(ULONG code)
{
    std::lock_guard g(mutex_);
    refusals_.erase(code);
}

void FakeSerialPort::CompleteAsynchronously(bool on)
{
    std::lock_guard g(mutex_);
    async_ = on;
}

std::vector<FakeSerialPort::Call> FakeSerialPort::Calls() const
{
    std::lock_guard g(mutex_);
    return calls_;
}

void FakeSerialPort::ClearCalls()
{
    std::lock_guard g(mutex_);
    calls_.clear();
}

std::string FakeSerialPort::Written() const
{
    std::lock_guard g(mutex_);
    return written_;
}

void FakeSerialPort::SetToRead(std::string data)
{
    std::lock_guard g(mutex_);
    toRead_ = std::move(data);
}

NTSTATUS FakeSerialPort::DeviceControl(PIRP irp)
{
    const auto &params = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    auto *buffer = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    bool async;
    {
        std::lock_guard g(mutex_);
        calls_.push_back({params.IoControlCode,
                          std::vector<UCHAR>(buffer, buffer + params.InputBufferLength),
                          params.OutputBufferLength});
        if (auto refusal = refusals_.find(params.IoControlCode); refusal != refusals_.end()) {
            status = refusal->second;
        } else if (params.IoControlCode == IOCTL_SERIAL_WAIT_ON_MASK) {
            return HoldWait(irp);
        } else {
            if (auto get = kReadBackBy.find(params.IoControlCode); get != kReadBackBy.end())
                answers_[get->second].assign(buffer, buffer + params.InputBufferLength);
            if (auto answer = answers_.find(params.IoControlCode); answer != answers_.end()) {
                information = std::min<size_t>(answer->second.size(), params.OutputBufferLength);
                if (information) std::memcpy(buffer, answer->second.data(), information);
            }
        }
        async = async_;
        if (async) {
            IoMarkIrpPending(irp);
            completers_.emplace_back([irp, status, information] { TestDriver::Complete(irp, status, information); });
        }
    }
    return async ? STATUS_PENDING : TestDriver::Complete(irp, status, information);
}

// Called with mutex_ held.
NTSTATUS FakeSerialPort::HoldWait(PIRP irp)
{
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelWait);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was set: answered here, not pending.
        IoGetCurrentIrpStackLocation(irp)->Control &= ~SL_PENDING_RETURNED;
        return TestDriver::Complete(irp, STATUS_CANCELLED);
    }
    held_ = irp;
    held_cv_.notify_all();
    return STATUS_PENDING;
}

VOID FakeSerialPort::CancelWait(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard g(self_->mutex_);
        if (self_->held_ == irp) self_->held_ = nullptr;
    }
    TestDriver::Complete(irp, STATUS_CANCELLED);
}

// The held wait, once its cancel routine can no longer run; null otherwise.
PIRP FakeSerialPort::TakeHeldWait()
{
    std::lock_guard g(mutex_);
    PIRP irp = held_;
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) return nullptr;
    held_ = nullptr;
    return irp;
}

void FakeSerialPort::AwaitHeldWait()
{
    std::unique_lock g(mutex_);
    held_cv_.wait(g, [this] { return held_ != nullptr; });
}

bool FakeSerialPort::CompleteWait(ULONG events)
{
    PIRP irp = TakeHeldWait();
    if (irp == nullptr) return false;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &events, sizeof events);
    TestDriver::Complete(irp, STATUS_SUCCESS, sizeof events);
    return true;
}

NTSTATUS FakeSerialPort::Cleanup(PIRP irp)
{
    if (PIRP wait = TakeHeldWait()) TestDriver::Complete(wait, STATUS_CANCELLED);
    return TestDriver::Complete(irp, STATUS_SUCCESS);
}

NTSTATUS FakeSerialPort::Read(PIRP irp)
{
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    size_t n;
    {
        std::lock_guard g(mutex_);
        n = std::min<size_t>(length, toRead_.size());
        if (n) std::memcpy(irp->AssociatedIrp.SystemBuffer, toRead_.data(), n);
        toRead_.erase(0, n);
    }
    return TestDriver::Complete(irp, STATUS_SUCCESS, n);
}

NTSTATUS FakeSerialPort::Write(PIRP irp)
{
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    {
        std::lock_guard g(mutex_);
        written_.append(static_cast<const char *>(irp->AssociatedIrp.SystemBuffer), length);
    }
    return TestDriver::Complete(irp, STATUS_SUCCESS, length);
}

} // namespace vorn::test
