// The wire: the scheduler thread that moves packets between the pipes of the
// attached devices and their models, and the completion thread that hands
// finished transfers back at DISPATCH_LEVEL (unpaced with one completion
// thread, the scheduler hands them back itself while the completion thread
// is not delivering).
//
// Scheduling. Each pass visits every device on the bus (present, PDO not
// removed, in D0) and every pipe with a transfer waiting, and lets the head
// transfer of each pipe move: 64 packets at most per pipe and pass
// unpaced, one packet per pipe and pass paced, so that the endpoints share
// the microframe's packets in turn. Passes repeat until nothing moves. An
// endpoint that answers Nak is asked again in the next pass or microframe
// after a kick (a new transfer, a device that rang its wake line, a device
// back in D0); with nothing to do the scheduler sleeps until a kick or the
// next deadline on the platform clock (a delayed transfer, a control
// transfer's time-out).
//
// Paced timing uses the steady clock: microframe n starts n x 125 us after
// the scheduler's epoch, and the scheduler sleeps until then (the thread's
// timer slack is set to its minimum). When it wakes late it runs the
// microframes it missed at once, each with only the transfers submitted
// before the microframe began, so a slow host loses bus time as a real one
// would rather than gaining it back. The scheduler works a microframe out
// at its start; the transfers that ended in it go to the completion thread
// as soon as it is worked out, so a transfer resubmitted from a completion
// routine is queued before the next microframe and starts in it (a client
// keeping one transfer in flight per pipe can fill the bus). A pipe left
// with work when the microframe's (or at full speed the frame's) packets
// are spent keeps the scheduler running. Idle (nothing moved and nothing
// waits for a later microframe) the scheduler blocks and the microframe
// count restarts from the time it wakes.
#include <sys/prctl.h>

#include <algorithm>

#include "usbhost/host_internal.hpp"
#include "usbhost/usbd_status.hpp"
#include "wdm/irql.hpp"
#include "wdm/spin_wait.hpp"

namespace vorn::usb::detail {

namespace {

constexpr std::chrono::nanoseconds kMicroframe{125'000};
constexpr int kHighSpeedPackets = 13; // 512-byte bulk packets per microframe
constexpr int kFullSpeedPackets = 19; // 64-byte bulk packets per 1 ms frame
constexpr int kUnpacedQuantum = 64;

int64_t SteadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

Wire::Wire(Core &core, WireMode mode) : core_(core), mode_(mode) {}

Wire::~Wire() { Stop(); }

void Wire::Start()
{
    stopping_ = false;
    stopped_ = false;
    completerExit_ = false;
    ResetStats();
    const unsigned completers = std::max(1u, core_.options.completionThreads);
    inlineDelivery_ = mode_ == WireMode::Unpaced && completers == 1;
    for (unsigned i = 0; i < completers; ++i) completers_.emplace_back([this] { CompletionMain(); });
    scheduler_ = std::thread([this] { SchedulerMain(); });
}

void Wire::Stop()
{
    if (!scheduler_.joinable() && completers_.empty()) return;
    {
        std::lock_guard g(wakeLock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (scheduler_.joinable()) scheduler_.join();
    schedulerId_ = std::thread::id();
    PostDeferred();
    {
        std::lock_guard g(doneLock_);
        completerExit_ = true;
    }
    doneReady_.notify_all();
    for (std::thread &completer : completers_) completer.join();
    completers_.clear();
    stopped_ = true;
}

void Wire::Add(const std::shared_ptr<AttachedDevice> &device)
{
    {
        std::lock_guard g(wakeLock_);
        devices_.push_back(device);
        kicks_.fetch_add(1);
    }
    wake_.notify_all();
}

void Wire::Remove(const AttachedDevice *device)
{
    std::shared_ptr<AttachedDevice> last; // released outside the lock
    std::lock_guard g(wakeLock_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->get() == device) {
            last = std::move(*it);
            devices_.erase(it);
            break;
        }
    }
}

void Wire::Kick()
{
    {
        std::lock_guard g(wakeLock_);
        kicks_.fetch_add(1);
    }
    wake_.notify_all();
}

void Wire::Complete(Transfer *t)
{
    const bool onScheduler = std::this_thread::get_id() == schedulerId_.load();
    if (mode_ == WireMode::Paced && onScheduler) {
        deferred_.push_back(t);
        return;
    }
    {
        std::lock_guard g(doneLock_);
        if (!completerExit_) {
            done_.push_back(t);
            // The scheduler delivers its own once it lets go of the device
            // (DeliverQueued); the completion thread is woken for the rest.
            if (!(inlineDelivery_ && onScheduler)) doneReady_.notify_one();
            return;
        }
    }
    Deliver(t); // after Stop
}

void Wire::PostDeferred()
{
    if (deferred_.empty()) return;
    {
        std::lock_guard g(doneLock_);
        done_.insert(done_.end(), deferred_.begin(), deferred_.end());
    }
    deferred_.clear();
    doneReady_.notify_one();
}

void Wire::DeliverQueued()
{
    // Whatever a completion routine finishes on this thread (a cancel, a
    // failed resubmission) joins done_ behind and is delivered in turn.
    for (;;) {
        Transfer *t;
        {
            std::lock_guard g(doneLock_);
            if (done_.empty()) return;
            if (delivering_) {
                doneReady_.notify_one(); // the completion thread goes on after its delivery
                return;
            }
            t = done_.front();
            done_.pop_front();
            delivering_ = true;
        }
        Deliver(t);
        std::lock_guard g(doneLock_);
        delivering_ = false;
    }
}

// --------------------------------------------------------------- completion

void Wire::CompletionMain()
{
    for (;;) {
        Transfer *t;
        (void)SpinBriefly([this] {
            std::lock_guard g(doneLock_);
            return (!done_.empty() && !delivering_) || completerExit_;
        });
        {
            std::unique_lock g(doneLock_);
            doneReady_.wait(g, [this] { return (!done_.empty() && !delivering_) || completerExit_; });
            if (done_.empty()) return;
            // With inline delivery the scheduler may hold the turn: the exit
            // still drains what is queued, one delivery at a time.
            while (delivering_) doneReady_.wait(g);
            t = done_.front();
            done_.pop_front();
            delivering_ = inlineDelivery_;
        }
        Deliver(t);
        if (inlineDelivery_) {
            std::lock_guard g(doneLock_);
            delivering_ = false;
        }
    }
}

void Wire::Deliver(Transfer *t)
{
    {
        IrqlScope dispatch(DISPATCH_LEVEL);
        if (t->cancelTaken) {
            // IoCancelIrp took the cancel routine first: let it release the
            // cancel spin lock (and with it the IRP) before completing.
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            IoReleaseCancelSpinLock(irql);
        }
        if (core_.capture) {
            CaptureRecord r;
            r.irpId = reinterpret_cast<uint64_t>(t->irp);
            r.status = t->usbd;
            r.function = t->function;
            r.completion = true;
            r.device = t->device->address;
            r.endpoint = t->endpoint;
            r.transfer = t->captureType;
            if (t->kind == Transfer::Kind::Control) r.stage = kStageComplete;
            if (t->kind != Transfer::Kind::Info && t->in && t->buffer) r.data = std::span<const UCHAR>(t->buffer, t->actual);
            core_.Capture(r);
        }
        t->irp->IoStatus.Status = NtStatusFromUsbd(t->usbd, core_.options.deviceGoneStatus);
        t->irp->IoStatus.Information = 0;
        IoCompleteRequest(t->irp, IO_NO_INCREMENT);
    }
    delete t;
}

// ---------------------------------------------------------------- scheduler

void Wire::SchedulerMain()
{
    schedulerId_ = std::this_thread::get_id();
    if (mode_ == WireMode::Paced) RunPaced();
    else RunUnpaced();
}

Wire::PassResult Wire::Run(const SteadyTime *frameStart, uint64_t frame, int *highBudget, int *fullBudget)
{
    PassResult total;
    std::vector<std::shared_ptr<AttachedDevice>> devices;
    for (;;) {
        {
            std::lock_guard g(wakeLock_);
            devices = devices_;
        }
        bool moved = false;
        Ticks now = core_.Now();
        for (const auto &device : devices) {
            {
                std::lock_guard g(device->lock);
                if (device->OnBus()) {
                    int *budget = frameStart ? (device->highSpeed() ? highBudget : fullBudget) : nullptr;
                    moved |= StepPipes(*device, budget, now, frameStart, frame, total);
                }
            }
            // What finished is delivered once the device's lock is released
            // (unpaced, one completion thread).
            if (inlineDelivery_) DeliverQueued();
        }
        if (!moved || stopping_) break;
        total.moved = true;
    }
    return total;
}

bool Wire::StepPipes(AttachedDevice &device, int *budget, Ticks now, const SteadyTime *frameStart, uint64_t frame,
                     PassResult &total)
{
    bool moved = false;
    device.CollectActivePipes(&passPipes_);
    for (Pipe *pipe : passPipes_) {
        if (pipe->queue.empty()) continue;
        int quantum = budget ? std::min(*budget, 1) : kUnpacedQuantum;
        if (quantum <= 0) {
            // The (micro)frame's bus time is spent but this pipe has work: a
            // later microframe moves it, so the scheduler must not go idle
            // (at full speed the other seven microframes of the frame have no
            // budget at all).
            total.waitingForFrame = true;
            break;
        }
        AttachedDevice::StepResult s = device.Step(*pipe, quantum, now, &total.nextDeadline, frameStart, frame);
        if (budget) *budget -= s.packets;
        total.packets += s.packets;
        moved |= s.progress;
        total.waitingForFrame |= s.waitingForFrame;
        if (!device.OnBus()) break;
    }
    return moved;
}

void Wire::WaitForWork(uint64_t seen, Ticks deadline)
{
    if (SpinBriefly([this, seen] { return stopping_ || kicks_.load() != seen; })) return;
    std::unique_lock g(wakeLock_);
    while (!stopping_ && kicks_.load() == seen) {
        if (deadline == INT64_MAX) wake_.wait(g);
        else if (!core_.clock->WaitUntil(g, wake_, deadline)) break;
    }
}

void Wire::RunUnpaced()
{
    while (!stopping_) {
        uint64_t seen = kicks_.load();
        PassResult r = Run(nullptr, 0, nullptr, nullptr);
        if (inlineDelivery_) DeliverQueued(); // anything finished outside a device's turn
        if (r.moved) continue;
        WaitForWork(seen, r.nextDeadline);
    }
}

void Wire::RunPaced()
{
#ifdef PR_SET_TIMERSLACK
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    SteadyTime epoch = std::chrono::steady_clock::now();
    uint64_t frame = 0;
    // Full-speed packets left in the 1 ms frame `fullFrame` (eight
    // microframes from the epoch on). A new frame gets a new budget even when
    // the scheduler slept through the frame's first microframe.
    int full = kFullSpeedPackets;
    uint64_t fullFrame = 0;
    while (!stopping_) {
        uint64_t seen = kicks_.load();
        SteadyTime start = epoch + frame * kMicroframe;
        std::this_thread::sleep_until(start); // absolute: oversleeping does not shift later microframes
        int high = kHighSpeedPackets;
        if (frame / 8 != fullFrame) {
            fullFrame = frame / 8;
            full = kFullSpeedPackets;
        }
        PassResult r = Run(&start, frame, &high, &full);
        counters_.microframes.fetch_add(1, std::memory_order_relaxed);
        // Busy by what this microframe moved, not by the packet counter,
        // which other threads count into and reset.
        if (r.packets > 0) counters_.busyMicroframes.fetch_add(1, std::memory_order_relaxed);
        // The microframe is worked out: the transfers that ended in it are
        // handed back now, while it still runs in real time, so that one a
        // client resubmits from its completion routine is queued before the
        // next microframe begins and starts in it. Waiting for the next
        // microframe's start instead would leave every other microframe
        // empty for a client with one transfer in flight per pipe.
        PostDeferred();
        ++frame;
        if (!r.moved && !r.waitingForFrame && !stopping_) {
            WaitForWork(seen, r.nextDeadline);
            auto elapsed = std::chrono::steady_clock::now() - epoch;
            frame = std::max<uint64_t>(frame, static_cast<uint64_t>(elapsed / kMicroframe) + 1);
        }
    }
}

// --------------------------------------------------------------- statistics

void Wire::CountPacket(Speed speed, bool in, size_t bytes, bool control)
{
    counters_.packets.fetch_add(1, std::memory_order_relaxed);
    if (bytes == 0 && !control) counters_.zeroLengthPackets.fetch_add(1, std::memory_order_relaxed);
    (in ? counters_.bytesIn : counters_.bytesOut).fetch_add(bytes, std::memory_order_relaxed);
    (speed == Speed::High ? counters_.highSpeedBytes : counters_.fullSpeedBytes).fetch_add(bytes, std::memory_order_relaxed);
}

void Wire::CountTransfer(bool control)
{
    counters_.transfers.fetch_add(1, std::memory_order_relaxed);
    if (control) counters_.controlTransfers.fetch_add(1, std::memory_order_relaxed);
}

WireStats Wire::Stats() const
{
    WireStats s;
    s.bytesIn = counters_.bytesIn.load();
    s.bytesOut = counters_.bytesOut.load();
    s.packets = counters_.packets.load();
    s.zeroLengthPackets = counters_.zeroLengthPackets.load();
    s.transfers = counters_.transfers.load();
    s.controlTransfers = counters_.controlTransfers.load();
    s.highSpeedBytes = counters_.highSpeedBytes.load();
    s.fullSpeedBytes = counters_.fullSpeedBytes.load();
    s.microframes = counters_.microframes.load();
    s.busyMicroframes = counters_.busyMicroframes.load();
    s.seconds = static_cast<double>(SteadyNanos() - counters_.since.load()) / 1e9;
    if (s.seconds > 0) {
        s.highSpeedUtilisation = static_cast<double>(s.highSpeedBytes) / (s.seconds / 125e-6 * 6656.0);
        s.fullSpeedUtilisation = static_cast<double>(s.fullSpeedBytes) / (s.seconds / 1e-3 * 1216.0);
    }
    return s;
}

void Wire::ResetStats()
{
    for (auto *c : {&counters_.bytesIn, &counters_.bytesOut, &counters_.packets, &counters_.zeroLengthPackets,
                    &counters_.transfers, &counters_.controlTransfers, &counters_.highSpeedBytes,
                    &counters_.fullSpeedBytes, &counters_.microframes, &counters_.busyMicroframes})
        c->store(0);
    counters_.since.store(SteadyNanos());
}

} // namespace vorn::usb::detail
