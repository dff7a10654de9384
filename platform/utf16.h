// UTF-8 <-> UTF-16 conversion for the Windows edge. Portable, so that both builds test it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvn {

// Strict: malformed UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut sequences)
// gives nullopt.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Strict: an unpaired surrogate gives nullopt.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

}  // namespace qvn
