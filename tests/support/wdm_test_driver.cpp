#include "support/wdm_test_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "wdm/driver_objects.hpp"
#include "wdm/irp_plumbing.hpp"

namespace vorn::test {

namespace {

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    auto &handler = TestExt(device)->handlers[major];
    if (handler) return handler(device, irp);
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE)
        return TestDriver::Complete(irp, STATUS_SUCCESS);
    return TestDriver::Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction) f = Dispatch;
    return STATUS_SUCCESS;
}

} // namespace

TestDriver::TestDriver(std::u16string name)
{
    NTSTATUS status =
        LoadDriverObject(name, Entry, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name, &driver_);
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TestDriver::~TestDriver()
{
    while (!devices_.empty()) DeleteDevice(devices_.back());
    if (driver_) UnloadDriverObject(driver_);
}

PDEVICE_OBJECT TestDriver::CreateDevice(const TestDeviceOptions &options)
{
    std::u16string name = options.name;
    UNICODE_STRING uname{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                         reinterpret_cast<PWCH>(name.data())};
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status;
    if (options.sddl.empty()) {
        status = IoCreateDevice(driver_, sizeof(TestDeviceExtension), name.empty() ? nullptr : &uname,
                                FILE_DEVICE_UNKNOWN, 0, options.exclusive, &device);
    } else {
        std::u16string sddl = options.sddl;
        UNICODE_STRING usddl{static_cast<USHORT>(sddl.size() * 2), static_cast<USHORT>(sddl.size() * 2),
                             reinterpret_cast<PWCH>(sddl.data())};
        status = IoCreateDeviceSecure(driver_, sizeof(TestDeviceExtension), name.empty() ? nullptr : &uname,
                                      FILE_DEVICE_UNKNOWN, 0, options.exclusive, &usddl, nullptr, &device);
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return nullptr;
    auto *ext = new (device->DeviceExtension) TestDeviceExtension;
    ext->tag = options.tag;
    device->Flags |= options.flags;
    if (options.attachTo) ext->lower = IoAttachDeviceToDeviceStack(device, options.attachTo);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_.push_back(device);
    return device;
}

void TestDriver::DeleteDevice(PDEVICE_OBJECT device)
{
    auto *ext = TestExt(device);
    if (ext->lower) IoDetachDevice(ext->lower);
    ext->~TestDeviceExtension();
    devices_.erase(std::find(devices_.begin(), devices_.end(), device));
    IoDeleteDevice(device);
}

NTSTATUS TestDriver::PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(TestExt(device)->lower, irp);
}

NTSTATUS TestDriver::Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    return CompleteIrp(irp, status, information);
}

} // namespace vorn::test
