#include "wdf/fx_string.hpp"

#include "wdf/fx_driver.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::wdf {

void FxString::Assign(std::u16string_view text)
{
    if (text.size() > kMaxChars)
        ViolationF(this, "a WDFSTRING cannot hold %zu characters (at most %zu)", text.size(), kMaxChars);
    value_.assign(text);
    unicode_.Buffer = reinterpret_cast<PWCH>(value_.data());
    unicode_.Length = static_cast<USHORT>(value_.size() * sizeof(WCHAR));
    unicode_.MaximumLength = unicode_.Length;
}

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes, WDFSTRING *String)
{
    verifier::RequirePassive(__func__);
    if (String == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "String is NULL");
    *String = nullptr;
    if (UnicodeString != nullptr && UnicodeString->Length > UnicodeString->MaximumLength)
        return Reject(__func__, STATUS_INVALID_PARAMETER, "UnicodeString->Length %u is above its MaximumLength %u",
                      UnicodeString->Length, UnicodeString->MaximumLength);
    if (VORN_INJECT_FAULT("WdfStringCreate")) return STATUS_INSUFFICIENT_RESOURCES;
    auto *string = new FxString;
    string->Assign(View(UnicodeString));
    NTSTATUS status = string->Initialize(StringAttributes, FxDriver::Current(), __func__);
    if (!NT_SUCCESS(status)) return status;
    *String = string->handleAs<WDFSTRING>();
    return STATUS_SUCCESS;
}

VOID WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, __func__);
    FxString *string = Check<FxString>(String, FxType::String, __func__);
    if (UnicodeString == nullptr) Violation("WdfStringGetUnicodeString with a NULL UnicodeString", string);
    *UnicodeString = string->unicode();
}
