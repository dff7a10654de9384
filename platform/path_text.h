// Paths are std::filesystem::path everywhere; text is 8-bit everywhere. These two functions
// are the only crossing between them. They never throw (path::u8string() does, under MinGW, for
// a Windows name holding an unpaired surrogate) and never pass through the ANSI code page:
// on POSIX a path is its bytes; on Windows it is UTF-16, and its text is WTF-8
// (platform/utf16.h), so that any name the system gives comes back to it unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/utf16.h"

namespace qvn {

namespace path_text_internal {

// Templates, so that only the branch of this system's path type is compiled.
template <class Path>
Path FromText(std::string_view text) {
  if constexpr (sizeof(typename Path::value_type) == sizeof(char16_t)) {
    std::u16string wide = Wtf8ToUtf16Lenient(text);
    return Path(typename Path::string_type(wide.begin(), wide.end()));
  } else {
    return Path(typename Path::string_type(text));
  }
}

template <class Path>
std::string ToText(const Path& path) {
  const auto& native = path.native();
  if constexpr (sizeof(typename Path::value_type) == sizeof(char16_t)) {
    return Utf16ToWtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  } else {
    return std::string(native);
  }
}

}  // namespace path_text_internal

// Malformed text (which no name the system gave can turn into) still makes a path: on Windows
// each malformed byte becomes U+FFFD.
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return path_text_internal::FromText<std::filesystem::path>(text);
}

inline std::string PathToUtf8(const std::filesystem::path& path) {
  return path_text_internal::ToText(path);
}

}  // namespace qvn
