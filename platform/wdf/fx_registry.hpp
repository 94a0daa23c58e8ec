// Registry keys as framework objects (WDFKEY): a key remembers its kernel
// path and the access it was opened with; value routines read and write the
// platform registry through it.
//
// Contract (all routines at PASSIVE_LEVEL; a call at raised IRQL is a
// verifier stop rather than the STATUS_INVALID_DEVICE_REQUEST the framework
// documents, since the platform's verifier is always on).
//   - Open and create: with a parent key the name is relative to it, without
//     one it is a full kernel path ("\Registry\Machine\..."). A missing key
//     is STATUS_OBJECT_NAME_NOT_FOUND, a malformed name
//     STATUS_OBJECT_NAME_INVALID. Create makes only the last component: a
//     missing intermediate key is STATUS_OBJECT_NAME_NOT_FOUND. The default
//     parent of a new WDFKEY is the driver; WdfRegistryClose deletes it.
//   - Access: GENERIC_* and MAXIMUM_ALLOWED map onto the KEY_* rights, and
//     the key remembers them. A WDFKEY is a kernel handle used from kernel
//     mode, and the kernel compares the granted access with the requested
//     one only for user-mode callers: queries, assignments, removal and
//     subkey creation work whatever rights the key was opened with (a
//     driver that opens its keys with STANDARD_RIGHTS_ALL reads and writes
//     values through them).
//   - Queries: a missing value is STATUS_OBJECT_NAME_NOT_FOUND (a key that
//     was deleted under an open WDFKEY gives STATUS_KEY_DELETED), a value of
//     another type than the routine reads STATUS_OBJECT_TYPE_MISMATCH
//     (ULONG: REG_DWORD of four bytes; strings: REG_SZ). A buffer too small
//     for the data is STATUS_BUFFER_OVERFLOW with the needed length reported
//     and nothing copied: ValueByteLength for strings (bytes of the stored
//     data, terminating NUL included), ValueLengthQueried for raw values.
//     A NULL Value asks for the length (and type) only and succeeds. A
//     REG_SZ copied into a UNICODE_STRING gets a Length without its
//     terminating NUL. WdfRegistryQueryString on a value with no data is
//     STATUS_RESOURCE_DATA_NOT_FOUND.
//   - Assignments write REG_DWORD, REG_SZ (NUL-terminated) or raw data.
//   - Fault points (failing with STATUS_INSUFFICIENT_RESOURCES before
//     anything changes): WdfRegistryCreateKey, WdfRegistryAssignULong,
//     WdfRegistryAssignUnicodeString, WdfRegistryAssignValue and
//     WdfRegistryRemoveValue, after the argument and access checks.
//   - Failures of the store itself (disk full, damaged file) come back as
//     the registry reports them.
#pragma once

#include <wdf.h>

#include <string>

#include "wdf/fx_object.hpp"

namespace vorn::wdf {

enum class KeyOpen { MustExist, CreateIfMissing };

class FxKey final : public FxObject {
public:
    explicit FxKey(std::string path, ACCESS_MASK access = KEY_ALL_ACCESS)
        : FxObject(FxType::Key), path_(std::move(path)), access_(access)
    {
    }
    const std::string &path() const { return path_; }
    // The KEY_* rights the key was opened with (generic rights mapped).
    ACCESS_MASK access() const { return access_; }

private:
    std::string path_;
    ACCESS_MASK access_;
};

// The KEY_* rights that `desired` asks for.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired);

// Opens (or creates, with its missing parents) the key at a kernel path as a
// WDFKEY whose parent is the attributes' parent or `defaultParent`. A
// missing key with MustExist: STATUS_OBJECT_NAME_NOT_FOUND. `created`, when
// given, tells whether the key is new.
NTSTATUS OpenFrameworkKey(const std::string &kernelPath, KeyOpen how, ACCESS_MASK access,
                          PWDF_OBJECT_ATTRIBUTES attributes, FxObject *defaultParent, WDFKEY *key,
                          bool *created = nullptr);

} // namespace vorn::wdf
