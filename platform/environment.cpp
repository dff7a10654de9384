#include "platform/environment.h"

#include <algorithm>
#include <cstddef>

namespace qvn {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view EnvironmentName(std::string_view entry) {
  std::size_t equals = entry.find('=', 1);
  return entry.substr(0, equals);
}

bool SameEnvironmentName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> merged;
  merged.reserve(entries.size());
  for (const std::string& entry : entries) {
    std::string_view name = EnvironmentName(entry);
    std::erase_if(merged, [&](const std::string& earlier) {
      return SameEnvironmentName(EnvironmentName(earlier), name);
    });
    merged.push_back(entry);
  }
  return merged;
}

}  // namespace qvn
