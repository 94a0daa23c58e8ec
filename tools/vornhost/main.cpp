// vornhost: the host program of the emulated platform.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <unistd.h>

#include "vornhost/demo_command.hpp"
#include "vornhost/device_command.hpp"
#include "vornhost/options.hpp"
#include "vornhost/reg_command.hpp"
#include "vornhost/version.hpp"
#include "wdm/registry.hpp"
#include "wdm/status.hpp"

int main(int argc, char **argv)
{
    CLI::App app{"vornhost: runs the phone drivers on the emulated Windows platform"};
    app.set_version_flag("--version", vornhost::Version());
    app.require_subcommand(1);

    vornhost::GlobalOptions options;
    app.add_option("--registry", options.registryFile, "registry database file (default: the user's state directory)")
        ->type_name("FILE");
    app.add_option("--trace-level", options.traceLevel,
                   "print traces up to this level to standard error (2 error ... 5 detail; 0 off)")
        ->type_name("LEVEL");
    app.add_option("--trace-flags", options.traceFlags, "area flags to trace (e.g. 0xffff)")->type_name("MASK");

    auto *demo = app.add_subcommand("demo", "the main job: boot the platform and show its devices and serial ports");
    vornhost::DemoOptions demoOptions;
    demo->add_option("--phone", demoOptions.phone, "the phone to attach: a built-in name or a description file")
        ->type_name("NAME|FILE");
    demo->add_option("--capture", demoOptions.captureFile, "write every USB request to a pcap file (USBPcap)")
        ->type_name("FILE");
    auto *device = app.add_subcommand("device", "device instances as the registry records them");
    device->require_subcommand(1);
    vornhost::DeviceOptions deviceOptions;
    auto *update = device->add_subcommand(
        "update", "install the driver store's best match for a device instance again (no-clobber values stay)");
    update->add_option("instance", deviceOptions.instancePath, "the instance path, enumerator\\device-id\\instance-id")
        ->type_name("INSTANCE")
        ->required();
    auto *reg = app.add_subcommand("reg", "query and change the registry like reg.exe (reg /? for help)");
    reg->prefix_command();
    reg->set_help_flag(); // "/?" and "-h" belong to the reg verbs

    // Scripts rely on these: keep them in step with the README.
    const std::string unanswered = std::to_string(vornhost::kDemoUnanswered);
    const std::string stepFailed = std::to_string(vornhost::kDemoStepFailed);
    demo->footer("Exit codes:\n"
                 "  0    every exchange with the phone's COM ports was answered\n"
                 "  1    the demo could not run (platform, installation files, phone description or\n"
                 "       USB host); standard error says why\n"
                 "  " + unanswered + "    an exchange went unanswered: a COM port that would not open, a write or a\n"
                 "       read that failed or timed out; standard error names the port, what was\n"
                 "       sent and the status\n"
                 "  " + stepFailed + "    every exchange was answered, but the sleep, the wake or the unplug failed\n"
                 "  100+ the command line was not understood");
    app.footer("Exit codes: 0 done; 1 the command failed (standard error names the object and the\n"
               "status); demo: " + unanswered + " an exchange with a COM port went unanswered, " + stepFailed +
               " the sleep, the\nwake or the unplug failed (vornhost demo --help says more); 100 and above: the\n"
               "command line was not understood.");

    CLI11_PARSE(app, argc, argv);
    vornhost::ApplyTraceOptions(options);

    if (*demo) return vornhost::RunDemo(options, demoOptions, std::cout, std::cerr);
    if (*update) return vornhost::RunDeviceUpdateCommand(options, deviceOptions, std::cout, std::cerr);
    if (*reg) {
        // The registry alone, without booting a system: a running system's
        // volatile keys (the device map) stay as they are.
        std::string file = vornhost::RegistryFileFor(options);
        std::unique_ptr<vorn::Registry> registry;
        std::string error;
        NTSTATUS status = vorn::Registry::OpenFile(file, &registry, &error);
        if (!NT_SUCCESS(status)) {
            std::cerr << "vornhost reg: cannot open the registry " << file << ": " << error << " ("
                      << vorn::StatusText(status) << ")\n";
            return 1;
        }
        return vornhost::RunRegCommand(reg->remaining(), *registry, std::cout, std::cerr, std::cin,
                                       isatty(STDIN_FILENO) != 0);
    }
    return 0;
}
