#include <ntstatus.h>
#include <wdm.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "pnp/driver_store.hpp"
#include "support/status_matchers.hpp"
#include "vornhost/device_command.hpp"
#include "wdm/registry.hpp"
#include "wdm/status.hpp"

namespace vornhost {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kInstance = "USB\\VID_1209&PID_0010\\5&1&0";
const std::string kEnumKey = std::string(vorn::pnp::DriverStore::kEnumRoot) + "\\" + kInstance;

// A port driver with a plain value and a no-clobber one.
std::string PortFile(const std::string &driverVer)
{
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=Ports\nClassGuid={4D36E978-E325-11CE-BFC1-08002BE10318}\n"
           "Provider=Vorn\nDriverVer=" +
           driverVer +
           "\n[Manufacturer]\nVorn = Models\n[Models]\nVorn Modem Port = Port_Install, USB\\VID_1209&PID_0010\n"
           "[Port_Install]\nAddReg = Port_Reg\n[Port_Install.Services]\nAddService = VORNhspt, 2, Port_Service\n"
           "[Port_Service]\nServiceType = 1\nStartType = 3\nErrorControl = 1\nServiceBinary = %12%\\VORNhspt.sys\n"
           "[Port_Reg]\nHKR,,EnableExtraIO,0x00010001,1\nHKR,,EnableDevidedPacketAsZLP,0x00010003,0\n";
}

class DeviceCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reg_ = vorn::Registry::OpenMemory();
        ASSERT_NE(reg_, nullptr);
        // The instance as Plug and Play records it at its first arrival.
        ASSERT_NT_SUCCESS(reg_->CreateKey(kEnumKey));
        ASSERT_NT_SUCCESS(reg_->SetMultiString(kEnumKey, "HardwareID", {"USB\\VID_1209&PID_0010&REV_0100",
                                                                         "USB\\VID_1209&PID_0010"}));
        ASSERT_NT_SUCCESS(store_.AddText("port.inf", PortFile("01/10/2027,1.0.0.0")));
    }
    int Update(const std::string &instance)
    {
        out_.str("");
        err_.str("");
        return RunDeviceUpdate(instance, *reg_, store_, out_, err_);
    }
    ULONG Dword(const std::string &key, const std::string &name)
    {
        ULONG value = 0;
        EXPECT_NT_SUCCESS(reg_->QueryDword(key, name, &value)) << key << " " << name;
        return value;
    }

    std::unique_ptr<vorn::Registry> reg_;
    vorn::pnp::DriverStore store_;
    std::ostringstream out_, err_;
};

// The update installs the store's best match whatever is installed: plain
// values go back to the file's, no-clobber ones and the COM name stay, and
// a failed or pending installation is marked installed.
TEST_F(DeviceCommandTest, UpdateInstallsTheBestMatchAgainAndKeepsNoClobberValues)
{
    ASSERT_EQ(0, Update(kInstance)) << err_.str();
    EXPECT_THAT(out_.str(), HasSubstr("port.inf"));
    EXPECT_THAT(out_.str(), HasSubstr("COM1"));
    EXPECT_THAT(err_.str(), IsEmpty());
    vorn::pnp::InstalledDriver installed;
    ASSERT_TRUE(vorn::pnp::DriverStore::ReadInstalled(*reg_, kInstance, &installed));
    ASSERT_NT_SUCCESS(reg_->SetDword(installed.softwareKey, "EnableExtraIO", 0));
    ASSERT_NT_SUCCESS(reg_->SetDword(installed.softwareKey, "EnableDevidedPacketAsZLP", 1));
    ASSERT_NT_SUCCESS(reg_->SetDword(kEnumKey, "ConfigFlags", vorn::pnp::CONFIGFLAG_FAILEDINSTALL));

    ASSERT_EQ(0, Update(kInstance)) << err_.str();
    vorn::pnp::InstalledDriver again;
    ASSERT_TRUE(vorn::pnp::DriverStore::ReadInstalled(*reg_, kInstance, &again));
    EXPECT_EQ(installed.softwareKey, again.softwareKey);
    EXPECT_EQ("COM1", again.portName);
    EXPECT_EQ(1u, Dword(installed.softwareKey, "EnableExtraIO"));
    EXPECT_EQ(1u, Dword(installed.softwareKey, "EnableDevidedPacketAsZLP"));
    EXPECT_EQ(0u, Dword(kEnumKey, "ConfigFlags"));
}

TEST_F(DeviceCommandTest, AFailedUpdateNamesTheDeviceAndTheStatus)
{
    const std::string unmatched = "USB\\VID_1209&PID_0099\\1";
    const std::string unmatchedKey = std::string(vorn::pnp::DriverStore::kEnumRoot) + "\\" + unmatched;
    ASSERT_NT_SUCCESS(reg_->CreateKey(unmatchedKey));
    ASSERT_NT_SUCCESS(reg_->SetMultiString(unmatchedKey, "HardwareID", {"USB\\VID_1209&PID_0099"}));
    struct Case {
        std::string instance;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"USB\\VID_1209&PID_0011\\1", STATUS_NO_SUCH_DEVICE},
        {unmatched, STATUS_NOT_FOUND},
        {"USB\\VID_1209&PID_0010", STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.instance);
        EXPECT_EQ(1, Update(c.instance));
        EXPECT_THAT(out_.str(), IsEmpty());
        EXPECT_THAT(err_.str(), HasSubstr(c.instance));
        EXPECT_THAT(err_.str(), HasSubstr(vorn::StatusText(c.status)));
    }
    // Nothing was installed anywhere.
    EXPECT_FALSE(reg_->KeyExists(std::string(vorn::pnp::DriverStore::kClassRoot)));
}

} // namespace
} // namespace vornhost
