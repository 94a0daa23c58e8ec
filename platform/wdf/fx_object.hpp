// Framework objects: type, parent and children, one typed context, cleanup
// and destroy callbacks, references and handle checking.
//
// Lifetime. An object is born with one reference (its creation reference)
// and, when it has a parent, holds one reference on that parent. Deleting
// an object (WdfObjectDelete, or its parent's deletion) runs, in order:
// its type's Dispose (stop timers, purge queues, ...), the deletion of its
// children (newest first), its cleanup callback, its unlinking from the
// parent, and the release of its creation reference. When the last
// reference goes, the destroy callback runs and the memory (context
// included) is freed; so a child's destroy callback runs before its
// parent's.
//
// Contexts. The context named in the creation attributes is the object's
// first; WdfObjectAllocateContext adds more, one per context type, each
// with its own cleanup and destroy callbacks (run after the object's own,
// in the order the contexts were added). Every context is zero-filled and
// lives as long as the object's memory.
//
// Handles. A handle is the object's address; every API call looks it up in
// the live-object table and checks its type, stopping with WDF_VIOLATION
// when it is stale or of another type. An object stays in the table until
// it is destroyed, so a deleted object that a driver still references keeps
// a valid handle (its context may be read until the last dereference, and
// in its destroy callbacks).
//
// Locks. The object tree lock (a leaf) guards every parent/child link and
// deletion state; callbacks never run under it.
#pragma once

#include <wdf.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::wdf {

enum class FxType : uint16_t {
    Driver = 1,
    Device,
    Queue,
    Request,
    IoTarget,
    Timer,
    WorkItem,
    SpinLock,
    WaitLock,
    Collection,
    Memory,
    String,
    Key,
    WmiProvider,
    WmiInstance,
    FileObject,
    ChildList,
    UsbDevice,
    UsbInterface,
    UsbPipe,
};
const char *FxTypeName(FxType type);

class FxDevice;
class FxDriver;
struct FxContextHeader;

class FxObject {
public:
    FxObject(FxType type);
    virtual ~FxObject();
    FxObject(const FxObject &) = delete;
    FxObject &operator=(const FxObject &) = delete;

    // Finishes creation: parent (attributes' ParentObject, else `defaultParent`),
    // context, callbacks, execution level and synchronisation scope, and entry
    // into the handle table. On failure the object is destroyed and *this must
    // not be used. `api`: the creating call, which a refusal is traced for
    // (none for objects the framework makes for itself).
    [[nodiscard]] NTSTATUS Initialize(const WDF_OBJECT_ATTRIBUTES *attributes, FxObject *defaultParent,
                                      const char *api = nullptr);

    FxType type() const { return type_; }
    WDFOBJECT handle() { return reinterpret_cast<WDFOBJECT>(this); }
    template <class H> H handleAs() { return reinterpret_cast<H>(this); }
    FxObject *parent() const { return parent_; }
    // The nearest device at or above this object (nullptr for the driver).
    FxDevice *device();
    FxDriver *driver();

    void *context() const { return context_; }
    PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType() const { return contextType_; }
    // The context of this type (creation or added), or nullptr.
    void *ContextOfType(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const;
    // WdfObjectAllocateContext: STATUS_OBJECT_NAME_EXISTS (with the existing
    // context) when the object has one of this type already.
    NTSTATUS AllocateContext(const WDF_OBJECT_ATTRIBUTES &attributes, void **context);

    WDF_EXECUTION_LEVEL executionLevel() const { return executionLevel_; }
    WDF_SYNCHRONIZATION_SCOPE synchronizationScope() const { return syncScope_; }

    void AddRef();
    void Release();

    // Deletes the object and its children (see the file comment). Called
    // from WdfObjectDelete after the driver-delete check, and by owners.
    void Delete();
    bool deleting() const { return deleting_.load(std::memory_order_acquire); }

    // May a driver delete this object with WdfObjectDelete?
    virtual bool DriverMayDelete() const { return true; }

protected:
    // Type-specific teardown, before the children go.
    virtual void Dispose() {}
    // Objects whose cleanup callbacks are documented to run at
    // PASSIVE_LEVEL even when the object is deleted at DISPATCH_LEVEL (a
    // timer deleted from a DPC): the rest of such a deletion (children,
    // cleanup callbacks, the creation reference) runs on a system worker.
    virtual bool CleansUpAtPassiveLevel() const { return false; }

private:
    void FinishDelete();
    void AddChild(FxObject *child);
    void RemoveChild(FxObject *child);

    FxType type_;
    FxObject *parent_ = nullptr;
    std::vector<FxObject *> children_; // object tree lock
    std::atomic<LONG_PTR> references_{1};
    std::atomic<bool> deleting_{false};
    bool deleted_ = false; // object tree lock
    bool inTable_ = false;
    void *context_ = nullptr;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType_ = nullptr;
    // Contexts added after creation, oldest first; appended under the object
    // tree lock, read without it (a node is published complete).
    std::atomic<FxContextHeader *> added_{nullptr};
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
    WDF_EXECUTION_LEVEL executionLevel_ = WdfExecutionLevelInheritFromParent;
    WDF_SYNCHRONIZATION_SCOPE syncScope_ = WdfSynchronizationScopeInheritFromParent;
};

std::mutex &ObjectTreeLock();

// Handle checking: the object behind `handle`, which must be live and of
// `type`; otherwise a WDF_VIOLATION bugcheck naming `api`.
FxObject *CheckHandle(WDFOBJECT handle, const char *api);
FxObject *CheckHandle(WDFOBJECT handle, FxType type, const char *api);
template <class T> T *Check(WDFOBJECT handle, FxType type, const char *api)
{
    return static_cast<T *>(CheckHandle(handle, type, api));
}
bool IsLiveObject(const void *handle);

// A framework rule broken by the driver: WDF_VIOLATION with the rule text.
[[noreturn]] void Violation(const char *rule, const void *object = nullptr, ULONG_PTR p2 = 0, ULONG_PTR p3 = 0);
[[noreturn]] void ViolationF(const void *object, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Checks the IRQL rule of an API.
void RequireIrqlAtMost(KIRQL max, const char *api);

} // namespace vorn::wdf
