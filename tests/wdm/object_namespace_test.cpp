// Device names, symbolic links, device interfaces and the configuration counters.
#include <gtest/gtest.h>

#include "support/wdm_test_driver.hpp"
#include "support/platform_fixture.hpp"
#include "support/unicode_strings.hpp"
#include "wdm/driver_objects.hpp"
#include "wdm/io_manager.hpp"
#include "wdm/object_namespace.hpp"

namespace vorn::test {
namespace {

DEFINE_GUID(kTestInterface, 0x6a4f3e2b, 0x1c2d, 0x4e5f, 0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7);

class NamespaceTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        driver_ = std::make_unique<TestDriver>();
    }
    void TearDown() override
    {
        driver_.reset();
        PlatformTest::TearDown();
    }
    std::unique_ptr<TestDriver> driver_;
};

TEST_F(NamespaceTest, SymbolicLinksAreCreatedOnceAndFollowedUnderEverySpelling)
{
    PDEVICE_OBJECT d = driver_->CreateDevice({.name = u"\\Device\\VornNs0"});
    UNICODE_STRING link = Str(u"\\DosDevices\\COM7"), target = Str(u"\\Device\\VornNs0");
    ASSERT_NT_SUCCESS(IoCreateSymbolicLink(&link, &target));
    UNICODE_STRING alias = Str(u"\\??\\com7");
    EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, IoCreateSymbolicLink(&alias, &target));

    for (const char16_t *name : {u"\\??\\COM7", u"\\DosDevices\\COM7", u"\\GLOBAL??\\com7"}) {
        PDEVICE_OBJECT found = nullptr;
        std::u16string rest;
        ASSERT_NT_SUCCESS(platform().names().Resolve(name, &found, &rest));
        EXPECT_EQ(found, d);
        EXPECT_TRUE(rest.empty());
        ObDereferenceObject(found);
    }
    EXPECT_NT_SUCCESS(IoDeleteSymbolicLink(&alias));
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, IoDeleteSymbolicLink(&link));
    PDEVICE_OBJECT found = nullptr;
    std::u16string rest;
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, platform().names().Resolve(u"\\??\\COM7", &found, &rest));
}

TEST_F(NamespaceTest, DeviceNamesAreUnique)
{
    driver_->CreateDevice({.name = u"\\Device\\VornNs1"});
    UNICODE_STRING name = Str(u"\\device\\vornns1");
    PDEVICE_OBJECT second = nullptr;
    EXPECT_NT(STATUS_OBJECT_NAME_COLLISION,
              IoCreateDevice(driver_->object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second));
    EXPECT_EQ(second, nullptr);
}

TEST_F(NamespaceTest, DeviceInterfacesAreListedWhileEnabled)
{
    PDEVICE_OBJECT pdo = driver_->CreateDevice({.name = u"\\Device\\00000042"});
    UNICODE_STRING link{};
    EXPECT_NT(STATUS_INVALID_DEVICE_REQUEST, IoRegisterDeviceInterface(pdo, &kTestInterface, nullptr, &link));
    SetDeviceInstancePath(pdo, u"USB\\VID_1234&PID_5678\\0001");
    ASSERT_NT_SUCCESS(IoRegisterDeviceInterface(pdo, &kTestInterface, nullptr, &link));
    EXPECT_EQ(std::u16string(link.Buffer, link.Length / 2),
              u"\\??\\USB#VID_1234&PID_5678#0001#{6A4F3E2B-1C2D-4E5F-8091-A2B3C4D5E6F7}");

    auto count = [&](ULONG flags) {
        PZZWSTR list = nullptr;
        EXPECT_NT_SUCCESS(IoGetDeviceInterfaces(&kTestInterface, nullptr, flags, &list));
        int n = 0;
        for (PWSTR p = list; *p; p += std::char_traits<char16_t>::length(p) + 1) ++n;
        ExFreePool(list);
        return n;
    };
    EXPECT_EQ(count(0), 0);
    EXPECT_EQ(count(DEVICE_INTERFACE_INCLUDE_NONACTIVE), 1);

    ASSERT_NT_SUCCESS(IoSetDeviceInterfaceState(&link, TRUE));
    EXPECT_EQ(count(0), 1);
    io::Handle h;
    EXPECT_NT_SUCCESS(io::Open(std::u16string(link.Buffer, link.Length / 2), {}, &h)); // the link opens the device
    h.Close();
    EXPECT_NT_SUCCESS(IoSetDeviceInterfaceState(&link, FALSE));
    EXPECT_EQ(count(0), 0);
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, IoSetDeviceInterfaceState(&link, FALSE));
    RtlFreeUnicodeString(&link);
}

TEST_F(NamespaceTest, SerialCountBelongsToTheRunningSystem)
{
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 0u);
    IoGetConfigurationInformation()->SerialCount++;
    EXPECT_EQ(platform().configuration().SerialCount, 1u);
}

} // namespace
} // namespace vorn::test
