// `vornhost demo`: the main job, shown on the built-in default phone.
#pragma once

#include <ntdef.h>

#include <iosfwd>
#include <string>
#include <vector>

#include "vornhost/options.hpp"

namespace vornhost {

struct DemoOptions {
    std::string phone = "default-phone"; // a built-in phone's name or a description file
    std::string captureFile;             // pcap of every URB; "" = none
};

// What became of one COM port.
struct DemoPortReport {
    std::string name;   // COMn
    std::string device; // \Device\VORNhspt0
    NTSTATUS open = STATUS_SUCCESS; // opening it and setting its time-outs
    int exchanges = 0, answered = 0;
    NTSTATUS afterUnplug = STATUS_SUCCESS; // a write once the phone has gone (opened ports only)
};

// What the demo saw, for tests.
struct DemoReport {
    NTSTATUS sleep = STATUS_SUCCESS, wake = STATUS_SUCCESS, unplug = STATUS_SUCCESS;
    std::vector<DemoPortReport> ports; // as the device map lists them after the attach
};

// Returns 0, or 1 when the demo could not run (said on `err`).
int RunDemo(const GlobalOptions &options, const DemoOptions &demo, std::ostream &out, std::ostream &err,
            DemoReport *report = nullptr);

} // namespace vornhost
