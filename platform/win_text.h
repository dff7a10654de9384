// Windows backends only: UTF-8 <-> wide text at the Windows edge. wchar_t is UTF-16 there.
// (No <windows.h> here.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/utf16.h"

namespace qvn {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the Windows backends need a 16-bit wchar_t");

// Strict: malformed UTF-8 gives nullopt. A NUL passes through; callers that hand the text to
// the system as a C string refuse it themselves.
inline std::optional<std::wstring> WideFromUtf8(std::string_view text) {
  std::optional<std::u16string> utf16 = Utf8ToUtf16(text);
  if (!utf16) return std::nullopt;
  return std::wstring(utf16->begin(), utf16->end());
}

// Never fails: an unpaired surrogate, which Windows allows in names and arguments, becomes
// U+FFFD, so that what the system hands us can always be shown and compared as UTF-8.
inline std::string Utf8FromWide(std::wstring_view text) {
  std::u16string utf16(text.begin(), text.end());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char16_t c = utf16[i];
    bool high = c >= 0xD800 && c <= 0xDBFF;
    bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      utf16[i] = 0xFFFD;
    }
  }
  return Utf16ToUtf8(utf16).value_or(std::string());
}

}  // namespace qvn
