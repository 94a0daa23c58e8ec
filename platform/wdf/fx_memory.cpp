#include "wdf/fx_memory.hpp"

#include <cstring>

#include "wdf/fx_driver.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::wdf {

namespace {

constexpr ULONG kFallbackTag = 'rDxF'; // "FxDr" as a debugger shows it

bool PagedPoolType(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }

} // namespace

FxMemory::~FxMemory()
{
    if (owned_ && buffer_ != nullptr) ExFreePoolWithTag(buffer_, tag_);
}

ULONG DefaultPoolTag(FxDriver *driver)
{
    if (driver == nullptr) return kFallbackTag;
    if (driver->config().DriverPoolTag != 0) return driver->config().DriverPoolTag;
    std::u16string_view path = driver->registryPath();
    size_t slash = path.rfind(u'\\');
    std::u16string_view service = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    if (service.size() >= 3 && EqualsIgnoreCase(service.substr(0, 3), u"WDF")) service.remove_prefix(3);
    if (service.size() < 4) return kFallbackTag;
    ULONG tag = 0;
    for (int i = 3; i >= 0; --i) tag = tag << 8 | static_cast<UCHAR>(service[static_cast<size_t>(i)] & 0x7F);
    return tag;
}

NTSTATUS DescribeMemory(FxObject *parent, void *buffer, size_t size, FxMemory **memory)
{
    *memory = nullptr;
    auto *m = new FxMemory(buffer, size, false, 0);
    m->MarkFrameworkOwned();
    NTSTATUS status = m->Initialize(nullptr, parent);
    if (!NT_SUCCESS(status)) return status;
    *memory = m;
    return STATUS_SUCCESS;
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, size_t BufferSize,
                         WDFMEMORY *Memory, PVOID *Buffer)
{
    RequireIrqlAtMost(PagedPoolType(PoolType) ? APC_LEVEL : DISPATCH_LEVEL, __func__);
    if (Memory == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Memory is NULL");
    *Memory = nullptr;
    if (Buffer != nullptr) *Buffer = nullptr;
    if (BufferSize == 0) return Reject(__func__, STATUS_INVALID_PARAMETER, "BufferSize is 0");
    if (VORN_INJECT_FAULT("WdfMemoryCreate")) return STATUS_INSUFFICIENT_RESOURCES;

    FxDriver *driver = FxDriver::Current();
    ULONG tag = PoolTag != 0 ? PoolTag : DefaultPoolTag(driver);
    void *buffer = ExAllocatePoolWithTag(PoolType, BufferSize, tag);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto *memory = new FxMemory(buffer, BufferSize, true, tag);
    NTSTATUS status = memory->Initialize(Attributes, driver, __func__);
    if (!NT_SUCCESS(status)) return status; // the object freed the buffer with itself
    *Memory = memory->handleAs<WDFMEMORY>();
    if (Buffer != nullptr) *Buffer = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                     WDFMEMORY *Memory)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    if (Memory == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Memory is NULL");
    *Memory = nullptr;
    if (Buffer == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Buffer is NULL");
    if (BufferSize == 0) return Reject(__func__, STATUS_INVALID_PARAMETER, "BufferSize is 0");
    if (VORN_INJECT_FAULT("WdfMemoryCreatePreallocated")) return STATUS_INSUFFICIENT_RESOURCES;
    auto *memory = new FxMemory(Buffer, BufferSize, false, 0);
    NTSTATUS status = memory->Initialize(Attributes, FxDriver::Current(), __func__);
    if (!NT_SUCCESS(status)) return status;
    *Memory = memory->handleAs<WDFMEMORY>();
    return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t *BufferSize)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxMemory *memory = Check<FxMemory>(Memory, FxType::Memory, __func__);
    if (BufferSize != nullptr) *BufferSize = memory->size();
    return memory->buffer();
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer, size_t NumBytesToCopyTo)
{
    FxMemory *memory = Check<FxMemory>(SourceMemory, FxType::Memory, __func__);
    if (Buffer == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Buffer is NULL");
    if (SourceOffset > memory->size() || NumBytesToCopyTo > memory->size() - SourceOffset)
        return Reject(__func__, STATUS_BUFFER_TOO_SMALL,
                      "SourceOffset %zu + NumBytesToCopyTo %zu is past the end of a %zu-byte SourceMemory",
                      SourceOffset, NumBytesToCopyTo, memory->size());
    if (NumBytesToCopyTo != 0)
        std::memmove(Buffer, static_cast<const char *>(memory->buffer()) + SourceOffset, NumBytesToCopyTo);
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                 size_t NumBytesToCopyFrom)
{
    FxMemory *memory = Check<FxMemory>(DestinationMemory, FxType::Memory, __func__);
    if (Buffer == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Buffer is NULL");
    if (DestinationOffset > memory->size())
        return Reject(__func__, STATUS_INVALID_BUFFER_SIZE,
                      "DestinationOffset %zu is past the end of a %zu-byte DestinationMemory",
                      DestinationOffset, memory->size());
    if (NumBytesToCopyFrom > memory->size() - DestinationOffset)
        return Reject(__func__, STATUS_BUFFER_TOO_SMALL,
                      "DestinationOffset %zu + NumBytesToCopyFrom %zu is past the end of a %zu-byte DestinationMemory",
                      DestinationOffset, NumBytesToCopyFrom, memory->size());
    if (NumBytesToCopyFrom != 0)
        std::memmove(static_cast<char *>(memory->buffer()) + DestinationOffset, Buffer, NumBytesToCopyFrom);
    return STATUS_SUCCESS;
}
