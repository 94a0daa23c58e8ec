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

// The demo's exit codes beyond 0 (it ran, and every exchange was answered)
// and 1 (it could not run: platform, registry, driver store, phone or host
// controller). An unanswered exchange outranks a failed step.
inline constexpr int kDemoUnanswered = 2; // a COM port that could not be opened, or an exchange without its answer
inline constexpr int kDemoStepFailed = 3; // every exchange answered, but the sleep, the wake or the unplug failed

// What became of one COM port.
struct DemoPortReport {
    std::string name;   // COMn
    std::string device; // \Device\VORNhspt0
    NTSTATUS open = STATUS_SUCCESS; // opening it and setting its time-outs
    int exchanges = 0, answered = 0;
    // The first unanswered exchange: what was sent and the status of the
    // write or read that failed or timed out (STATUS_SUCCESS while none).
    std::string unansweredSent;
    NTSTATUS unanswered = STATUS_SUCCESS;
    NTSTATUS afterUnplug = STATUS_SUCCESS; // a write once the phone has gone (opened ports only)
};

// What the demo saw, for scripts through the exit code and for tests.
struct DemoReport {
    NTSTATUS sleep = STATUS_SUCCESS, wake = STATUS_SUCCESS, unplug = STATUS_SUCCESS;
    std::vector<DemoPortReport> ports; // as the device map lists them after the attach
};

// Returns the exit code: 0, 1, kDemoUnanswered or kDemoStepFailed. What went
// unanswered or failed is said on `err` as it happens.
int RunDemo(const GlobalOptions &options, const DemoOptions &demo, std::ostream &out, std::ostream &err,
            DemoReport *report = nullptr);

} // namespace vornhost
