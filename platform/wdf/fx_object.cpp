#include "wdf/fx_object.hpp"
#include "wdf/fx_driver.hpp"

#include <bugcodes.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "wdf/fx_device.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_queue.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/irql.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

const char *FxTypeName(FxType type)
{
    switch (type) {
    case FxType::Driver: return "WDFDRIVER";
    case FxType::Device: return "WDFDEVICE";
    case FxType::Queue: return "WDFQUEUE";
    case FxType::Request: return "WDFREQUEST";
    case FxType::IoTarget: return "WDFIOTARGET";
    case FxType::Timer: return "WDFTIMER";
    case FxType::WorkItem: return "WDFWORKITEM";
    case FxType::SpinLock: return "WDFSPINLOCK";
    case FxType::WaitLock: return "WDFWAITLOCK";
    case FxType::Collection: return "WDFCOLLECTION";
    case FxType::Memory: return "WDFMEMORY";
    case FxType::String: return "WDFSTRING";
    case FxType::Key: return "WDFKEY";
    case FxType::WmiProvider: return "WDFWMIPROVIDER";
    case FxType::WmiInstance: return "WDFWMIINSTANCE";
    case FxType::FileObject: return "WDFFILEOBJECT";
    case FxType::ChildList: return "WDFCHILDLIST";
    case FxType::UsbDevice: return "WDFUSBDEVICE";
    case FxType::UsbInterface: return "WDFUSBINTERFACE";
    case FxType::UsbPipe: return "WDFUSBPIPE";
    }
    return "WDFOBJECT";
}

std::mutex &ObjectTreeLock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

// Notified under ObjectTreeLock whenever an object unlinks itself from its
// parent, for a parent's deletion waiting on a child that another thread
// is deleting.
std::condition_variable &ObjectUnlinked()
{
    static std::condition_variable *cv = new std::condition_variable;
    return *cv;
}

// ------------------------------------------------------------ handle table

namespace {

// Striped so that API calls on different objects rarely meet on one lock.
struct HandleTable {
    static constexpr size_t kStripes = 64;
    struct Stripe {
        std::mutex mutex;
        std::unordered_set<const void *> live;
    };
    std::array<Stripe, kStripes> stripes;
    Stripe &For(const void *p) { return stripes[(reinterpret_cast<uintptr_t>(p) >> 4) % kStripes]; }
};

HandleTable &Handles()
{
    static HandleTable *t = new HandleTable;
    return *t;
}

void TableInsert(const void *p)
{
    auto &s = Handles().For(p);
    std::lock_guard g(s.mutex);
    s.live.insert(p);
}

void TableErase(const void *p)
{
    auto &s = Handles().For(p);
    std::lock_guard g(s.mutex);
    s.live.erase(p);
}

constexpr uint64_t kContextMagic = 0x5458544E4F435846ull;

} // namespace

// Precedes every context so that WdfObjectContextGetObject can find its
// object. Contexts added after creation also carry their type, callbacks
// and the link to the next one added.
struct alignas(16) FxContextHeader {
    FxObject *owner;
    uint64_t magic;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy;
    std::atomic<FxContextHeader *> next;
};
using ContextHeader = FxContextHeader;

namespace {

PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueTypeOf(PCWDF_OBJECT_CONTEXT_TYPE_INFO info)
{
    return info->UniqueType != nullptr ? info->UniqueType : info;
}

// A zero-filled context of the attributes' type for `owner`, or nullptr.
ContextHeader *NewContext(FxObject *owner, const WDF_OBJECT_ATTRIBUTES &attributes)
{
    PCWDF_OBJECT_CONTEXT_TYPE_INFO info = UniqueTypeOf(attributes.ContextTypeInfo);
    size_t size = info->ContextSize;
    if (attributes.ContextSizeOverride != 0) {
        if (attributes.ContextSizeOverride < info->ContextSize)
            ViolationF(owner, "ContextSizeOverride %zu is smaller than the context type %s (%zu bytes)",
                       attributes.ContextSizeOverride, info->ContextName, info->ContextSize);
        size = attributes.ContextSizeOverride;
    }
    auto *h = static_cast<ContextHeader *>(std::calloc(1, sizeof(ContextHeader) + size));
    if (h == nullptr) return nullptr;
    h->owner = owner;
    h->magic = kContextMagic;
    h->type = info;
    return h;
}

} // namespace

bool IsLiveObject(const void *handle)
{
    if (handle == nullptr) return false;
    auto &s = Handles().For(handle);
    std::lock_guard g(s.mutex);
    return s.live.count(handle) != 0;
}

FxObject *CheckHandle(WDFOBJECT handle, const char *api)
{
    if (handle == nullptr) ViolationF(handle, "%s called with a NULL handle", api);
    if (!IsLiveObject(handle)) ViolationF(handle, "%s called with a handle that is not a live framework object", api);
    return static_cast<FxObject *>(handle);
}

FxObject *CheckHandle(WDFOBJECT handle, FxType type, const char *api)
{
    FxObject *o = CheckHandle(handle, api);
    if (o->type() != type)
        ViolationF(handle, "%s called with a %s handle where a %s is required", api, FxTypeName(o->type()),
                   FxTypeName(type));
    return o;
}

void Violation(const char *rule, const void *object, ULONG_PTR p2, ULONG_PTR p3)
{
    verifier::BugCheck(WDF_VIOLATION, rule, object, reinterpret_cast<ULONG_PTR>(object), p2, p3);
}

void ViolationF(const void *object, const char *format, ...)
{
    char rule[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(rule, sizeof rule, format, args);
    va_end(args);
    Violation(rule, object);
}

void RequireIrqlAtMost(KIRQL max, const char *api) { verifier::RequireIrqlAtMost(max, api); }

// ------------------------------------------------------------------ object

FxObject::FxObject(FxType type) : type_(type) {}

FxObject::~FxObject()
{
    if (context_ != nullptr) std::free(static_cast<ContextHeader *>(context_) - 1);
    for (ContextHeader *h = added_.load(std::memory_order_acquire); h != nullptr;) {
        ContextHeader *next = h->next.load(std::memory_order_acquire);
        std::free(h);
        h = next;
    }
}

void *FxObject::ContextOfType(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const
{
    PCWDF_OBJECT_CONTEXT_TYPE_INFO wanted = UniqueTypeOf(type);
    if (context_ != nullptr && contextType_ == wanted) return context_;
    for (ContextHeader *h = added_.load(std::memory_order_acquire); h != nullptr;
         h = h->next.load(std::memory_order_acquire))
        if (h->type == wanted) return h + 1;
    return nullptr;
}

NTSTATUS FxObject::AllocateContext(const WDF_OBJECT_ATTRIBUTES &attributes, void **context)
{
    if (void *existing = ContextOfType(attributes.ContextTypeInfo)) {
        *context = existing;
        return STATUS_OBJECT_NAME_EXISTS;
    }
    ContextHeader *h = NewContext(this, attributes);
    if (h == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    h->cleanup = attributes.EvtCleanupCallback;
    h->destroy = attributes.EvtDestroyCallback;
    {
        std::lock_guard g(ObjectTreeLock());
        if (deleting()) {
            std::free(h);
            return STATUS_DELETE_PENDING;
        }
        // Another thread may have added this type meanwhile.
        if (void *existing = ContextOfType(attributes.ContextTypeInfo)) {
            std::free(h);
            *context = existing;
            return STATUS_OBJECT_NAME_EXISTS;
        }
        std::atomic<ContextHeader *> *tail = &added_;
        while (ContextHeader *n = tail->load(std::memory_order_relaxed)) tail = &n->next;
        tail->store(h, std::memory_order_release);
    }
    *context = h + 1;
    return STATUS_SUCCESS;
}

NTSTATUS FxObject::Initialize(const WDF_OBJECT_ATTRIBUTES *attributes, FxObject *defaultParent, const char *api)
{
    FxObject *parent = defaultParent;
    if (attributes != nullptr) {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
            ViolationF(this, "object attributes with Size %u, expected %zu", attributes->Size,
                       sizeof(WDF_OBJECT_ATTRIBUTES));
        if (attributes->ParentObject != nullptr)
            parent = CheckHandle(attributes->ParentObject, api != nullptr ? api : "object creation");
        cleanup_ = attributes->EvtCleanupCallback;
        destroy_ = attributes->EvtDestroyCallback;
        executionLevel_ = attributes->ExecutionLevel;
        syncScope_ = attributes->SynchronizationScope;
        if (attributes->ContextTypeInfo != nullptr) {
            ContextHeader *h = NewContext(this, *attributes);
            if (h == nullptr) {
                delete this;
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            context_ = h + 1;
            contextType_ = h->type;
        }
    }
    if (parent != nullptr) {
        bool parentGone;
        {
            std::lock_guard g(ObjectTreeLock());
            // Refused from the start of the parent's deletion: its children
            // have been (or are being) deleted, and one joining now, say from
            // the parent's cleanup callback, would never be.
            parentGone = parent->deleting();
            if (!parentGone) {
                parent_ = parent;
                parent->AddChild(this);
                parent->references_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (parentGone) {
            // A child cannot join a parent that is already gone; traced once
            // the tree lock is released.
            delete this;
            if (api == nullptr) return STATUS_DELETE_PENDING;
            return Reject(api, STATUS_DELETE_PENDING, "the parent object is being deleted");
        }
    }
    TableInsert(this);
    inTable_ = true;
    return STATUS_SUCCESS;
}

FxDevice *FxObject::device()
{
    for (FxObject *o = this; o != nullptr; o = o->parent_)
        if (o->type_ == FxType::Device) return static_cast<FxDevice *>(o);
    return nullptr;
}

FxDriver *FxObject::driver()
{
    for (FxObject *o = this; o != nullptr; o = o->parent_)
        if (o->type_ == FxType::Driver) return static_cast<FxDriver *>(o);
    return FxDriver::Current();
}

void FxObject::AddChild(FxObject *child) { children_.push_back(child); }

void FxObject::RemoveChild(FxObject *child)
{
    for (size_t i = children_.size(); i-- > 0;) {
        if (children_[i] == child) {
            children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void FxObject::AddRef()
{
    if (references_.fetch_add(1, std::memory_order_relaxed) <= 0)
        Violation("reference taken on a framework object that is already destroyed", this);
}

void FxObject::Release()
{
    LONG_PTR n = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n < 0) Violation("framework object dereferenced more often than referenced", this);
    if (n != 0) return;
    // The handle stays valid through the destroy callbacks: they commonly
    // read the object's context (WdfObjectGetTypedContext) to free what it
    // holds.
    if (destroy_ != nullptr) {
        FxCallbackScope scope(this, "EvtDestroyCallback");
        destroy_(handle());
    }
    for (ContextHeader *h = added_.load(std::memory_order_acquire); h != nullptr;
         h = h->next.load(std::memory_order_acquire)) {
        if (h->destroy == nullptr) continue;
        FxCallbackScope scope(this, "EvtDestroyCallback");
        h->destroy(handle());
    }
    if (inTable_) TableErase(this);
    FxObject *parent = parent_;
    delete this;
    if (parent != nullptr) parent->Release();
}

void FxObject::Delete()
{
    if (deleting_.exchange(true, std::memory_order_acq_rel)) return; // already on its way
    AddRef(); // keeps the object while its children go
    Dispose();
    if (CleansUpAtPassiveLevel() && CurrentIrql() > PASSIVE_LEVEL) {
        QueueSystemWork([this] { FinishDelete(); });
        return;
    }
    FinishDelete();
}

void FxObject::FinishDelete()
{
    for (;;) {
        FxObject *child = nullptr;
        {
            std::lock_guard g(ObjectTreeLock());
            if (!children_.empty()) child = children_.back();
        }
        if (child == nullptr) break;
        child->Delete();
        // A child whose deletion another thread started unlinks itself when
        // that thread is done; wait for it rather than skip it.
        std::unique_lock g(ObjectTreeLock());
        ObjectUnlinked().wait(g, [&] { return std::find(children_.begin(), children_.end(), child) == children_.end(); });
    }
    if (cleanup_ != nullptr) {
        FxCallbackScope scope(this, "EvtCleanupCallback");
        cleanup_(handle());
    }
    for (ContextHeader *h = added_.load(std::memory_order_acquire); h != nullptr;
         h = h->next.load(std::memory_order_acquire)) {
        if (h->cleanup == nullptr) continue;
        FxCallbackScope scope(this, "EvtCleanupCallback");
        h->cleanup(handle());
    }
    {
        std::lock_guard g(ObjectTreeLock());
        deleted_ = true;
        if (parent_ != nullptr) {
            parent_->RemoveChild(this);
            ObjectUnlinked().notify_all();
        }
    }
    Release(); // the creation reference
    Release(); // ours
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    FxObject *o = CheckHandle(Handle, __func__);
    if (TypeInfo == nullptr) Violation("WdfObjectGetTypedContextWorker without context type information", Handle);
    return o->ContextOfType(TypeInfo);
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID *Context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxObject *o = CheckHandle(Handle, __func__);
    if (Context == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Context is NULL");
    if (ContextAttributes == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "ContextAttributes is NULL");
    *Context = nullptr;
    if (ContextAttributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
        return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "ContextAttributes->Size %u is not %zu",
                      ContextAttributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES));
    if (ContextAttributes->ParentObject != nullptr)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "ContextAttributes->ParentObject is set");
    if (ContextAttributes->ContextTypeInfo == nullptr)
        return Reject(__func__, STATUS_OBJECT_NAME_INVALID, "ContextAttributes->ContextTypeInfo is NULL");
    NTSTATUS status = o->AllocateContext(*ContextAttributes, Context);
    if (status == STATUS_DELETE_PENDING) return Reject(__func__, status, "Handle is being deleted");
    return status;
}

WDFOBJECT WdfObjectContextGetObject(PVOID ContextPointer)
{
    auto *h = static_cast<ContextHeader *>(ContextPointer) - 1;
    if (h->magic != kContextMagic) Violation("WdfObjectContextGetObject on memory that is not a context", ContextPointer);
    return h->owner->handle();
}

VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID, LONG, PCHAR)
{
    CheckHandle(Handle, "WdfObjectReference")->AddRef();
}

VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID, LONG, PCHAR)
{
    CheckHandle(Handle, "WdfObjectDereference")->Release();
}

VOID WdfObjectDelete(WDFOBJECT Object)
{
    FxObject *o = CheckHandle(Object, __func__);
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (o->type() == FxType::Queue && static_cast<FxIoQueue *>(o)->ProtectedFromDriverDelete())
        return; // the device's default and dispatching queues end with the device
    if (!o->DriverMayDelete())
        ViolationF(Object, "WdfObjectDelete on a %s that the framework owns", FxTypeName(o->type()));
    o->Delete();
}
