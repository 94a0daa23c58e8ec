/*
 * Keeps an ordered array of object pointers under a spin lock, holding one reference for each
 * slot. The Wdf collection functions check IRQL and handles, then call these methods. The removal
 * functions release the reference that the Take methods hand back. At and Last return pointers
 * without adding a reference. Dispose closes the collection and releases every slot, after which
 * Add fails.
 */
#include "wdf/fx_collection.hpp"

#include <algorithm>

#include "wdf/fx_driver.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

// The collection starts open and empty.
FxCollection::FxCollection() : FxObject(FxType::Collection) { KeInitializeSpinLock(&lock_); }

// The reference is taken before locking and given back when Dispose has already closed the
// collection. A failed Add therefore leaves the object's count as it was and returns
// STATUS_UNSUCCESSFUL.
NTSTATUS FxCollection::Add(FxObject *object)
{
    object->AddRef();
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    bool added = !closed_;
    if (added) entries_.push_back(object);
    KeReleaseSpinLock(&lock_, old);
    if (added) return STATUS_SUCCESS;
    object->Release();
    return STATUS_UNSUCCESSFUL;
}

// Removes and returns the item without releasing its reference; the caller now owns it. Later
// items shift down, so taking index 1 from [a,b,c] leaves [a,c]. An index past the end returns
// NULL.
FxObject *FxCollection::TakeAt(ULONG index)
{
    FxObject *object = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    if (index < entries_.size()) {
        object = entries_[index];
        entries_.erase(entries_.begin() + index);
    }
    KeReleaseSpinLock(&lock_, old);
    return object;
}

// Removes only the first occurrence. An object added twice stays in once.
FxObject *FxCollection::TakeFirstOf(FxObject *object)
{
    FxObject *found = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    auto it = std::find(entries_.begin(), entries_.end(), object);
    if (it != entries_.end()) {
        found = *it;
        entries_.erase(it);
    }
    KeReleaseSpinLock(&lock_, old);
    return found;
}

FxObject *FxCollection::At(ULONG index)
{
    FxObject *object = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    if (index < entries_.size()) object = entries_[index];
    KeReleaseSpinLock(&lock_, old);
    return object;
}

FxObject *FxCollection::Last()
{
    FxObject *object = nullptr;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    if (!entries_.empty()) object = entries_.back();
    KeReleaseSpinLock(&lock_, old);
    return object;
}

ULONG FxCollection::Count()
{
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    auto n = static_cast<ULONG>(entries_.size());
    KeReleaseSpinLock(&lock_, old);
    return n;
}

// closed_ is set under the lock, so no Add succeeds afterwards. The references are released after
// the spin lock is dropped.
void FxCollection::Dispose()
{
    std::vector<FxObject *> entries;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    closed_ = true;
    entries.swap(entries_);
    KeReleaseSpinLock(&lock_, old);
    for (FxObject *object : entries) object->Release();
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION *Collection)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (Collection == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Collection is NULL");
    *Collection = nullptr;
    if (VORN_INJECT_FAULT("WdfCollectionCreate")) return STATUS_INSUFFICIENT_RESOURCES;
    auto *collection = new FxCollection;
    NTSTATUS status = collection->Initialize(CollectionAttributes, FxDriver::Current(), __func__);
    // On failure *Collection stays NULL.
    if (!NT_SUCCESS(status)) return status;
    *Collection = collection->handleAs<WDFCOLLECTION>();
    return STATUS_SUCCESS;
}

ULONG WdfCollectionGetCount(WDFCOLLECTION Collection)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Check<FxCollection>(Collection, FxType::Collection, __func__)->Count();
}

NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxCollection *collection = Check<FxCollection>(Collection, FxType::Collection, __func__);
    FxObject *object = CheckHandle(Object, __func__);
    if (VORN_INJECT_FAULT("WdfCollectionAdd")) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = collection->Add(object);
    // Add fails only after Dispose has closed the collection.
    if (!NT_SUCCESS(status)) return Reject(__func__, status, "Collection is being deleted");
    return status;
}

VOID WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxCollection *collection = Check<FxCollection>(Collection, FxType::Collection, __func__);
    FxObject *object = CheckHandle(Item, __func__);
    // An item not in the collection is a violation. Otherwise the collection's reference is
    // released.
    if (collection->TakeFirstOf(object) == nullptr)
        ViolationF(Item, "WdfCollectionRemove of a %s that is not in the collection", FxTypeName(object->type()));
    object->Release();
}

VOID WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxCollection *collection = Check<FxCollection>(Collection, FxType::Collection, __func__);
    FxObject *object = collection->TakeAt(Index);
    // An index past the end is a violation that reports the current count.
    if (object == nullptr)
        ViolationF(Collection, "WdfCollectionRemoveItem with index %lu in a collection of %lu",
                   static_cast<unsigned long>(Index), static_cast<unsigned long>(collection->Count()));
    object->Release();
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxObject *object = Check<FxCollection>(Collection, FxType::Collection, __func__)->At(Index);
    // An index past the end yields NULL.
    return object ? object->handle() : nullptr;
}

WDFOBJECT WdfCollectionGetFirstItem(WDFCOLLECTION Collection)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxObject *object = Check<FxCollection>(Collection, FxType::Collection, __func__)->At(0);
    return object ? object->handle() : nullptr;
}

WDFOBJECT WdfCollectionGetLastItem(WDFCOLLECTION Collection)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxObject *object = Check<FxCollection>(Collection, FxType::Collection, __func__)->Last();
    return object ? object->handle() : nullptr;
}
