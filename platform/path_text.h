// Paths are std::filesystem::path everywhere; text is UTF-8 everywhere. These two functions
// are the only crossing between them, so that Windows paths stay wide (UTF-16) end to end and
// never pass through the ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qvn {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string PathToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace qvn
