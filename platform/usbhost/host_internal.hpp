// The host controller's inside, shared by its source files: the state of
// each attached device (configuration, interface and pipe handles, endpoint
// queues), the transfers queued on them, the wire (scheduler and completion
// threads) and the controller core that the hub driver's device objects
// keep alive.
//
// Ownership. The Core is shared by the HostController, the hub's FDO
// extension and every AttachedDevice; an AttachedDevice is shared by its
// PDO's extension, the Core's port table (while plugged in), the wire's
// device list (while on the bus), every Transfer queued on it and every bus
// interface handed out for it. A Transfer is owned by its pipe's queue while
// queued, then by the completion queue, and is freed after its IRP is
// completed.
//
// Locks, in order (each only ever taken after the ones above it):
//   Core::lock           port table, children, hub FDO pointer
//   AttachedDevice::lock the device's state, pipes, queues and its model's
//                        host-side state (DeviceModel is called under it)
//   leaves: the model's and functions' own locks, Wire::wakeLock_,
//   Wire::doneLock_, the capture file's lock, the global controller table.
// No lock is held while an IRP is completed or a driver routine is called;
// the cancel spin lock is never held with any of these.
#pragma once

#include <wdm.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usbhost/capture.hpp"
#include "usbhost/device_model.hpp"
#include "usbhost/host_controller.hpp"
#include "wdm/clock.hpp"
#include "wdm/irp_plumbing.hpp"

namespace vorn::usb::detail {

struct Core;
class AttachedDevice;
struct Pipe;

using SteadyTime = std::chrono::steady_clock::time_point;

struct Transfer {
    enum class Kind { Data, Control, Info };

    PIRP irp = nullptr;
    PURB urb = nullptr; // its result is written when the transfer finishes
    USHORT function = 0;
    Kind kind = Kind::Info;
    std::shared_ptr<AttachedDevice> device;
    // The device's number for this submission (device lock; never reused),
    // read by the cancel routine under the cancel spin lock: the IRP may be
    // completed and sent again before the routine reaches the device, and a
    // late cancel must not end the new submission.
    uint64_t submission = 0;
    Pipe *pipe = nullptr; // while queued
    UCHAR endpoint = 0;   // bEndpointAddress (0x00 / 0x80 for the default pipe)
    bool in = false;
    UCHAR *buffer = nullptr;
    ULONG length = 0;
    ULONG actual = 0;
    bool zeroLengthSent = false; // an OUT transfer of 0 bytes has sent its packet

    // Control transfers.
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    bool setupDone = false;
    std::vector<UCHAR> controlData; // IN: the device's answer; OUT: what the host sends
    size_t stageOffset = 0;

    // Scheduling.
    bool started = false;
    bool stuck = false;       // the endpoint never answers (fault)
    Ticks submittedTicks = 0; // platform clock
    Ticks notBefore = 0;      // delay fault (platform clock)
    Ticks deadline = 0;       // control transfer time-out (platform clock), 0: none
    SteadyTime submitted{};   // for the paced wire: the frame it may start in

    // Outcome.
    USBD_STATUS usbd = USBD_STATUS_PENDING;
    bool cancelTaken = false; // IoCancelIrp took the cancel routine first
    bool captured = false;    // its submission was written to the capture
    UCHAR captureType = kCaptureIrpInfo;
};

struct Pipe {
    USBD_PIPE_HANDLE handle = nullptr;
    UCHAR address = 0;
    UCHAR interfaceNumber = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
    USHORT maxPacketSize = 0;
    UCHAR interval = 0;
    bool halted = false;       // the host side stopped on an error
    bool nakked = false;       // the device answered Nak in this round
    uint64_t nextPollFrame = 0; // interrupt pipes on the paced wire
    std::deque<Transfer *> queue;
};

struct InterfaceState {
    UCHAR number = 0;
    UCHAR alternate = 0;
    USBD_INTERFACE_HANDLE handle = nullptr;
    std::vector<std::unique_ptr<Pipe>> pipes;
};

// Identifiers and text the device's PDO reports to Plug and Play.
struct Identity {
    std::string deviceId;
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    bool uniqueId = false;
    std::string description;
    std::string location;
};

class Wire {
public:
    Wire(Core &core, WireMode mode);
    ~Wire();
    void Start();
    // Delivers what is queued for completion, then joins the threads. Later
    // completions are delivered on the caller's thread.
    void Stop();
    bool stopped() const { return stopped_.load(); }

    void Add(const std::shared_ptr<AttachedDevice> &device);
    void Remove(const AttachedDevice *device);
    // Work may be possible: a transfer was queued, a device has data.
    void Kick();
    // A transfer is finished (device lock may be held): queued for delivery
    // in the order transfers finish. On the paced wire's scheduler it waits
    // for the end of the microframe; on the unpaced wire's scheduler (one
    // completion thread) the scheduler delivers it once it lets go of the
    // device, unless the completion thread is delivering.
    void Complete(Transfer *t);
    void TransferQueued() { pending_.fetch_add(1); }
    void TransferDone() { pending_.fetch_sub(1); }

    // Accounting (any thread; relaxed counters).
    void CountPacket(Speed speed, bool in, size_t bytes, bool control);
    void CountTransfer(bool control);
    WireStats Stats() const;
    void ResetStats();

private:
    void SchedulerMain();
    void CompletionMain();
    void Deliver(Transfer *t);
    void RunUnpaced();
    void RunPaced();
    // Passes over the devices until nothing moves; `frameStart`: the paced
    // microframe being run (else null), with the packets each speed may still
    // send in it.
    struct PassResult {
        bool moved = false;
        bool waitingForFrame = false;
        Ticks nextDeadline = INT64_MAX;
        int packets = 0; // moved in all passes
    };
    PassResult Run(const SteadyTime *frameStart, uint64_t frame, int *highBudget, int *fullBudget);
    // One device's turn in a pass (its lock held): whether anything moved.
    bool StepPipes(AttachedDevice &device, int *budget, Ticks now, const SteadyTime *frameStart, uint64_t frame,
                   PassResult &total);
    void WaitForWork(uint64_t seen, Ticks deadline);
    void PostDeferred();
    // Unpaced, one completion thread: the scheduler delivers what is queued
    // while no other delivery runs, saving the hand-over to the completion
    // thread (which delivers whatever the scheduler leaves).
    void DeliverQueued();

    Core &core_;
    WireMode mode_;
    std::thread scheduler_;
    std::vector<std::thread> completers_; // HostOptions::completionThreads of them
    std::atomic<std::thread::id> schedulerId_{};
    std::atomic<bool> stopping_{false}, stopped_{true};

    std::mutex wakeLock_; // leaf: devices_, waits for kicks
    std::condition_variable wake_;
    std::vector<std::shared_ptr<AttachedDevice>> devices_; // wakeLock_
    std::vector<Pipe *> passPipes_; // scheduler thread: one device's pipes in a pass, kept to avoid allocating
    std::atomic<uint64_t> kicks_{0};
    std::atomic<int64_t> pending_{0};

    std::mutex doneLock_; // leaf
    std::condition_variable doneReady_;
    std::deque<Transfer *> done_;      // doneLock_
    bool completerExit_ = false;       // doneLock_
    // A delivery runs (by the completion thread or the scheduler): with one
    // completion thread whoever holds this turn delivers the front of done_,
    // so deliveries never overlap and keep the order transfers finished in.
    bool delivering_ = false;          // doneLock_
    bool inlineDelivery_ = false;      // set at Start: unpaced with one completion thread
    std::vector<Transfer *> deferred_; // scheduler thread only

    struct Counters {
        std::atomic<uint64_t> bytesIn{0}, bytesOut{0}, packets{0}, zeroLengthPackets{0}, transfers{0},
            controlTransfers{0}, highSpeedBytes{0}, fullSpeedBytes{0}, microframes{0}, busyMicroframes{0};
        std::atomic<int64_t> since{0}; // steady clock, nanoseconds
    };
    Counters counters_;
};

struct Core : std::enable_shared_from_this<Core> {
    explicit Core(HostOptions o);
    HostOptions options;
    std::string rootInstancePath;

    std::mutex lock;
    PDEVICE_OBJECT hubFdo = nullptr;  // lock; set by the hub's AddDevice, cleared at its removal
    PDEVICE_OBJECT rootPdo = nullptr; // lock
    PDRIVER_OBJECT hubDriver = nullptr; // lock
    std::vector<std::shared_ptr<AttachedDevice>> ports;    // lock; index port - 1; null when free
    std::vector<std::shared_ptr<AttachedDevice>> children; // lock; every PDO not yet deleted
    bool shuttingDown = false; // lock
    UCHAR nextAddress = 1;     // lock

    std::unique_ptr<CaptureFile> capture;
    std::shared_ptr<Clock> clock; // the platform's
    std::u16string fdoName;       // the hub FDO's device name
    Wire wire;

    Ticks Now() const { return clock->Now(); }
    ULONG FrameNumber() const; // 1 ms frames of the platform clock
    void Capture(const CaptureRecord &r)
    {
        if (capture) capture->Write(r);
    }
};

class AttachedDevice : public std::enable_shared_from_this<AttachedDevice> {
public:
    AttachedDevice(std::shared_ptr<Core> core, std::shared_ptr<DeviceModel> model, ULONG port, UCHAR address);

    const std::shared_ptr<Core> core;
    const std::shared_ptr<DeviceModel> model;
    const ULONG port;
    const UCHAR address;
    PDEVICE_OBJECT pdo = nullptr; // set once at creation, deleted at its last removal
    Identity identity;            // fixed before the PDO is reported

    std::mutex lock; // the device lock (see the header)

    // ---- requests (caller threads, IRQL <= DISPATCH_LEVEL)
    NTSTATUS InternalControl(PIRP irp);
    NTSTATUS DeviceControl(PIRP irp);
    NTSTATUS SubmitUrb(PIRP irp, PURB urb);

    // ---- Plug and Play and power (PnP thread)
    void Started();
    void SurpriseRemoved();
    // Returns true when the PDO must be deleted (the device is no longer reported).
    bool Removed();
    void SetPower(DEVICE_POWER_STATE state);
    bool reported() const { return reported_.load(); }
    void SetReported(bool r) { reported_.store(r); }

    // ---- the bus
    // The device leaves the bus: every transfer fails as USBD_STATUS_DEVICE_GONE.
    void Disconnect();
    // The scheduler: at most `quantum` packets of the head transfer of
    // `pipe` (device lock held, pipe not empty). `frameStart`: the paced
    // microframe `frame` being run, else null.
    struct StepResult {
        bool progress = false;        // a packet moved or a transfer ended
        int packets = 0;
        bool waitingForFrame = false; // nothing now, but a later microframe will move it
    };
    StepResult Step(Pipe &pipe, int quantum, Ticks now, Ticks *nextDeadline, const SteadyTime *frameStart,
                    uint64_t frame);
    std::vector<Pipe *> ActivePipes(); // device lock held
    // The same into `out` (cleared first), for a caller that reuses its vector.
    void CollectActivePipes(std::vector<Pipe *> *out); // device lock held
    bool OnBus() const { return present_ && !gone_ && power_ == PowerDeviceD0; } // device lock held
    // The cancel routines, after releasing the cancel spin lock: ends the
    // transfer or idle request of `submission` if it is still pending.
    void CancelIrp(PIRP irp, uint64_t submission);

    // ---- bus interface
    bool highSpeed() const { return model->speed() == Speed::High; }
    USHORT deviceHandleValue() const { return static_cast<USHORT>(0x5500 | address); }
    PVOID deviceHandle() const { return reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x0000564E55000000ull | address)); }

    // Finishes a transfer (device lock held): unlinks it, halts the pipe on
    // a bus error, and hands it to the completion thread.
    void Finish(Transfer *t, USBD_STATUS status);

private:
    NTSTATUS CompleteNow(PIRP irp, PURB urb, USBD_STATUS status, bool captureSubmission = true);
    NTSTATUS Queue(Transfer *t, Pipe &pipe);
    // Queues `t` on `pipe` (device lock held, `pipe` found under it); returns
    // USBD_STATUS_SUCCESS once the transfer is the pipe's, else why it was
    // refused (the caller then completes it through Submitted).
    USBD_STATUS Enqueue(Transfer *t, Pipe &pipe);
    NTSTATUS Submitted(Transfer *t, USBD_STATUS refused); // no lock held
    NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
    NTSTATUS SelectInterface(PIRP irp, PURB urb);
    NTSTATUS BulkOrInterrupt(PIRP irp, PURB urb);
    NTSTATUS ControlRequest(PIRP irp, PURB urb);
    NTSTATUS PipeRequest(PIRP irp, PURB urb);
    NTSTATUS ResetPort(PIRP irp);
    void DropOffBus();  // device lock held
    // Takes the pending idle IRP (device lock held) to be completed with
    // `status`; returns it, or null when its callback is running (the
    // callback's worker completes it once the callback has returned).
    PIRP TakeIdleIrp(NTSTATUS status);
    PIRP EndIdle(PIRP idle, NTSTATUS status); // device lock held
    void RunIdleCallback(PIRP irp, uint64_t submission, USB_IDLE_CALLBACK_INFO callback); // system worker
    void FailAll(USBD_STATUS status);             // device lock held
    void FailPipe(Pipe &pipe, USBD_STATUS status); // device lock held
    void CloseInterfaces();                         // device lock held
    Pipe *FindPipe(USBD_PIPE_HANDLE handle);        // device lock held
    PVOID NewHandle();                              // device lock held
    bool FillInterface(const UCHAR *config, size_t configLength, PUSBD_INTERFACE_INFORMATION info,
                       size_t available, InterfaceState *state, USBD_STATUS *status); // device lock held
    void CaptureSubmit(Transfer *t);
    void CaptureInfo(PIRP irp, PURB urb, USBD_STATUS status, UCHAR endpoint, bool completion);
    void CaptureSelection(PIRP irp, USHORT function, const USB_DEFAULT_PIPE_SETUP_PACKET &setup, USBD_STATUS status);
    bool StepControl(Transfer *t, Pipe &pipe, int *budget);
    bool StepData(Transfer *t, Pipe &pipe, int *budget);

    bool present_ = true;  // lock: still plugged in
    bool gone_ = false;    // lock: surprise-removed or removed (no URBs until started again)
    bool started_ = false; // lock
    DEVICE_POWER_STATE power_ = PowerDeviceD0; // lock
    std::atomic<bool> reported_{true};

    // lock: the selected configuration.
    UCHAR configurationValue_ = 0;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    std::vector<UCHAR> configuration_; // the descriptor it was selected with
    std::map<UCHAR, InterfaceState> interfaces_;
    std::map<USBD_PIPE_HANDLE, Pipe *> pipes_;
    std::unique_ptr<Pipe> control_; // the default pipe
    uint64_t handleCounter_ = 0;
    uint64_t submissions_ = 0; // numbers transfers and idle requests
    // The idle request: pending (cancelable) in idleIrp_; its callback runs
    // on a system worker only while it is pending, and an end that comes
    // while the callback runs is left in idleEnded_ for the worker to
    // complete after the callback. Another is refused until it completed.
    PIRP idleIrp_ = nullptr;
    uint64_t idleSubmission_ = 0;
    bool idleCallbackRunning_ = false;
    PIRP idleEnded_ = nullptr;
    NTSTATUS idleEndedStatus_ = STATUS_SUCCESS;
};

// A standard, class or vendor request's setup packet.
inline USB_DEFAULT_PIPE_SETUP_PACKET Setup(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length)
{
    USB_DEFAULT_PIPE_SETUP_PACKET s{};
    s.bmRequestType.B = requestType;
    s.bRequest = request;
    s.wValue.W = value;
    s.wIndex.W = index;
    s.wLength = length;
    return s;
}

// IoCancelIrp may set Cancel on another thread at any time.
inline bool CancelRequested(PIRP irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) != FALSE; }

// The hub driver (hub_driver.cpp).
NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void RegisterCore(const std::string &rootInstancePath, const std::shared_ptr<Core> &core);
void UnregisterCore(const std::string &rootInstancePath);
bool CoreRegistered(const std::string &rootInstancePath);
NTSTATUS CreateDevicePdo(Core &core, const std::shared_ptr<AttachedDevice> &device);
// The device leaves its port on its own (a fault): the hub reports it gone.
// Passive level, no lock held.
void DeviceLeft(const std::shared_ptr<AttachedDevice> &device);
// The port is cycled: the device leaves and arrives again as a new PDO.
void CycleDevice(const std::shared_ptr<AttachedDevice> &device);
Identity MakeIdentity(const DeviceModel &model, ULONG port, bool serialUnique);

inline constexpr const char *kHubService = "VornUsbHub";

} // namespace vorn::usb::detail
