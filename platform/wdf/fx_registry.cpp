#include "wdf/fx_registry.hpp"

#include <cstring>
#include <limits>

#include "wdf/fx_driver.hpp"
#include "wdf/fx_string.hpp"
#include "wdm/platform.hpp"
#include "wdm/registry.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::wdf {

ACCESS_MASK MapKeyAccess(ACCESS_MASK desired)
{
    ACCESS_MASK access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & (GENERIC_READ | GENERIC_EXECUTE)) access |= KEY_READ;
    if (desired & GENERIC_WRITE) access |= KEY_WRITE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
    return access;
}

NTSTATUS OpenFrameworkKey(const std::string &kernelPath, KeyOpen how, ACCESS_MASK access,
                          PWDF_OBJECT_ATTRIBUTES attributes, FxObject *defaultParent, WDFKEY *key, bool *created)
{
    verifier::RequirePassive("OpenFrameworkKey");
    *key = nullptr;
    NTSTATUS status = ValidateKeyPath(kernelPath);
    if (!NT_SUCCESS(status)) return status;
    Registry &registry = Platform::Current().registry();
    bool isNew = false;
    if (how == KeyOpen::CreateIfMissing) {
        status = registry.CreateKey(kernelPath, &isNew);
        if (!NT_SUCCESS(status)) return status;
    } else if (!registry.KeyExists(kernelPath)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto *fxKey = new FxKey(kernelPath, MapKeyAccess(access));
    status = fxKey->Initialize(attributes, defaultParent);
    if (!NT_SUCCESS(status)) return status;
    if (created != nullptr) *created = isNew;
    *key = fxKey->handleAs<WDFKEY>();
    return STATUS_SUCCESS;
}

namespace {

Registry &Store() { return Platform::Current().registry(); }

// The full path of KeyName under ParentKey (or KeyName itself without one).
NTSTATUS TargetPath(WDFKEY parentKey, PCUNICODE_STRING keyName, const char *api, std::string *path,
                    FxKey **parentOut = nullptr)
{
    FxKey *parent = parentKey ? Check<FxKey>(parentKey, FxType::Key, api) : nullptr;
    if (parentOut != nullptr) *parentOut = parent;
    if (keyName == nullptr) return STATUS_INVALID_PARAMETER;
    std::string name = Utf8(keyName);
    if (parent == nullptr) {
        *path = std::move(name);
    } else {
        *path = name.empty() ? parent->path() : parent->path() + "\\" + name;
    }
    return ValidateKeyPath(*path);
}

// Why a value operation on an open key found nothing: the value is absent,
// or the key itself went away under the handle.
NTSTATUS Missing(const FxKey *key)
{
    return Store().KeyExists(key->path()) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_KEY_DELETED;
}

FxKey *CheckedKey(WDFKEY key, const char *api)
{
    verifier::RequirePassive(api);
    return Check<FxKey>(key, FxType::Key, api);
}

NTSTATUS ReadValue(FxKey *key, PCUNICODE_STRING valueName, RegValue *value)
{
    if (valueName == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = Store().QueryValue(key->path(), Utf8(valueName), value);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return Missing(key);
    return status;
}

NTSTATUS CheckWritable(const FxKey *key, PCUNICODE_STRING valueName)
{
    if (valueName == nullptr) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS WriteValue(FxKey *key, PCUNICODE_STRING valueName, ULONG type, const void *data, size_t length)
{
    NTSTATUS status = Store().SetValue(key->path(), Utf8(valueName), type, data, length);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return Missing(key);
    return status;
}

// Bytes of a REG_SZ without its terminating NUL (and anything after it).
size_t StringBytes(const std::vector<uint8_t> &data)
{
    size_t n = data.size() & ~size_t{1};
    for (size_t i = 0; i + 1 < n; i += 2)
        if (data[i] == 0 && data[i + 1] == 0) return i;
    return n;
}

} // namespace

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key)
{
    verifier::RequirePassive("WdfRegistryOpenKey");
    if (Key == nullptr) return STATUS_INVALID_PARAMETER;
    *Key = nullptr;
    std::string path;
    NTSTATUS status = TargetPath(ParentKey, KeyName, "WdfRegistryOpenKey", &path);
    if (!NT_SUCCESS(status)) return status;
    if (VORN_INJECT_FAULT("WdfRegistryOpenKey")) return STATUS_INSUFFICIENT_RESOURCES;
    return OpenFrameworkKey(path, KeyOpen::MustExist, DesiredAccess, KeyAttributes, FxDriver::Current(), Key);
}

NTSTATUS WdfRegistryCreateKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                              ULONG CreateOptions, PULONG CreateDisposition, PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                              WDFKEY *Key)
{
    verifier::RequirePassive("WdfRegistryCreateKey");
    if (Key == nullptr) return STATUS_INVALID_PARAMETER;
    *Key = nullptr;
    if (CreateOptions != REG_OPTION_NON_VOLATILE && CreateOptions != REG_OPTION_VOLATILE)
        return STATUS_INVALID_PARAMETER;
    std::string path;
    FxKey *parent = nullptr;
    NTSTATUS status = TargetPath(ParentKey, KeyName, "WdfRegistryCreateKey", &path, &parent);
    if (!NT_SUCCESS(status)) return status;
    // Like the kernel's key creation, only the last component may be new.
    size_t slash = path.rfind('\\');
    if (slash != std::string::npos && slash > 0 && !Store().KeyExists(std::string_view(path).substr(0, slash)))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (VORN_INJECT_FAULT("WdfRegistryCreateKey")) return STATUS_INSUFFICIENT_RESOURCES;
    bool created = false;
    status = OpenFrameworkKey(path, KeyOpen::CreateIfMissing, DesiredAccess, KeyAttributes, FxDriver::Current(), Key,
                              &created);
    if (NT_SUCCESS(status) && CreateDisposition != nullptr)
        *CreateDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return status;
}

VOID WdfRegistryClose(WDFKEY Key)
{
    CheckedKey(Key, "WdfRegistryClose")->Delete();
}

NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value)
{
    FxKey *key = CheckedKey(Key, "WdfRegistryQueryULong");
    if (Value == nullptr) return STATUS_INVALID_PARAMETER;
    RegValue v;
    NTSTATUS status = ReadValue(key, ValueName, &v);
    if (!NT_SUCCESS(status)) return status;
    if (v.type != REG_DWORD || v.data.size() != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    std::memcpy(Value, v.data.data(), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PUSHORT ValueByteLength,
                                       PUNICODE_STRING Value)
{
    FxKey *key = CheckedKey(Key, "WdfRegistryQueryUnicodeString");
    if (Value == nullptr && ValueByteLength == nullptr) return STATUS_INVALID_PARAMETER;
    RegValue v;
    NTSTATUS status = ReadValue(key, ValueName, &v);
    if (!NT_SUCCESS(status)) return status;
    if (v.type != REG_SZ) return STATUS_OBJECT_TYPE_MISMATCH;
    if (v.data.size() > 0xFFFF) return STATUS_INTEGER_OVERFLOW;
    auto needed = static_cast<USHORT>(v.data.size());
    if (ValueByteLength != nullptr) *ValueByteLength = needed;
    if (Value == nullptr) return STATUS_SUCCESS;
    if (Value->Buffer == nullptr && Value->MaximumLength != 0) return STATUS_INVALID_PARAMETER;
    if (Value->MaximumLength < needed) return STATUS_BUFFER_OVERFLOW;
    if (needed != 0) std::memcpy(Value->Buffer, v.data.data(), needed);
    Value->Length = static_cast<USHORT>(StringBytes(v.data));
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryString(WDFKEY Key, PCUNICODE_STRING ValueName, WDFSTRING String)
{
    FxKey *key = CheckedKey(Key, "WdfRegistryQueryString");
    FxString *string = Check<FxString>(String, FxType::String, "WdfRegistryQueryString");
    RegValue v;
    NTSTATUS status = ReadValue(key, ValueName, &v);
    if (!NT_SUCCESS(status)) return status;
    if (v.type != REG_SZ) return STATUS_OBJECT_TYPE_MISMATCH;
    if (v.data.empty()) return STATUS_RESOURCE_DATA_NOT_FOUND;
    size_t bytes = StringBytes(v.data);
    if (bytes / sizeof(WCHAR) > FxString::kMaxChars) return STATUS_INTEGER_OVERFLOW;
    std::u16string text(bytes / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), v.data.data(), bytes);
    string->Assign(text);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                               PULONG ValueLengthQueried, PULONG ValueType)
{
    FxKey *key = CheckedKey(Key, "WdfRegistryQueryValue");
    RegValue v;
    NTSTATUS status = ReadValue(key, ValueName, &v);
    if (!NT_SUCCESS(status)) return status;
    if (v.data.size() > std::numeric_limits<ULONG>::max()) return STATUS_INTEGER_OVERFLOW;
    if (ValueLengthQueried != nullptr) *ValueLengthQueried = static_cast<ULONG>(v.data.size());
    if (ValueType != nullptr) *ValueType = v.type;
    if (Value == nullptr) return STATUS_SUCCESS;
    if (ValueLength < v.data.size()) return STATUS_BUFFER_OVERFLOW;
    if (!v.data.empty()) std::memcpy(Value, v.data.data(), v.data.size());
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value)
{
    FxKey *key = CheckedKey(Key, "WdfRegistryAssignULong");
    NTSTATUS status = CheckWritable(key, ValueName);
    if (!NT_SUCCESS(status)) return status;
    if (VORN_INJECT_FAULT("WdfRegistryAssignULong")) return STATUS_INSUFFICIENT_RESOURCES;
    return WriteValue(key, ValueName, REG_DWORD, &Value, sizeof Value);
}

NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PCUNICODE_STRING Value)
{
    FxKey *key = CheckedKey(Key, "WdfRegistryAssignUnicodeString");
    if (Value == nullptr || Value->Length > Value->MaximumLength) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = CheckWritable(key, ValueName);
    if (!NT_SUCCESS(status)) return status;
    if (VORN_INJECT_FAULT("WdfRegistryAssignUnicodeString")) return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string text(View(Value));
    text.push_back(u'\0');
    return WriteValue(key, ValueName, REG_SZ, text.data(), text.size() * sizeof(char16_t));
}

NTSTATUS WdfRegistryAssignValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueType, ULONG ValueLength,
                                PVOID Value)
{
    FxKey *key = CheckedKey(Key, "WdfRegistryAssignValue");
    if (Value == nullptr && ValueLength != 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = CheckWritable(key, ValueName);
    if (!NT_SUCCESS(status)) return status;
    if (VORN_INJECT_FAULT("WdfRegistryAssignValue")) return STATUS_INSUFFICIENT_RESOURCES;
    return WriteValue(key, ValueName, ValueType, Value, ValueLength);
}

NTSTATUS WdfRegistryRemoveValue(WDFKEY Key, PCUNICODE_STRING ValueName)
{
    FxKey *key = CheckedKey(Key, "WdfRegistryRemoveValue");
    NTSTATUS status = CheckWritable(key, ValueName);
    if (!NT_SUCCESS(status)) return status;
    if (VORN_INJECT_FAULT("WdfRegistryRemoveValue")) return STATUS_INSUFFICIENT_RESOURCES;
    status = Store().DeleteValue(key->path(), Utf8(ValueName));
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return Missing(key);
    return status;
}
