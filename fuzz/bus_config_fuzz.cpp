// Fuzzes the composite bus driver where a phone's bytes and a function
// driver's request reach it: the cut of the configuration descriptor into
// CDC functions (enumeration, each child's own descriptors) and a child's
// select-configuration, turned into interface selections on the phone.
//
// Input: two bytes (little-endian) giving n, then n bytes of configuration
// descriptor (at most kMaxConfig; fewer when the input ends first), then
// the interface entries of the select-configuration URB (at most
// kMaxEntries).
//
// The system is set up once, as the bus tests set theirs up: a platform on
// a manual clock, Plug and Play, a host controller, the bus driver linked in
// (so its code is instrumented) and registered as the built-in VORNbus, the
// repository's vornbus.inf and a file binding a tiny built-in function
// driver to every child the bus can create. For each input the default
// phone is attached with its configuration descriptor replaced by the
// input's; once Plug and Play is idle each child that was bound is asked
// for its configuration descriptor and sent a select-configuration with the
// input's entries, on that descriptor; then the phone is unplugged and the
// system settles before the next input.
//
// Threads. libFuzzer runs inputs on the main thread; the function driver's
// AddDevice and clean-up run on the PnP thread and share the list of child
// device objects under gChildren.lock. A watchdog thread aborts the run
// when a phase (attach, a request, detach) does not end in time, since a
// hang is a finding too and must not stall the fuzzer.
//
//   bus_config_fuzz --write-seeds DIR   writes the seed inputs (one per
//                                       built-in phone, and the regression
//                                       inputs on the default phone) and exits
//   VORN_FUZZ_VERBOSE=1 bus_config_fuzz INPUT...
//                                       prints what each input reached (the
//                                       children and their requests' outcomes)
#include <wdf.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pnp/driver_store.hpp"
#include "pnp/loader.hpp"
#include "pnp/pnp_manager.hpp"
#include "usbhost/device_model.hpp"
#include "usbhost/host_controller.hpp"
#include "usbhost/model_loader.hpp"
#include "wdm/clock.hpp"
#include "wdm/debug_print.hpp"
#include "wdm/platform.hpp"
#include "wdm/status.hpp"
#include "wdm/system_worker.hpp"

// The bus driver's entry (vorn_bus_driver).
extern "C" DRIVER_INITIALIZE DriverEntry;

namespace {

using namespace vorn;

constexpr size_t kMaxConfig = 4096;  // configuration bytes taken from an input
constexpr size_t kMaxEntries = 8192; // interface-entry bytes taken from an input
constexpr size_t kSelectFixed = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
// Far beyond what an attach, a request or an unplug takes on this system.
constexpr std::chrono::seconds kPhaseLimit{60};

const char *const kFnService = "VornFuzzFn";

[[noreturn]] void Fatal(const std::string &what)
{
    std::fprintf(stderr, "bus_config_fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// ------------------------------------------------------------------ watchdog

class Watchdog {
public:
    Watchdog() : thread_([this] { Run(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard g(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Arm(const char *phase)
    {
        std::lock_guard g(lock_);
        phase_ = phase;
        deadline_ = std::chrono::steady_clock::now() + kPhaseLimit;
    }
    void Disarm()
    {
        std::lock_guard g(lock_);
        phase_ = nullptr;
    }

private:
    void Run()
    {
        std::unique_lock g(lock_);
        while (!stop_) {
            changed_.wait_for(g, std::chrono::seconds(1));
            if (phase_ != nullptr && std::chrono::steady_clock::now() > deadline_)
                Fatal(std::string(phase_) + " did not end within " + std::to_string(kPhaseLimit.count()) + " s");
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    const char *phase_ = nullptr; // lock_; null: nothing is being waited for
    std::chrono::steady_clock::time_point deadline_; // lock_
    bool stop_ = false;                              // lock_
    std::thread thread_;
};

Watchdog *gWatchdog = nullptr;

class Phase {
public:
    explicit Phase(const char *what) { gWatchdog->Arm(what); }
    ~Phase() { gWatchdog->Disarm(); }
    Phase(const Phase &) = delete;
    Phase &operator=(const Phase &) = delete;
};

// ------------------------------------------------- the children's function driver

// The physical device objects of the children the function driver is on.
// An entry leaves with the driver's device: a child whose stack is torn
// down (failed start, removal) is never sent a request.
struct Children {
    std::mutex lock;
    std::vector<PDEVICE_OBJECT> pdos; // lock
};
Children gChildren;

VOID FnEvtCleanup(WDFOBJECT Object)
{
    PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(static_cast<WDFDEVICE>(Object));
    std::lock_guard g(gChildren.lock);
    auto it = std::find(gChildren.pdos.begin(), gChildren.pdos.end(), pdo);
    if (it != gChildren.pdos.end()) gChildren.pdos.erase(it);
}

NTSTATUS FnEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    UNREFERENCED_PARAMETER(Driver);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = FnEvtCleanup;
    WDFDEVICE device = NULL;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard g(gChildren.lock);
    gChildren.pdos.push_back(WdfDeviceWdmGetPhysicalDevice(device));
    return STATUS_SUCCESS;
}

NTSTATUS FnDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FnEvtDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// Binds the function driver to every child of a phone with these IDs: the
// bus only makes children of communications control interfaces, and each
// gets USB\Vid_v&Pid_p&Class_02 whatever its interface number.
std::string FnInf(USHORT vid, USHORT pid)
{
    char id[64];
    std::snprintf(id, sizeof id, "USB\\Vid_%04x&Pid_%04x&Class_02", vid, pid);
    return std::string("[Version]\n"
                       "Signature = \"$Windows NT$\"\n"
                       "Class     = USBDevice\n"
                       "ClassGuid = {88BAE032-5A81-49F0-BC3D-A4FF138216D6}\n"
                       "Provider  = %Provider%\n"
                       "DriverVer = 01/01/2027,1.0.0.0\n"
                       "\n"
                       "[Manufacturer]\n"
                       "%Mfg% = FuzzFn, NT\n"
                       "\n"
                       "[FuzzFn.NT]\n"
                       "%Fn.Desc% = Fn_Install, ") +
           id +
           "\n"
           "\n"
           "[Fn_Install]\n"
           "\n"
           "[Fn_Install.Services]\n"
           "AddService = " +
           kFnService +
           ", 0x00000002, Fn_Service\n"
           "\n"
           "[Fn_Service]\n"
           "ServiceType   = 1\n"
           "StartType     = 3\n"
           "ErrorControl  = 1\n"
           "ServiceBinary = %12%\\" +
           kFnService +
           ".sys\n"
           "\n"
           "[Strings]\n"
           "Provider = \"Vorn Fuzz\"\n"
           "Mfg      = \"Vorn Fuzz\"\n"
           "Fn.Desc  = \"Vorn function on a bus child\"\n";
}

// ------------------------------------------------------------------ the system

struct System {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<Platform> platform;
    std::unique_ptr<pnp::DriverStore> store;
    std::unique_ptr<pnp::DriverLoader> loader;
    std::unique_ptr<pnp::PnpManager> pnp;
    std::unique_ptr<usb::HostController> host;
    usb::DeviceLayout phone; // the default phone, whose configuration each input replaces

    void Settle()
    {
        platform->workers().Drain();
        pnp->WaitIdle();
    }
};

System *gSystem = nullptr;
bool gVerbose = false;

std::shared_ptr<usb::DeviceModel> LoadPhone(const std::string &file)
{
    std::shared_ptr<usb::DeviceModel> model;
    std::string error;
    NTSTATUS status = usb::LoadDeviceModel(file, &model, &error);
    if (!NT_SUCCESS(status)) Fatal(file + ": " + error + " (" + StatusText(status) + ")");
    return model;
}

// Unplugs everything and shuts the system down before the process's own
// exit checks (the leak check among them) run.
void TearDown()
{
    if (gSystem != nullptr) {
        Phase phase("shutting the system down");
        gSystem->host.reset();
        gSystem->pnp.reset();
        gSystem->loader.reset();
        gSystem->store.reset();
        gSystem->platform.reset();
        delete gSystem;
        gSystem = nullptr;
    }
    delete gWatchdog;
    gWatchdog = nullptr;
}

void SetUp()
{
    gWatchdog = new Watchdog();
    Phase phase("setting the system up");
    auto *s = new System();
    gSystem = s;
    std::atexit(TearDown);

    // The drivers' traces are formatted into a small ring, as under the bus
    // tests, so their arguments are exercised too.
    dbg::DebugChannelConfig channel;
    channel.maxLevel = TRACE_LEVEL_VERBOSE;
    channel.sink = dbg::Sink::Ring;
    channel.ringLines = 64;
    dbg::Configure(channel);

    PlatformOptions options;
    options.clock = s->clock;
    s->platform = std::make_unique<Platform>(options);

    s->phone = LoadPhone(std::string(VORN_FUZZ_MODEL_DIR) + "/default-phone.json")->layout();
    if (s->phone.configurations.empty()) Fatal("the default phone has no configuration");
    const std::vector<UCHAR> &device = s->phone.deviceDescriptor;
    if (device.size() < sizeof(USB_DEVICE_DESCRIPTOR)) Fatal("the default phone's device descriptor is short");
    const USHORT vid = static_cast<USHORT>(device[8] | device[9] << 8);
    const USHORT pid = static_cast<USHORT>(device[10] | device[11] << 8);

    s->store = std::make_unique<pnp::DriverStore>();
    std::string error;
    if (!NT_SUCCESS(s->store->AddFile(VORN_FUZZ_BUS_INF, &error))) Fatal(std::string(VORN_FUZZ_BUS_INF) + ": " + error);
    if (!NT_SUCCESS(s->store->AddText("vornfuzzfn.inf", FnInf(vid, pid), &error))) Fatal("vornfuzzfn.inf: " + error);

    s->loader = std::make_unique<pnp::DriverLoader>(std::vector<std::string>{});
    s->loader->RegisterBuiltin("VORNbus", DriverEntry);
    s->loader->RegisterBuiltin(kFnService, FnDriverEntry);
    s->pnp = std::make_unique<pnp::PnpManager>(*s->platform, *s->store, *s->loader);
    s->host = std::make_unique<usb::HostController>(*s->pnp, *s->loader, usb::HostOptions{});
    if (!NT_SUCCESS(s->host->status())) Fatal("the host controller did not start: " + s->host->error());
}

// ------------------------------------------------------------------ inputs

struct Input {
    std::vector<UCHAR> config;
    std::vector<UCHAR> entries;
};

Input Split(const uint8_t *data, size_t size)
{
    Input in;
    if (size < 2) return in;
    size_t n = std::min<size_t>({static_cast<size_t>(data[0] | data[1] << 8), kMaxConfig, size - 2});
    in.config.assign(data + 2, data + 2 + n);
    size_t rest = std::min(size - 2 - n, kMaxEntries);
    in.entries.assign(data + 2 + n, data + 2 + n + rest);
    return in;
}

std::vector<UCHAR> Join(const std::vector<UCHAR> &config, const std::vector<UCHAR> &entries)
{
    std::vector<UCHAR> out{static_cast<UCHAR>(config.size() & 0xFF), static_cast<UCHAR>(config.size() >> 8)};
    out.insert(out.end(), config.begin(), config.end());
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

// The phone's configuration as its firmware describes it in `bytes`: the
// device side then answers for the interfaces, settings and endpoints those
// bytes declare (as far as they can be walked), as a real phone would.
usb::ConfigurationLayout FirmwareConfiguration(const std::vector<UCHAR> &bytes, const usb::ConfigurationLayout &base)
{
    usb::ConfigurationLayout c;
    c.value = bytes.size() > 5 ? bytes[5] : base.value;
    c.attributes = bytes.size() > 7 ? bytes[7] : base.attributes;
    c.bytes = bytes;
    size_t current = SIZE_MAX; // index of the interface endpoints belong to
    for (size_t at = 0; at + 2 <= bytes.size();) {
        const UCHAR length = bytes[at], type = bytes[at + 1];
        if (length < 2 || length > bytes.size() - at) break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            usb::InterfaceLayout i;
            i.number = bytes[at + 2];
            i.alternate = bytes[at + 3];
            i.cls = bytes[at + 5];
            i.subClass = bytes[at + 6];
            i.protocol = bytes[at + 7];
            bool twice = std::any_of(c.interfaces.begin(), c.interfaces.end(), [&](const usb::InterfaceLayout &o) {
                return o.number == i.number && o.alternate == i.alternate;
            });
            current = twice ? SIZE_MAX : c.interfaces.size();
            if (!twice) c.interfaces.push_back(std::move(i));
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                   current != SIZE_MAX) {
            usb::EndpointLayout e;
            e.address = bytes[at + 2];
            e.attributes = bytes[at + 3];
            e.maxPacketSize = std::min<USHORT>(static_cast<USHORT>((bytes[at + 4] | bytes[at + 5] << 8) & 0x7FF), 1024);
            e.interval = bytes[at + 6];
            std::vector<usb::EndpointLayout> &eps = c.interfaces[current].endpoints;
            if (std::none_of(eps.begin(), eps.end(), [&](const usb::EndpointLayout &o) { return o.address == e.address; }))
                eps.push_back(e);
        }
        at += length;
    }
    return c;
}

// ------------------------------------------------------------------ requests

// One URB sent straight to a child's device object and waited for in real
// time; a request that never ends stops the run (the child still owns it).
NTSTATUS SendUrb(PDEVICE_OBJECT target, PURB urb, const char *what)
{
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false; // lock
    } done;
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) Fatal("no IRP");
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    std::memset(&sp->Parameters, 0, sizeof sp->Parameters);
    sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    sp->MinorFunction = 0;
    sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    sp->Parameters.Others.Argument1 = urb;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            auto *d = static_cast<Done *>(context);
            std::lock_guard g(d->lock);
            d->done = true;
            d->changed.notify_all();
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    {
        Phase phase(what);
        (void)IoCallDriver(target, irp);
        std::unique_lock g(done.lock);
        if (!done.changed.wait_for(g, kPhaseLimit, [&] { return done.done; }))
            Fatal(std::string(what) + " did not end");
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// The child's own configuration descriptor (empty when it refuses).
std::vector<UCHAR> ChildConfiguration(PDEVICE_OBJECT child)
{
    std::vector<UCHAR> buffer(0xFFFF);
    URB urb;
    std::memset(&urb, 0, sizeof urb);
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer.data(), nullptr,
                                 static_cast<ULONG>(buffer.size()), nullptr);
    NTSTATUS status = SendUrb(child, &urb, "a child's configuration descriptor request");
    if (!NT_SUCCESS(status)) return {};
    // An exact copy: a read past what the child returned is caught.
    size_t n = std::min<size_t>(urb.UrbControlDescriptorRequest.TransferBufferLength, buffer.size());
    return std::vector<UCHAR>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
}

// A select-configuration on the child's descriptor with the input's entries.
void SelectConfiguration(PDEVICE_OBJECT child, std::vector<UCHAR> &config, const std::vector<UCHAR> &entries)
{
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return;
    // Exactly Hdr.Length bytes (a read past them is caught), aligned for the
    // records' pointers as any allocation is.
    const size_t length = kSelectFixed + entries.size();
    std::unique_ptr<UCHAR[]> storage(new UCHAR[length]());
    auto *urb = reinterpret_cast<PURB>(storage.get());
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.Hdr.Length = static_cast<USHORT>(length);
    urb->UrbSelectConfiguration.ConfigurationDescriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    if (!entries.empty())
        std::memcpy(storage.get() + kSelectFixed, entries.data(), entries.size());
    NTSTATUS status = SendUrb(child, urb, "a child's select-configuration");
    if (gVerbose)
        std::fprintf(stderr, "  child %p: configuration %zu bytes, select-configuration %s, USB status 0x%08x\n",
                     static_cast<void *>(child), config.size(), StatusText(status).c_str(),
                     static_cast<unsigned>(urb->UrbHeader.Status));
}

// ------------------------------------------------------------------ seeds

// A select-configuration's entries naming the first function's interfaces
// (its control interface and the data interfaces its Union lists) in
// setting 0, each with room for its endpoints: a request the bus should
// carry out on that function's child.
std::vector<UCHAR> SeedEntries(const std::vector<UCHAR> &bytes)
{
    struct Found {
        size_t at;
        UCHAR endpoints;
    };
    auto interfaceAt = [&](size_t at) {
        return bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && bytes[at] >= sizeof(USB_INTERFACE_DESCRIPTOR);
    };
    std::vector<size_t> walk; // offsets of walkable descriptors
    for (size_t at = 0; at + 2 <= bytes.size() && bytes[at] >= 2 && bytes[at] <= bytes.size() - at; at += bytes[at])
        walk.push_back(at);

    std::vector<UCHAR> numbers;
    for (size_t k = 0; k < walk.size() && numbers.empty(); ++k) {
        size_t at = walk[k];
        if (!interfaceAt(at) || bytes[at + 3] != 0 || bytes[at + 5] != 0x02) continue;
        const UCHAR sub = bytes[at + 6], prot = bytes[at + 7];
        if (!((sub == 0x02 && prot == 0x01) || sub == 0x0A)) continue;
        numbers.push_back(bytes[at + 2]);
        for (size_t j = k + 1; j < walk.size() && !interfaceAt(walk[j]); ++j) {
            size_t d = walk[j];
            if (bytes[d + 1] == 0x24 && bytes[d] > 4 && bytes[d + 2] == 0x06)
                numbers.insert(numbers.end(), bytes.begin() + static_cast<ptrdiff_t>(d + 4),
                               bytes.begin() + static_cast<ptrdiff_t>(d + bytes[d]));
        }
    }
    if (numbers.empty()) {
        for (size_t at : walk)
            if (interfaceAt(at)) {
                numbers.push_back(bytes[at + 2]);
                break;
            }
    }

    std::vector<UCHAR> out;
    for (UCHAR number : numbers) {
        UCHAR endpoints = 0;
        for (size_t at : walk)
            if (interfaceAt(at) && bytes[at + 2] == number && bytes[at + 3] == 0) {
                endpoints = bytes[at + 4];
                break;
            }
        const size_t length = GET_USBD_INTERFACE_SIZE(endpoints);
        std::vector<uint64_t> storage(
            (sizeof(USBD_INTERFACE_INFORMATION) + endpoints * sizeof(USBD_PIPE_INFORMATION) + 7) / 8);
        auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(storage.data());
        entry->Length = static_cast<USHORT>(length);
        entry->InterfaceNumber = number;
        entry->AlternateSetting = 0;
        entry->NumberOfPipes = endpoints;
        for (UCHAR p = 0; p < endpoints; ++p) entry->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        const auto *raw = reinterpret_cast<const UCHAR *>(storage.data());
        out.insert(out.end(), raw, raw + length);
    }
    return out;
}

// Inputs that once stopped the target, rebuilt here so that every run of
// the corpus replays them.
struct RegressionSeed {
    const char *name;
    std::vector<UCHAR> (*entries)();
};

// A record for interface 0 (the default phone's modem function, two
// endpoints) whose Length is one byte more than its size, then a record at
// the odd address that Length points at: the bus read the second record in
// place, at an address no interface record can have.
std::vector<UCHAR> MisalignedRecordEntries()
{
    const size_t first = GET_USBD_INTERFACE_SIZE(2);
    std::vector<uint64_t> storage((first + 1 + GET_USBD_INTERFACE_SIZE(0) + 7) / 8 + 1);
    auto *bytes = reinterpret_cast<UCHAR *>(storage.data());
    auto *entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(bytes);
    entry->Length = static_cast<USHORT>(first + 1);
    entry->InterfaceNumber = 0;
    entry->NumberOfPipes = 2;
    for (int p = 0; p < 2; ++p) entry->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    // The second record, written byte by byte at its odd offset.
    const USHORT second = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(0));
    bytes[first + 1] = static_cast<UCHAR>(second & 0xFF);
    bytes[first + 2] = static_cast<UCHAR>(second >> 8);
    bytes[first + 3] = 0; // InterfaceNumber
    return std::vector<UCHAR>(bytes, bytes + first + 1 + second);
}

const RegressionSeed kRegressionSeeds[] = {
    {"regression-misaligned-interface-record", MisalignedRecordEntries},
};

void WriteSeed(const std::filesystem::path &out, const std::vector<UCHAR> &seed)
{
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(seed.data()), static_cast<std::streamsize>(seed.size()));
    if (!f) Fatal("cannot write " + out.string());
    std::printf("%s: %zu bytes\n", out.string().c_str(), seed.size());
}

void WriteSeeds(const std::string &directory)
{
    std::filesystem::create_directories(directory);
    std::vector<std::filesystem::path> phones;
    for (const auto &e : std::filesystem::directory_iterator(VORN_FUZZ_MODEL_DIR))
        if (e.path().extension() == ".json") phones.push_back(e.path());
    std::sort(phones.begin(), phones.end());
    for (const std::filesystem::path &file : phones) {
        std::shared_ptr<usb::DeviceModel> phone = LoadPhone(file.string());
        if (phone->layout().configurations.empty()) continue;
        const std::vector<UCHAR> &config = phone->layout().configurations.front().bytes;
        std::vector<UCHAR> seed = Join(std::vector<UCHAR>(config.begin(), config.begin() +
                                                                              static_cast<ptrdiff_t>(std::min(config.size(), kMaxConfig))),
                                       SeedEntries(config));
        WriteSeed(std::filesystem::path(directory) / file.stem(), seed);
    }
    std::shared_ptr<usb::DeviceModel> phone = LoadPhone(std::string(VORN_FUZZ_MODEL_DIR) + "/default-phone.json");
    const std::vector<UCHAR> &config = phone->layout().configurations.front().bytes;
    for (const RegressionSeed &r : kRegressionSeeds)
        WriteSeed(std::filesystem::path(directory) / r.name, Join(config, r.entries()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp((*argv)[i], "--write-seeds") == 0) {
            if (i + 1 >= *argc) Fatal("--write-seeds needs a directory");
            WriteSeeds((*argv)[i + 1]);
            std::exit(0);
        }
    }
    const char *verbose = std::getenv("VORN_FUZZ_VERBOSE");
    gVerbose = verbose != nullptr && *verbose != 0 && std::strcmp(verbose, "0") != 0;
    SetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    System &s = *gSystem;
    Input in = Split(data, size);

    usb::DeviceLayout layout = s.phone;
    layout.configurations.front() = FirmwareConfiguration(in.config, s.phone.configurations.front());
    auto phone = std::make_shared<usb::DeviceModel>(std::move(layout));

    ULONG port = 0;
    {
        Phase phase("attaching the phone");
        NTSTATUS status = s.host->Attach(phone, &port);
        if (!NT_SUCCESS(status)) Fatal("attaching the phone failed: " + StatusText(status));
        s.Settle();
    }

    std::vector<PDEVICE_OBJECT> children;
    {
        std::lock_guard g(gChildren.lock);
        children = gChildren.pdos;
    }
    if (gVerbose)
        std::fprintf(stderr, "configuration %zu bytes, entries %zu bytes: %zu children\n%s", in.config.size(),
                     in.entries.size(), children.size(), s.pnp->FormatTree("  ").c_str());
    // Plug and Play is idle and nothing is being unplugged: every child on
    // the list keeps its stack while its requests run.
    for (PDEVICE_OBJECT child : children) {
        std::vector<UCHAR> config = ChildConfiguration(child);
        SelectConfiguration(child, config, in.entries);
    }

    {
        Phase phase("unplugging the phone");
        NTSTATUS status = s.host->Detach(port);
        if (!NT_SUCCESS(status)) Fatal("unplugging the phone failed: " + StatusText(status));
        s.Settle();
    }
    {
        std::lock_guard g(gChildren.lock);
        if (!gChildren.pdos.empty()) Fatal("a child's function device outlived the phone");
    }
    return 0;
}
