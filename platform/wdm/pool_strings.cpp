#include "wdm/pool_strings.hpp"

#include <cstring>

#include "wdm/wide.hpp"

namespace vorn {

PWCHAR PoolWideString(std::u16string_view text, ULONG tag)
{
    auto *p = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, (text.size() + 1) * sizeof(WCHAR), tag));
    if (p == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(p, text.data(), text.size() * sizeof(WCHAR));
    p[text.size()] = 0;
    return p;
}

PWCHAR PoolWideString(std::string_view utf8, ULONG tag) { return PoolWideString(std::u16string_view(ToUtf16(utf8)), tag); }

PWCHAR PoolWideMultiString(const std::vector<std::u16string> &list, ULONG tag)
{
    std::u16string all;
    for (const std::u16string &s : list) {
        all += s;
        all.push_back(0);
    }
    all.push_back(0);
    auto *p = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, all.size() * sizeof(WCHAR), tag));
    if (p == nullptr) return nullptr;
    std::memcpy(p, all.data(), all.size() * sizeof(WCHAR));
    return p;
}

PWCHAR PoolWideMultiString(const std::vector<std::string> &utf8List, ULONG tag)
{
    std::vector<std::u16string> list;
    list.reserve(utf8List.size());
    for (const std::string &s : utf8List) list.push_back(ToUtf16(s));
    return PoolWideMultiString(list, tag);
}

std::string TakePoolWideString(ULONG_PTR information)
{
    auto *p = reinterpret_cast<PWCHAR>(information);
    if (p == nullptr) return {};
    std::string s = ToUtf8(std::u16string_view(reinterpret_cast<const char16_t *>(p)));
    ExFreePool(p);
    return s;
}

std::vector<std::string> TakePoolWideMultiString(ULONG_PTR information)
{
    std::vector<std::string> list;
    auto *p = reinterpret_cast<PWCHAR>(information);
    if (p == nullptr) return list;
    for (PWCHAR at = p; *at != 0;) {
        std::u16string_view s(reinterpret_cast<const char16_t *>(at));
        list.push_back(ToUtf8(s));
        at += s.size() + 1;
    }
    ExFreePool(p);
    return list;
}

} // namespace vorn
