/*
 * Implements the WdfRegistry calls on top of the platform's registry store, where a key handle is
 * an FxKey that holds a kernel path and the access it was opened with. Each call first checks that
 * it runs at passive level and validates the handle. The key calls build a full path from
 * ParentKey and KeyName and hand it to OpenFrameworkKey. The value calls read or write through the
 * store under the key's path. When the store reports STATUS_OBJECT_NAME_NOT_FOUND, Missing decides
 * whether the value is absent or the key itself was deleted.
 */
#include "wdf/fx_registry.hpp"

#include <cstring>
#include <limits>

#include "wdf/fx_driver.hpp"
#include "wdf/fx_reject.hpp"
#include "wdf/fx_string.hpp"
#include "wdm/platform.hpp"
#include "wdm/registry.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::wdf {

// Removes the generic bits and MAXIMUM_ALLOWED and puts key-specific rights in their place, while
// specific bits pass through unchanged; for example, GENERIC_READ | GENERIC_WRITE becomes KEY_READ
// | KEY_WRITE, and GENERIC_EXECUTE also yields KEY_READ.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired)
{
    ACCESS_MASK access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & (GENERIC_READ | GENERIC_EXECUTE)) access |= KEY_READ;
    if (desired & GENERIC_WRITE) access |= KEY_WRITE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
    return access;
}

// Clears *key before any check, so the caller sees NULL on every failure. With MustExist it only
// opens an existing key; with CreateIfMissing it asks the store to create the key and reports
// through created whether the key is new.
NTSTATUS OpenFrameworkKey(const std::string &kernelPath, KeyOpen how, ACCESS_MASK access,
                          PWDF_OBJECT_ATTRIBUTES attributes, FxObject *defaultParent, WDFKEY *key, bool *created)
{
    verifier::RequirePassive("OpenFrameworkKey");
    *key = nullptr;
    // The path is validated before the store is touched, so a bad path never reaches CreateKey or
    // KeyExists.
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
    // The stored access is the mapped form, never the raw generic bits the driver passed.
    auto *fxKey = new FxKey(kernelPath, MapKeyAccess(access));
    status = fxKey->Initialize(attributes, defaultParent);
    // The handle is published only after Initialize has accepted the attributes and parent; *key
    // and *created stay untouched otherwise.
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
    // A NULL ParentKey means KeyName is the whole path. parentOut is set before KeyName is
    // checked, so the caller gets the parent even when the name is rejected.
    FxKey *parent = parentKey ? Check<FxKey>(parentKey, FxType::Key, api) : nullptr;
    if (parentOut != nullptr) *parentOut = parent;
    if (keyName == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "KeyName is NULL");
    std::string name = Utf8(keyName);
    // Under a parent, an empty KeyName names the parent itself; otherwise the two are joined with
    // a backslash, so a parent at "P" and the name "Y" give "P\\Y".
    if (parent == nullptr) {
        *path = std::move(name);
    } else {
        *path = name.empty() ? parent->path() : parent->path() + "\\" + name;
    }
    // The joined result is validated again, because a name that is valid on its own can still make
    // an invalid path.
    NTSTATUS status = ValidateKeyPath(*path);
    if (!NT_SUCCESS(status)) return Reject(api, status, "KeyName makes \"%s\", not a key path", path->c_str());
    return status;
}

// Why a value operation on an open key found nothing: the value is absent,
// or the key itself went away under the handle.
NTSTATUS Missing(const FxKey *key)
{
    // Checks the key again so a deleted key gives STATUS_KEY_DELETED instead of a plain not-found.
    return Store().KeyExists(key->path()) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_KEY_DELETED;
}

FxKey *CheckedKey(WDFKEY key, const char *api)
{
    verifier::RequirePassive(api);
    return Check<FxKey>(key, FxType::Key, api);
}

NTSTATUS ReadValue(const char *api, FxKey *key, PCUNICODE_STRING valueName, RegValue *value)
{
    if (valueName == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "ValueName is NULL");
    // The value name is converted to UTF-8 because the store is keyed by narrow strings.
    NTSTATUS status = Store().QueryValue(key->path(), Utf8(valueName), value);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return Missing(key);
    return status;
}

NTSTATUS CheckWritable(const char *api, const FxKey *key, PCUNICODE_STRING valueName)
{
    // Only rejects a NULL ValueName; the write itself happens later, after fault injection.
    if (valueName == nullptr) return Reject(api, STATUS_INVALID_PARAMETER, "ValueName is NULL");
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
    // Rounds the size down to an even number and returns the offset of the first aligned NUL
    // character; for bytes 'A',0,0,0,'B',0 it stops at i=2 and returns 2, and with no NUL it
    // returns the rounded size.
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
    verifier::RequirePassive(__func__);
    if (Key == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Key is NULL");
    *Key = nullptr;
    std::string path;
    NTSTATUS status = TargetPath(ParentKey, KeyName, __func__, &path);
    if (!NT_SUCCESS(status)) return status;
    // Fault injection comes after validation, so parameter errors are still reported even when a
    // fault is injected.
    if (VORN_INJECT_FAULT("WdfRegistryOpenKey")) return STATUS_INSUFFICIENT_RESOURCES;
    // The current driver becomes the parent when KeyAttributes give none.
    return OpenFrameworkKey(path, KeyOpen::MustExist, DesiredAccess, KeyAttributes, FxDriver::Current(), Key);
}

NTSTATUS WdfRegistryCreateKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                              ULONG CreateOptions, PULONG CreateDisposition, PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                              WDFKEY *Key)
{
    verifier::RequirePassive(__func__);
    if (Key == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Key is NULL");
    *Key = nullptr;
    // Only the two documented option values are accepted; anything else is rejected.
    if (CreateOptions != REG_OPTION_NON_VOLATILE && CreateOptions != REG_OPTION_VOLATILE)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "CreateOptions 0x%X is neither non-volatile nor volatile",
                      CreateOptions);
    std::string path;
    FxKey *parent = nullptr;
    NTSTATUS status = TargetPath(ParentKey, KeyName, __func__, &path, &parent);
    if (!NT_SUCCESS(status)) return status;
    // Like the kernel's key creation, only the last component may be new.
    size_t slash = path.rfind('\\');
    if (slash != std::string::npos && slash > 0 && !Store().KeyExists(std::string_view(path).substr(0, slash)))
        return Reject(__func__, STATUS_OBJECT_NAME_NOT_FOUND, "KeyName \"%s\" is below a key that does not exist",
                      path.c_str());
    if (VORN_INJECT_FAULT("WdfRegistryCreateKey")) return STATUS_INSUFFICIENT_RESOURCES;
    bool created = false;
    status = OpenFrameworkKey(path, KeyOpen::CreateIfMissing, DesiredAccess, KeyAttributes, FxDriver::Current(), Key,
                              &created);
    // The disposition is written only on success and says whether OpenFrameworkKey created the
    // key.
    if (NT_SUCCESS(status) && CreateDisposition != nullptr)
        *CreateDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return status;
}

VOID WdfRegistryClose(WDFKEY Key)
{
    // Closing a key deletes its FxKey object, which ends the handle.
    CheckedKey(Key, __func__)->Delete();
}

NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value)
{
    FxKey *key = CheckedKey(Key, __func__);
    if (Value == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Value is NULL");
    RegValue v;
    NTSTATUS status = ReadValue(__func__, key, ValueName, &v);
    if (!NT_SUCCESS(status)) return status;
    // Accepts only a REG_DWORD of exactly four bytes; memcpy copies it without relying on the
    // vector's alignment.
    if (v.type != REG_DWORD || v.data.size() != sizeof(ULONG))
        return Reject(__func__, STATUS_OBJECT_TYPE_MISMATCH,
                      "ValueName names a value of type %u and %zu bytes, not a REG_DWORD",
                      v.type, v.data.size());
    std::memcpy(Value, v.data.data(), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PUSHORT ValueByteLength,
                                       PUNICODE_STRING Value)
{
    FxKey *key = CheckedKey(Key, __func__);
    // One of the two outputs is enough, so a caller can ask for the length only.
    if (Value == nullptr && ValueByteLength == nullptr)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Value and ValueByteLength are both NULL");
    RegValue v;
    NTSTATUS status = ReadValue(__func__, key, ValueName, &v);
    if (!NT_SUCCESS(status)) return status;
    if (v.type != REG_SZ)
        return Reject(__func__, STATUS_OBJECT_TYPE_MISMATCH, "ValueName names a value of type %u, not a REG_SZ", v.type);
    // A larger value could not be expressed in the USHORT length fields.
    if (v.data.size() > 0xFFFF)
        return Reject(__func__, STATUS_INTEGER_OVERFLOW, "ValueName names a %zu-byte string, above a UNICODE_STRING",
                      v.data.size());
    // The needed size counts the whole stored data, terminator included; Length below excludes it,
    // so "AB" stored as 6 bytes gives needed 6 and Length 4.
    auto needed = static_cast<USHORT>(v.data.size());
    if (ValueByteLength != nullptr) *ValueByteLength = needed;
    if (Value == nullptr) return STATUS_SUCCESS;
    if (Value->Buffer == nullptr && Value->MaximumLength != 0)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Value->Buffer is NULL with a MaximumLength of %u",
                      Value->MaximumLength);
    // ValueByteLength is already set at this point, so a caller whose buffer is too small still
    // learns the size it needs.
    if (Value->MaximumLength < needed) return STATUS_BUFFER_OVERFLOW;
    if (needed != 0) std::memcpy(Value->Buffer, v.data.data(), needed);
    Value->Length = static_cast<USHORT>(StringBytes(v.data));
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryString(WDFKEY Key, PCUNICODE_STRING ValueName, WDFSTRING String)
{
    FxKey *key = CheckedKey(Key, __func__);
    FxString *string = Check<FxString>(String, FxType::String, __func__);
    RegValue v;
    NTSTATUS status = ReadValue(__func__, key, ValueName, &v);
    if (!NT_SUCCESS(status)) return status;
    if (v.type != REG_SZ)
        return Reject(__func__, STATUS_OBJECT_TYPE_MISMATCH, "ValueName names a value of type %u, not a REG_SZ", v.type);
    // An empty REG_SZ has no text to assign, so the string object is left unchanged.
    if (v.data.empty()) return STATUS_RESOURCE_DATA_NOT_FOUND;
    size_t bytes = StringBytes(v.data);
    // Compares the character count without the terminator against the WDFSTRING limit.
    if (bytes / sizeof(WCHAR) > FxString::kMaxChars)
        return Reject(__func__, STATUS_INTEGER_OVERFLOW, "ValueName names a %zu-byte string, above a WDFSTRING", bytes);
    std::u16string text(bytes / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), v.data.data(), bytes);
    string->Assign(text);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                               PULONG ValueLengthQueried, PULONG ValueType)
{
    FxKey *key = CheckedKey(Key, __func__);
    RegValue v;
    NTSTATUS status = ReadValue(__func__, key, ValueName, &v);
    if (!NT_SUCCESS(status)) return status;
    // The byte count must fit the ULONG output; the check comes before anything is written.
    if (v.data.size() > std::numeric_limits<ULONG>::max())
        return Reject(__func__, STATUS_INTEGER_OVERFLOW, "ValueName names a %zu-byte value, above a ULONG", v.data.size());
    // Length and type are reported before the buffer is checked, so passing a NULL Value works as
    // a size probe.
    if (ValueLengthQueried != nullptr) *ValueLengthQueried = static_cast<ULONG>(v.data.size());
    if (ValueType != nullptr) *ValueType = v.type;
    if (Value == nullptr) return STATUS_SUCCESS;
    // When the buffer is too short, nothing is copied, and ValueLengthQueried still holds the
    // needed size.
    if (ValueLength < v.data.size()) return STATUS_BUFFER_OVERFLOW;
    if (!v.data.empty()) std::memcpy(Value, v.data.data(), v.data.size());
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value)
{
    FxKey *key = CheckedKey(Key, __func__);
    NTSTATUS status = CheckWritable(__func__, key, ValueName);
    if (!NT_SUCCESS(status)) return status;
    if (VORN_INJECT_FAULT("WdfRegistryAssignULong")) return STATUS_INSUFFICIENT_RESOURCES;
    return WriteValue(key, ValueName, REG_DWORD, &Value, sizeof Value);
}

NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PCUNICODE_STRING Value)
{
    FxKey *key = CheckedKey(Key, __func__);
    if (Value == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "Value is NULL");
    // Length must fit within MaximumLength before the text is viewed.
    if (Value->Length > Value->MaximumLength)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Value->Length %u is above its MaximumLength %u",
                      Value->Length, Value->MaximumLength);
    NTSTATUS status = CheckWritable(__func__, key, ValueName);
    if (!NT_SUCCESS(status)) return status;
    if (VORN_INJECT_FAULT("WdfRegistryAssignUnicodeString")) return STATUS_INSUFFICIENT_RESOURCES;
    // A terminating NUL is appended, so Length 4 ("AB") stores 6 bytes; reading it back gives
    // ValueByteLength 6 and Length 4.
    std::u16string text(View(Value));
    text.push_back(u'\0');
    return WriteValue(key, ValueName, REG_SZ, text.data(), text.size() * sizeof(char16_t));
}

NTSTATUS WdfRegistryAssignValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueType, ULONG ValueLength,
                                PVOID Value)
{
    FxKey *key = CheckedKey(Key, __func__);
    // A NULL Value is allowed only with length zero, which stores an empty value.
    if (Value == nullptr && ValueLength != 0)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "Value is NULL with a ValueLength of %u", ValueLength);
    NTSTATUS status = CheckWritable(__func__, key, ValueName);
    if (!NT_SUCCESS(status)) return status;
    if (VORN_INJECT_FAULT("WdfRegistryAssignValue")) return STATUS_INSUFFICIENT_RESOURCES;
    // ValueType is stored exactly as the caller gives it.
    return WriteValue(key, ValueName, ValueType, Value, ValueLength);
}

NTSTATUS WdfRegistryRemoveValue(WDFKEY Key, PCUNICODE_STRING ValueName)
{
    FxKey *key = CheckedKey(Key, __func__);
    NTSTATUS status = CheckWritable(__func__, key, ValueName);
    if (!NT_SUCCESS(status)) return status;
    if (VORN_INJECT_FAULT("WdfRegistryRemoveValue")) return STATUS_INSUFFICIENT_RESOURCES;
    // Deleting an absent value, or a value under a deleted key, is reported in the same way as a
    // failed read.
    status = Store().DeleteValue(key->path(), Utf8(ValueName));
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return Missing(key);
    return status;
}
