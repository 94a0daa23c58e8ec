#include "wdf/fx_workitem.hpp"

#include <memory>

#include "wdf/fx_driver.hpp"
#include "wdf/fx_reject.hpp"
#include "wdf/fx_sync.hpp"
#include "wdm/irql.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

namespace {

// The work item whose EvtWorkItem this thread is running (innermost).
thread_local const FxWorkItem *t_callbackOf = nullptr;

class CallbackMark {
public:
    explicit CallbackMark(const FxWorkItem *item) : previous_(t_callbackOf) { t_callbackOf = item; }
    ~CallbackMark() { t_callbackOf = previous_; }
    CallbackMark(const CallbackMark &) = delete;
    CallbackMark &operator=(const CallbackMark &) = delete;

private:
    const FxWorkItem *previous_;
};

} // namespace

FxWorkItem::FxWorkItem(const WDF_WORKITEM_CONFIG &config, FxSyncLock *lock)
    : FxObject(FxType::WorkItem), config_(config), lock_(lock)
{
}

bool FxWorkItem::InOwnCallback() const { return t_callbackOf == this; }

void FxWorkItem::Enqueue()
{
    uint64_t run;
    {
        std::lock_guard g(state_);
        if (disposed_ || queued_) return;
        queued_ = true;
        run = ++lastQueued_;
        outstanding_.insert(run);
    }
    AddRef(); // the run's: released when it is over
    QueueSystemWork([this, run] { Run(run); });
}

void FxWorkItem::Run(uint64_t run)
{
    {
        std::lock_guard g(state_);
        queued_ = false;
    }
    // As for timers: the last reference must not go while the scope lock is
    // held. Run defers the body only when this thread holds the lock, and a
    // fresh worker never does, so the body normally runs inline.
    struct Progress {
        std::atomic<bool> invoking{true};
        std::atomic<bool> ran{false};
    };
    auto progress = std::make_shared<Progress>();
    auto body = [this, run, progress] {
        if (!dropPending_.load(std::memory_order_acquire)) {
            CallbackMark mark(this);
            FxCallbackScope scope(this, "EvtWorkItem");
            config_.EvtWorkItemFunc(handleAs<WDFWORKITEM>());
        }
        {
            std::lock_guard g(state_);
            outstanding_.erase(run);
        }
        changed_.notify_all();
        progress->ran.store(true, std::memory_order_release);
        if (!progress->invoking.load(std::memory_order_acquire)) QueueSystemWork([this] { Release(); });
    };
    RunSynchronized(lock_, body);
    progress->invoking.store(false, std::memory_order_release);
    if (progress->ran.load(std::memory_order_acquire)) Release();
}

void FxWorkItem::WaitFor(uint64_t lastRun)
{
    std::unique_lock g(state_);
    changed_.wait(g, [this, lastRun] { return outstanding_.empty() || *outstanding_.begin() > lastRun; });
}

void FxWorkItem::Flush()
{
    if (InOwnCallback()) Violation("WdfWorkItemFlush from the work item's own EvtWorkItem", this);
    if (lock_ != nullptr && lock_->HeldByCurrentThread())
        Violation("WdfWorkItemFlush while holding the scope lock the work item's callback needs", this);
    uint64_t last;
    {
        std::lock_guard g(state_);
        last = lastQueued_;
    }
    WaitFor(last);
}

void FxWorkItem::Dispose()
{
    uint64_t last;
    {
        std::lock_guard g(state_);
        disposed_ = true;
        last = lastQueued_;
    }
    if (CurrentIrql() == PASSIVE_LEVEL && !InOwnCallback() && !(lock_ != nullptr && lock_->HeldByCurrentThread())) {
        WaitFor(last);
        return;
    }
    dropPending_.store(true, std::memory_order_release);
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM *WorkItem)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (WorkItem == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "WorkItem is NULL");
    if (Config == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Config is NULL");
    *WorkItem = nullptr;
    if (Config->Size != sizeof(WDF_WORKITEM_CONFIG))
        return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "Config->Size %u is not %zu", Config->Size,
                      sizeof(WDF_WORKITEM_CONFIG));
    if (Config->EvtWorkItemFunc == nullptr)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Config->EvtWorkItemFunc is NULL");
    if (Attributes == nullptr || Attributes->ParentObject == nullptr)
        return Reject(__func__, STATUS_WDF_PARENT_NOT_SPECIFIED, "Attributes->ParentObject is not set");
    FxObject *parent = CheckHandle(Attributes->ParentObject, __func__);
    if (parent->device() == nullptr)
        return Reject(__func__, STATUS_INVALID_DEVICE_REQUEST, "Attributes->ParentObject %p has no device",
                      Attributes->ParentObject);
    FxSyncLock *lock = Config->AutomaticSerialization ? ScopeLockFor(parent) : nullptr;
    if (lock != nullptr && !lock->passive())
        return Reject(__func__, STATUS_WDF_INCOMPATIBLE_EXECUTION_LEVEL,
                      "Config->AutomaticSerialization with a dispatch-level parent lock");
    if (VORN_INJECT_FAULT("WdfWorkItemCreate")) return STATUS_INSUFFICIENT_RESOURCES;

    auto *item = new FxWorkItem(*Config, lock);
    NTSTATUS status = item->Initialize(Attributes, parent, __func__);
    if (!NT_SUCCESS(status)) return status;
    *WorkItem = item->handleAs<WDFWORKITEM>();
    return STATUS_SUCCESS;
}

VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    Check<FxWorkItem>(WorkItem, FxType::WorkItem, __func__)->Enqueue();
}

VOID WdfWorkItemFlush(WDFWORKITEM WorkItem)
{
    verifier::RequirePassive(__func__);
    Check<FxWorkItem>(WorkItem, FxType::WorkItem, __func__)->Flush();
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Check<FxWorkItem>(WorkItem, FxType::WorkItem, __func__)->parent()->handle();
}
