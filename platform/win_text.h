// Windows backends only: 8-bit text <-> wide text at the Windows edge. wchar_t is UTF-16 there.
// Text inside the program is WTF-8 (platform/utf16.h): what the system hands over, unpaired
// surrogates included, goes back to it unchanged. (No <windows.h> here.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/utf16.h"

namespace qvn {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the Windows backends need a 16-bit wchar_t");

// Strict: malformed text gives nullopt. A NUL passes through; callers that hand the text to
// the system as a C string refuse it themselves.
inline std::optional<std::wstring> WideFromUtf8(std::string_view text) {
  std::optional<std::u16string> utf16 = Wtf8ToUtf16(text);
  if (!utf16) return std::nullopt;
  return std::wstring(utf16->begin(), utf16->end());
}

// Never fails and loses nothing: an unpaired surrogate, which Windows allows in names,
// arguments and environment values, keeps its own WTF-8 form.
inline std::string Utf8FromWide(std::wstring_view text) {
  return Utf16ToWtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace qvn
