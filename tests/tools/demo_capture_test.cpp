// `vornhost demo`: the device tree it prints (the phone's identifiers and
// the devices left without a driver), with --capture the pcap it writes,
// read back by tshark, which must pair each request with its completion and
// decode the descriptors the hub read while enumerating the phone, and the
// whole run on the built drivers (talk, sleep and wake, unplug, summary, the
// exit code), on the default phone and on one whose port answers nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/status_matchers.hpp"
#include "usbhost/model_loader.hpp"
#include "vornhost/demo_command.hpp"

namespace vornhost {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

std::string FindProgram(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// The fields of each record, one line per record, fields split at '|'.
std::vector<std::vector<std::string>> Decode(const std::string &tshark, const fs::path &pcap,
                                             const std::vector<std::string> &fields)
{
    std::string command = "'" + tshark + "' -r '" + pcap.string() + "' -T fields -E separator='|'";
    for (const std::string &f : fields) command += " -e " + f;
    command += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE *p = ::popen(command.c_str(), "r");
    if (p == nullptr) return rows;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) text.append(chunk, n);
    EXPECT_EQ(0, ::pclose(p)) << command;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '|');) row.push_back(cell);
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

class DemoCaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("vorn-demo-capture-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DemoCaptureTest, TsharkDecodesTheEnumeration)
{
    GlobalOptions options;
    options.registryFile = (dir_ / "registry.db").string();
    DemoOptions demo;
    demo.captureFile = (dir_ / "demo.pcap").string();
    std::ostringstream out, err;
    ASSERT_EQ(0, RunDemo(options, demo, out, err)) << err.str();

    std::string tshark = FindProgram("tshark");
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (Debian package tshark): the capture is not decoded";

    const std::vector<std::string> fields = {
        "usb.irp_info.direction", "usb.request_in", "usb.device_address", "usb.transfer_type", "usb.control_stage",
        "usb.bDescriptorType",    "usb.idVendor",   "usb.idProduct",      "usb.bNumInterfaces", "usb.bInterfaceClass",
        "usb.wLANGID",            "usb.bString"};
    auto rows = Decode(tshark, demo.captureFile, fields);
    // The enumeration comes first: six GET_DESCRIPTOR requests, each a SETUP
    // record (host to device) and a COMPLETE record (device to host) that
    // tshark pairs with it through the IRP id.
    ASSERT_GE(rows.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        const auto &r = rows[i];
        SCOPED_TRACE("record " + std::to_string(i + 1));
        EXPECT_EQ(r[0], i % 2 == 0 ? "0x00" : "0x01");     // FDO to PDO, PDO to FDO
        EXPECT_EQ(r[1], i % 2 == 0 ? "" : std::to_string(i)); // the frame of the request
        EXPECT_EQ(r[2], "1");                                  // the phone's address
        EXPECT_EQ(r[3], "0x02");                               // control
        EXPECT_EQ(r[4], i % 2 == 0 ? "0" : "3");               // SETUP, COMPLETE
    }
    auto column = [&](size_t field) {
        std::vector<std::string> c;
        for (size_t i = 1; i < 12; i += 2) c.push_back(rows[i][field]);
        return c;
    };
    // Device descriptor, configuration header, whole configuration, language
    // table, serial number, product.
    EXPECT_EQ(rows[1][5], "0x01");
    EXPECT_EQ(rows[1][6], "0x1209");
    EXPECT_EQ(rows[1][7], "0x0001");
    EXPECT_THAT(column(8), ElementsAre("", "4", "4", "", "", ""));
    EXPECT_EQ(rows[5][9], "0x02,0x02,0x02,0x0a"); // modem, diagnostics, ACM control, CDC data
    EXPECT_EQ(rows[7][10], "0x0409");
    EXPECT_THAT(column(11), ElementsAre("", "", "", "", "VRN0000000001", "Vorn Simulated Phone"));
}

// The tree with an empty driver store: the phone's PDO carries the
// identifiers the hub builds from its descriptors and, having no driver,
// is listed at the end. USB\COMPOSITE goes only to a phone whose device
// class is 0 or says it has interface associations (EF/02/01), not to the
// default phone, a communications-class device.
TEST_F(DemoCaptureTest, TheTreeShowsThePhonesIdentifiersAndTheDevicesWithoutADriver)
{
    const fs::path emptyStore = dir_ / "inf";
    fs::create_directories(emptyStore);
    // Restored on every way out of the test.
    struct InfPath {
        std::optional<std::string> saved;
        explicit InfPath(const fs::path &dir)
        {
            if (const char *v = std::getenv("VORN_INF_PATH")) saved = v;
            ::setenv("VORN_INF_PATH", dir.c_str(), 1);
        }
        ~InfPath()
        {
            if (saved) ::setenv("VORN_INF_PATH", saved->c_str(), 1);
            else ::unsetenv("VORN_INF_PATH");
        }
    } infPath(emptyStore);

    struct Case {
        const char *phone;
        const char *instance;    // USB\VID_v&PID_p\serial
        const char *hardwareIds; // with the revision first
        const char *compatibleIds;
        bool composite;
    };
    const Case cases[] = {
        {"default-phone", "USB\\VID_1209&PID_0001\\VRN0000000001",
         "hardware ids    USB\\VID_1209&PID_0001&REV_0100, USB\\VID_1209&PID_0001\n",
         "compatible ids  USB\\Class_02&SubClass_00&Prot_00, USB\\Class_02&SubClass_00, USB\\Class_02\n", false},
        {"composite-iad-phone", "USB\\VID_1209&PID_0003\\VRN0000000003",
         "hardware ids    USB\\VID_1209&PID_0003&REV_0100, USB\\VID_1209&PID_0003\n",
         "compatible ids  USB\\Class_ef&SubClass_02&Prot_01, USB\\Class_ef&SubClass_02, USB\\Class_ef, USB\\COMPOSITE\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phone);
        GlobalOptions options;
        options.registryFile = (dir_ / (std::string(c.phone) + ".db")).string();
        DemoOptions demo;
        demo.phone = c.phone;
        std::ostringstream out, err;
        ASSERT_EQ(0, RunDemo(options, demo, out, err)) << err.str();
        const std::string text = out.str();
        EXPECT_THAT(text, HasSubstr("driver store    0 installation files"));
        EXPECT_THAT(text, HasSubstr("\n      " + std::string(c.instance) + "\n"));
        EXPECT_THAT(text, HasSubstr(c.hardwareIds));
        EXPECT_THAT(text, HasSubstr(c.compatibleIds));
        if (!c.composite) {
            EXPECT_THAT(text, Not(HasSubstr("USB\\COMPOSITE")));
        }
        EXPECT_THAT(text, HasSubstr("CM_PROB_FAILED_INSTALL"));
        // The controller has its driver; the phone is the one device without.
        EXPECT_THAT(text, HasSubstr("driver VornUsbHub  [started]"));
        EXPECT_THAT(text, HasSubstr("  without a driver (1)\n    " + std::string(c.instance) + "\n"));
    }
}

// The main job on the built drivers and the default phone: both ports
// answer before and after a sleep, the unplug succeeds, and a write after it
// is refused as a port whose device is gone; each outcome reads in words
// before its status, the summary counts each port's exchanges and bytes, and
// the exit code says that everything was answered.
TEST_F(DemoCaptureTest, BothPortsAnswerAcrossASleepAndAWriteAfterTheUnplugIsRefused)
{
    GlobalOptions options;
    options.registryFile = (dir_ / "demo.db").string();
    DemoOptions demo;
    std::ostringstream out, err;
    DemoReport report;
    ASSERT_EQ(0, RunDemo(options, demo, out, err, &report)) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_NT(STATUS_SUCCESS, report.sleep);
    EXPECT_NT(STATUS_SUCCESS, report.wake);
    EXPECT_NT(STATUS_SUCCESS, report.unplug);
    ASSERT_EQ(report.ports.size(), 2u);
    for (const DemoPortReport &port : report.ports) {
        SCOPED_TRACE(port.name);
        EXPECT_NT(STATUS_SUCCESS, port.open);
        EXPECT_EQ(port.answered, 2);
        EXPECT_EQ(port.exchanges, 2);
        EXPECT_NT(STATUS_DELETE_PENDING, port.afterUnplug);
    }

    const std::string text = out.str();
    // The device map is empty until the phone arrives: its ports are listed
    // after the attach only.
    EXPECT_THAT(text.substr(0, text.find("\n  USB ")), Not(HasSubstr(" ports ")));
    const char *lines[] = {
        "  COM ports       2\n    COM1  \\Device\\VORNhspt0\n    COM2  \\Device\\VORNdiag0\n",
        "  COM1  modem port       ATI  ->  answered \"ATI Vorn Simulated Phone  OK\" (STATUS_SUCCESS)\n",
        "  COM2  diagnostic port  vorn diagnostic echo  ->  answered \"vorn diagnostic echo\" (STATUS_SUCCESS)\n",
        "  sleep (S3)      asleep (STATUS_SUCCESS)\n  wake (S0)       awake (STATUS_SUCCESS)\n",
        "  COM1  after wake       AT+GMM  ->  answered \"AT+GMM Vorn Simulated Phone  OK\" (STATUS_SUCCESS)\n",
        "  COM2  after wake       still here after the sleep  ->  answered \"still here after the sleep\" "
        "(STATUS_SUCCESS)\n",
        "  unplug          unplugged (STATUS_SUCCESS)\n",
        "    COM1  \\Device\\VORNhspt0  2 of 2 exchanges answered, 11 bytes sent, 71 received; a write after the "
        "unplug: refused: device removed (STATUS_DELETE_PENDING)\n",
        "    COM2  \\Device\\VORNdiag0  2 of 2 exchanges answered, 46 bytes sent, 46 received; a write after the "
        "unplug: refused: device removed (STATUS_DELETE_PENDING)\n",
    };
    for (const char *line : lines) EXPECT_THAT(text, HasSubstr(line));
}

// A phone whose diagnostic port leaves each exchange unanswered, at either
// end: its function takes what it is sent and answers nothing (the read
// times out), or its OUT endpoint never completes a transfer (the write
// times out). Standard error names the port, what was sent and the status
// in words, and the exit code tells a script; the sleep, the wake and the
// unplug go on as usual.
TEST_F(DemoCaptureTest, AnUnansweredExchangeIsSaidOnStandardErrorAndInTheExitCode)
{
    const std::string builtIn = vorn::usb::FindModelFile("diag-port-phone");
    ASSERT_FALSE(builtIn.empty()) << "the built-in diag-port-phone is not in the models directory";
    struct Case {
        const char *phone;
        void (*edit)(nlohmann::json &interface);
        const char *listed; // the listing's outcome of an exchange
        const char *said;   // standard error's, after the quoted line sent
        NTSTATUS status;
    };
    const Case cases[] = {
        {"silent-phone", [](nlohmann::json &interface) { interface["behaviour"] = "sink"; },
         "no answer: timed out (STATUS_TIMEOUT)", "not answered: timed out (STATUS_TIMEOUT)", STATUS_TIMEOUT},
        {"deaf-phone",
         [](nlohmann::json &interface) {
             for (nlohmann::json &endpoint : interface["endpoints"])
                 if (endpoint["address"] == "0x01") endpoint["faults"]["neverComplete"] = true;
         },
         "not sent: timed out (STATUS_IO_TIMEOUT)", "not sent: timed out (STATUS_IO_TIMEOUT)", STATUS_IO_TIMEOUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phone);
        std::ifstream in(builtIn);
        nlohmann::json phone = nlohmann::json::parse(in);
        phone["name"] = c.phone;
        c.edit(phone["configuration"]["interfaces"][0]);
        const fs::path file = dir_ / (std::string(c.phone) + ".json");
        std::ofstream(file) << phone.dump(2);

        GlobalOptions options;
        options.registryFile = (dir_ / (std::string(c.phone) + ".db")).string();
        DemoOptions demo;
        demo.phone = file.string();
        std::ostringstream out, err;
        DemoReport report;
        EXPECT_EQ(kDemoUnanswered, RunDemo(options, demo, out, err, &report)) << err.str();
        EXPECT_NT(STATUS_SUCCESS, report.sleep);
        EXPECT_NT(STATUS_SUCCESS, report.wake);
        EXPECT_NT(STATUS_SUCCESS, report.unplug);
        ASSERT_EQ(report.ports.size(), 1u);
        const DemoPortReport &port = report.ports[0];
        EXPECT_EQ(port.device, "\\Device\\VORNdiag0");
        EXPECT_NT(STATUS_SUCCESS, port.open);
        EXPECT_EQ(port.exchanges, 2);
        EXPECT_EQ(port.answered, 0);
        EXPECT_EQ(port.unansweredSent, "vorn diagnostic echo");
        EXPECT_NT(c.status, port.unanswered);
        EXPECT_NT(STATUS_DELETE_PENDING, port.afterUnplug);

        const std::string where = "vornhost demo: " + port.name + " (\\Device\\VORNdiag0): ";
        EXPECT_EQ(err.str(), where + "\"vorn diagnostic echo\" " + c.said + "\n" + where +
                                 "\"still here after the sleep\" " + c.said + "\n");
        EXPECT_THAT(out.str(), HasSubstr("vorn diagnostic echo  ->  " + std::string(c.listed) + "\n"));
        EXPECT_THAT(out.str(), HasSubstr("0 of 2 exchanges answered"));
    }
}

} // namespace
} // namespace vornhost
