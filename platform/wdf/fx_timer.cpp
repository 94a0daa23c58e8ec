#include "wdf/fx_timer.hpp"

#include <memory>

#include "wdf/fx_driver.hpp"
#include "wdf/fx_reject.hpp"
#include "wdf/fx_sync.hpp"
#include "wdm/irql.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

namespace {

// The timer whose EvtTimerFunc this thread is running (innermost).
thread_local const FxTimer *t_callbackOf = nullptr;

class CallbackMark {
public:
    explicit CallbackMark(const FxTimer *timer) : previous_(t_callbackOf) { t_callbackOf = timer; }
    ~CallbackMark() { t_callbackOf = previous_; }
    CallbackMark(const CallbackMark &) = delete;
    CallbackMark &operator=(const CallbackMark &) = delete;

private:
    const FxTimer *previous_;
};

} // namespace

FxTimer::FxTimer(const WDF_TIMER_CONFIG &config, bool passive, FxSyncLock *lock)
    : FxObject(FxType::Timer), config_(config), passive_(passive), lock_(lock)
{
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&dpc_, DpcRoutine, this);
}

bool FxTimer::InOwnCallback() const { return t_callbackOf == this; }

bool FxTimer::Start(LONGLONG dueTime)
{
    // Held across the arming so that a deletion cannot slip between the
    // check and the kernel call and leave an armed timer behind.
    std::lock_guard g(state_);
    if (disposed_) return false;
    LARGE_INTEGER due;
    due.QuadPart = dueTime;
    return KeSetTimerEx(&timer_, due, static_cast<LONG>(config_.Period), &dpc_) != FALSE;
}

bool FxTimer::Stop(bool wait)
{
    if (wait) {
        if (InOwnCallback()) Violation("WdfTimerStop with Wait TRUE from the timer's own EvtTimerFunc", this);
        if (lock_ != nullptr && lock_->HeldByCurrentThread())
            Violation("WdfTimerStop with Wait TRUE while holding the scope lock the timer's callback needs", this);
    }
    bool wasArmed = KeCancelTimer(&timer_) != FALSE;
    if (wait) WaitIdle();
    return wasArmed;
}

void FxTimer::WaitIdle()
{
    // Every DPC queued before this point has run (and counted itself in
    // inFlight_) once the flush returns.
    KeFlushQueuedDpcs();
    std::unique_lock g(state_);
    idle_.wait(g, [this] { return inFlight_ == 0; });
}

VOID FxTimer::DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) { static_cast<FxTimer *>(context)->Fire(); }

void FxTimer::Fire()
{
    AddRef(); // until Done(): the callback may delete the timer
    {
        std::lock_guard g(state_);
        ++inFlight_;
    }
    if (passive_)
        QueueSystemWork([this] { Invoke(); });
    else
        Invoke();
}

void FxTimer::Invoke()
{
    // The last reference must not go while the scope lock is held: it may
    // take the parent, and the lock with it. FxSyncLock::Run runs the body
    // inline unless this thread holds the lock already, in which case it
    // runs later on this thread, after Invoke has returned.
    struct Progress {
        std::atomic<bool> invoking{true};
        std::atomic<bool> ran{false};
    };
    auto progress = std::make_shared<Progress>();
    auto body = [this, progress] {
        if (!dropPending_.load(std::memory_order_acquire) && config_.EvtTimerFunc != nullptr) {
            CallbackMark mark(this);
            FxCallbackScope scope(this, "EvtTimerFunc");
            config_.EvtTimerFunc(handleAs<WDFTIMER>());
        }
        Done();
        progress->ran.store(true, std::memory_order_release);
        if (!progress->invoking.load(std::memory_order_acquire)) QueueSystemWork([this] { Release(); });
    };
    RunSynchronized(lock_, body);
    progress->invoking.store(false, std::memory_order_release);
    if (progress->ran.load(std::memory_order_acquire)) Release();
}

void FxTimer::Done()
{
    std::lock_guard g(state_);
    if (--inFlight_ == 0) idle_.notify_all();
}

void FxTimer::Dispose()
{
    {
        std::lock_guard g(state_);
        disposed_ = true;
        KeCancelTimer(&timer_);
    }
    bool own = InOwnCallback();
    if (own && passive_) Violation("WdfObjectDelete of a passive-level timer from its own EvtTimerFunc", this);
    if (CurrentIrql() == PASSIVE_LEVEL && !own && !(lock_ != nullptr && lock_->HeldByCurrentThread())) {
        WaitIdle();
        return;
    }
    dropPending_.store(true, std::memory_order_release);
    KeRemoveQueueDpc(&dpc_);
    // The timer thread may have taken the DPC already and not yet counted
    // it; the timer stays until its queue has been flushed. Callbacks in
    // flight hold their own references.
    AddRef();
    QueueSystemWork([this] {
        KeFlushQueuedDpcs();
        Release();
    });
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER *Timer)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (Timer == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Timer is NULL");
    if (Config == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Config is NULL");
    *Timer = nullptr;
    if (Config->Size != sizeof(WDF_TIMER_CONFIG))
        return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "Config->Size %u is not %zu", Config->Size,
                      sizeof(WDF_TIMER_CONFIG));
    if (Attributes == nullptr || Attributes->ParentObject == nullptr)
        return Reject(__func__, STATUS_WDF_PARENT_NOT_SPECIFIED, "Attributes->ParentObject is not set");
    FxObject *parent = CheckHandle(Attributes->ParentObject, __func__);
    if (parent->device() == nullptr)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Attributes->ParentObject %p has no device",
                      Attributes->ParentObject);
    if (Config->Period > static_cast<ULONG>(MAXLONG))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Config->Period %u is above MAXLONG", Config->Period);
    bool passive = Attributes->ExecutionLevel == WdfExecutionLevelPassive;
    if (passive && Config->Period != 0)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Config->Period %u on a passive-level timer", Config->Period);
    FxSyncLock *lock = Config->AutomaticSerialization ? ScopeLockFor(parent) : nullptr;
    if (lock != nullptr && lock->passive() != passive)
        return Reject(__func__, STATUS_WDF_INCOMPATIBLE_EXECUTION_LEVEL,
                      "Config->AutomaticSerialization with a %s-level parent lock for a %s-level timer",
                      lock->passive() ? "passive" : "dispatch", passive ? "passive" : "dispatch");
    if (VORN_INJECT_FAULT("WdfTimerCreate")) return STATUS_INSUFFICIENT_RESOURCES;

    auto *timer = new FxTimer(*Config, passive, lock);
    NTSTATUS status = timer->Initialize(Attributes, parent, __func__);
    if (!NT_SUCCESS(status)) return status;
    *Timer = timer->handleAs<WDFTIMER>();
    return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Check<FxTimer>(Timer, FxType::Timer, __func__)->Start(DueTime) ? TRUE : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait)
{
    RequireIrqlAtMost(Wait ? PASSIVE_LEVEL : DISPATCH_LEVEL, Wait ? "WdfTimerStop with Wait TRUE" : __func__);
    return Check<FxTimer>(Timer, FxType::Timer, __func__)->Stop(Wait != FALSE) ? TRUE : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Check<FxTimer>(Timer, FxType::Timer, __func__)->parent()->handle();
}
