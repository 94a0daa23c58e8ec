#include "wdf/fx_wmi.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "wdf/fx_device.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/irql.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"

namespace vorn::wdf {

namespace {

struct Block {
    FxWmiProvider *provider;
    std::vector<FxWmiInstance *> instances; // registration order
};

// The service's state. Entries are raw pointers: an instance leaves the
// service in its Dispose, before its creation reference goes, so a pointer
// found under the mutex can still be referenced there.
struct WmiService {
    std::mutex mutex;
    std::vector<FxWmiProvider *> providers; // live providers, for GUID uniqueness per device
    std::vector<Block> blocks;              // blocks with at least one registered instance
};

WmiService &Service()
{
    static auto *service = new WmiService;
    return *service;
}

bool SameGuid(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

constexpr ULONG kKnownProviderFlags = WdfWmiProviderEventOnly | WdfWmiProviderExpensive | WdfWmiProviderTracing;

size_t ContextSizeOf(const WDF_OBJECT_ATTRIBUTES *attributes)
{
    if (attributes == nullptr || attributes->ContextTypeInfo == nullptr) return 0;
    if (attributes->ContextSizeOverride != 0) return attributes->ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO info = attributes->ContextTypeInfo;
    return (info->UniqueType ? info->UniqueType : info)->ContextSize;
}

// Creates the provider, or finds the one the device already has for the
// GUID (STATUS_OBJECT_NAME_EXISTS). `created` tells which. A rejected
// configuration is traced for `api`, naming the configuration `configName`.
NTSTATUS CreateProvider(const char *api, const char *configName, FxObject *device,
                        const WDF_WMI_PROVIDER_CONFIG &config, PWDF_OBJECT_ATTRIBUTES attributes,
                        FxWmiProvider **provider, bool *created)
{
    *provider = nullptr;
    *created = false;
    if (config.Size != sizeof(WDF_WMI_PROVIDER_CONFIG))
        return Reject(api, STATUS_INFO_LENGTH_MISMATCH, "%s->Size %u is not %zu", configName, config.Size,
                      sizeof(WDF_WMI_PROVIDER_CONFIG));
    if ((config.Flags & ~kKnownProviderFlags) != 0)
        return Reject(api, STATUS_INVALID_PARAMETER, "%s->Flags 0x%X has unknown bits", configName,
                      static_cast<unsigned>(config.Flags));
    if (attributes != nullptr && attributes->ParentObject != nullptr)
        return Reject(api, STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED, "ProviderAttributes->ParentObject is set");
    // One lookup-and-insert, so that two threads cannot both create the
    // device's provider for a GUID.
    WmiService &service = Service();
    std::lock_guard g(service.mutex);
    for (FxWmiProvider *p : service.providers) {
        if (p->owner() == device && SameGuid(p->config().Guid, config.Guid)) {
            *provider = p;
            return STATUS_OBJECT_NAME_EXISTS;
        }
    }
    auto *p = new FxWmiProvider(device, config);
    NTSTATUS status = p->Initialize(attributes, device, api);
    if (!NT_SUCCESS(status)) return status;
    service.providers.push_back(p);
    *provider = p;
    *created = true;
    return STATUS_SUCCESS;
}

} // namespace

void FxWmiProvider::Dispose()
{
    WmiService &service = Service();
    std::lock_guard g(service.mutex);
    auto &list = service.providers;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

NTSTATUS FxWmiInstance::Register()
{
    if (registered_.exchange(true, std::memory_order_acq_rel)) return STATUS_INVALID_DEVICE_REQUEST;
    Publish();
    return STATUS_SUCCESS;
}

void FxWmiInstance::Deregister()
{
    if (!registered_.exchange(false, std::memory_order_acq_rel)) return;
    Publish();
}

void FxWmiInstance::Publish()
{
    if (CurrentIrql() > PASSIVE_LEVEL) {
        // The framework registers asynchronously at raised IRQL; the worker
        // applies whatever state the instance wants when it runs, so the
        // order in which such updates run does not matter.
        AddRef();
        QueueSystemWork([this] {
            Publish();
            Release();
        });
        return;
    }
    Apply(registered_.load(std::memory_order_acquire) && !deleting());
}

void FxWmiInstance::Apply(bool want)
{
    WmiService &service = Service();
    std::lock_guard g(service.mutex);
    auto block = std::find_if(service.blocks.begin(), service.blocks.end(),
                              [this](const Block &b) { return b.provider == provider_; });
    bool listed = block != service.blocks.end() &&
                  std::find(block->instances.begin(), block->instances.end(), this) != block->instances.end();
    if (want && !listed) {
        if (block == service.blocks.end()) {
            service.blocks.push_back(Block{provider_, {}});
            block = service.blocks.end() - 1;
        }
        block->instances.push_back(this);
    } else if (!want && listed) {
        auto &list = block->instances;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        if (list.empty()) service.blocks.erase(block);
    }
}

// Unlisted at once, whatever the IRQL: a deleted instance must not be
// queried once its deletion has begun.
void FxWmiInstance::Dispose()
{
    registered_.store(false, std::memory_order_release);
    Apply(false);
}

std::vector<WmiBlockInfo> WmiListBlocks()
{
    std::vector<WmiBlockInfo> out;
    WmiService &service = Service();
    std::lock_guard g(service.mutex);
    for (const Block &b : service.blocks)
        out.push_back(WmiBlockInfo{b.provider->config().Guid, b.provider->owner()->handleAs<WDFDEVICE>(),
                                   static_cast<ULONG>(b.instances.size())});
    return out;
}

NTSTATUS WmiQueryInstance(const GUID &guid, ULONG index, void *buffer, ULONG bufferSize, ULONG *bufferUsed)
{
    verifier::RequirePassive("WmiQueryInstance");
    *bufferUsed = 0;
    FxWmiInstance *instance = nullptr;
    {
        WmiService &service = Service();
        std::lock_guard g(service.mutex);
        bool known = false;
        ULONG remaining = index;
        for (const Block &b : service.blocks) {
            if (!SameGuid(b.provider->config().Guid, guid)) continue;
            known = true;
            if (remaining < b.instances.size()) {
                instance = b.instances[remaining];
                break;
            }
            remaining -= static_cast<ULONG>(b.instances.size());
        }
        if (!known) return STATUS_WMI_GUID_NOT_FOUND;
        if (instance == nullptr) return STATUS_WMI_INSTANCE_NOT_FOUND;
        instance->AddRef();
    }

    NTSTATUS status;
    const WDF_WMI_INSTANCE_CONFIG &config = instance->config();
    ULONG minimum = instance->provider()->config().MinInstanceBufferSize;
    if ((instance->provider()->config().Flags & WdfWmiProviderEventOnly) == 0 && bufferSize < minimum) {
        *bufferUsed = minimum;
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (config.UseContextForQuery) {
        auto size = static_cast<ULONG>(instance->contextSize());
        *bufferUsed = size;
        if (bufferSize < size) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(buffer, instance->context(), size);
            status = STATUS_SUCCESS;
        }
    } else if (config.EvtWmiInstanceQueryInstance == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        ULONG used = 0;
        {
            FxCallbackScope scope(instance, "EvtWmiInstanceQueryInstance");
            status = config.EvtWmiInstanceQueryInstance(instance->handleAs<WDFWMIINSTANCE>(), bufferSize, buffer,
                                                        &used);
        }
        if (NT_SUCCESS(status) && used > bufferSize)
            ViolationF(instance, "EvtWmiInstanceQueryInstance used %lu bytes of a %lu-byte buffer",
                       static_cast<unsigned long>(used), static_cast<unsigned long>(bufferSize));
        *bufferUsed = used;
    }
    instance->Release();
    return status;
}

void WmiDeregisterDevice(FxDevice *device)
{
    FxObject *owner = device;
    WmiService &service = Service();
    std::lock_guard g(service.mutex);
    auto &blocks = service.blocks;
    for (auto it = blocks.begin(); it != blocks.end();) {
        if (it->provider->owner() != owner) {
            ++it;
            continue;
        }
        for (FxWmiInstance *instance : it->instances) instance->Forget();
        it = blocks.erase(it);
    }
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

NTSTATUS WdfWmiProviderCreate(WDFDEVICE Device, PWDF_WMI_PROVIDER_CONFIG WmiProviderConfig,
                              PWDF_OBJECT_ATTRIBUTES ProviderAttributes, WDFWMIPROVIDER *WmiProvider)
{
    verifier::RequirePassive(__func__);
    FxObject *device = CheckHandle(Device, FxType::Device, __func__);
    if (WmiProvider == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "WmiProvider is NULL");
    if (WmiProviderConfig == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "WmiProviderConfig is NULL");
    *WmiProvider = nullptr;
    if (VORN_INJECT_FAULT("WdfWmiProviderCreate")) return STATUS_INSUFFICIENT_RESOURCES;
    FxWmiProvider *provider = nullptr;
    bool created = false;
    NTSTATUS status =
        CreateProvider(__func__, "WmiProviderConfig", device, *WmiProviderConfig, ProviderAttributes, &provider, &created);
    if (provider != nullptr) *WmiProvider = provider->handleAs<WDFWMIPROVIDER>();
    return status;
}

NTSTATUS WdfWmiInstanceCreate(WDFDEVICE Device, PWDF_WMI_INSTANCE_CONFIG InstanceConfig,
                              PWDF_OBJECT_ATTRIBUTES InstanceAttributes, WDFWMIINSTANCE *Instance)
{
    verifier::RequirePassive(__func__);
    if (Instance != nullptr) *Instance = nullptr;
    if (InstanceConfig == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "InstanceConfig is NULL");
    if (InstanceConfig->Size != sizeof(WDF_WMI_INSTANCE_CONFIG))
        return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "InstanceConfig->Size %u is not %zu",
                      InstanceConfig->Size, sizeof(WDF_WMI_INSTANCE_CONFIG));
    bool hasProvider = InstanceConfig->Provider != nullptr;
    if (hasProvider == (InstanceConfig->ProviderConfig != nullptr))
        return Reject(__func__, STATUS_INVALID_PARAMETER, "InstanceConfig sets %s of Provider and ProviderConfig",
                      hasProvider ? "both" : "neither");
    if (InstanceAttributes != nullptr && InstanceAttributes->ParentObject != nullptr)
        return Reject(__func__, STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED, "InstanceAttributes->ParentObject is set");
    size_t contextSize = ContextSizeOf(InstanceAttributes);
    if (InstanceConfig->UseContextForQuery) {
        if (contextSize > std::numeric_limits<ULONG>::max())
            return Reject(__func__, STATUS_INTEGER_OVERFLOW,
                          "InstanceConfig->UseContextForQuery with a %zu-byte context, above a ULONG", contextSize);
        if (contextSize == 0)
            return Reject(__func__, STATUS_INVALID_PARAMETER,
                          "InstanceConfig->UseContextForQuery without a context in InstanceAttributes");
        if (InstanceConfig->EvtWmiInstanceQueryInstance != nullptr)
            return Reject(__func__, STATUS_INVALID_PARAMETER,
                          "InstanceConfig->UseContextForQuery with an EvtWmiInstanceQueryInstance callback");
    }

    FxWmiProvider *provider;
    bool providerCreated = false;
    if (hasProvider) {
        provider = Check<FxWmiProvider>(InstanceConfig->Provider, FxType::WmiProvider, __func__);
        if (VORN_INJECT_FAULT("WdfWmiInstanceCreate")) return STATUS_INSUFFICIENT_RESOURCES;
    } else {
        FxObject *device = CheckHandle(Device, FxType::Device, __func__);
        if (VORN_INJECT_FAULT("WdfWmiInstanceCreate")) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = CreateProvider(__func__, "InstanceConfig->ProviderConfig", device,
                                         *InstanceConfig->ProviderConfig, nullptr, &provider, &providerCreated);
        if (!NT_SUCCESS(status)) return status;
    }

    auto *instance = new FxWmiInstance(provider, *InstanceConfig, contextSize);
    NTSTATUS status = instance->Initialize(InstanceAttributes, provider, __func__);
    if (NT_SUCCESS(status) && InstanceConfig->Register) status = instance->Register(); // a new instance: cannot fail
    if (!NT_SUCCESS(status)) {
        if (providerCreated) provider->Delete();
        return status;
    }
    if (Instance != nullptr) *Instance = instance->handleAs<WDFWMIINSTANCE>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfWmiInstanceRegister(WDFWMIINSTANCE WmiInstance)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    NTSTATUS status = Check<FxWmiInstance>(WmiInstance, FxType::WmiInstance, __func__)->Register();
    if (!NT_SUCCESS(status)) return Reject(__func__, status, "WmiInstance is already registered");
    return status;
}

VOID WdfWmiInstanceDeregister(WDFWMIINSTANCE WmiInstance)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    Check<FxWmiInstance>(WmiInstance, FxType::WmiInstance, __func__)->Deregister();
}

WDFDEVICE WdfWmiInstanceGetDevice(WDFWMIINSTANCE WmiInstance)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxWmiInstance *instance = Check<FxWmiInstance>(WmiInstance, FxType::WmiInstance, __func__);
    return instance->provider()->owner()->handleAs<WDFDEVICE>();
}

WDFWMIPROVIDER WdfWmiInstanceGetProvider(WDFWMIINSTANCE WmiInstance)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Check<FxWmiInstance>(WmiInstance, FxType::WmiInstance, __func__)
        ->provider()
        ->handleAs<WDFWMIPROVIDER>();
}

WDFDEVICE WdfWmiProviderGetDevice(WDFWMIPROVIDER WmiProvider)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    return Check<FxWmiProvider>(WmiProvider, FxType::WmiProvider, __func__)
        ->owner()
        ->handleAs<WDFDEVICE>();
}
