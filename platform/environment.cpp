#include "platform/environment.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace qvn {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The form of a name under which equal names are equal strings.
std::string NameKey(std::string_view name, NameCase names) {
  std::string key(name);
  if (names == NameCase::kIgnoreAsciiCase) std::ranges::transform(key, key.begin(), AsciiLower);
  return key;
}

}  // namespace

std::string_view EnvironmentName(std::string_view entry) {
  std::size_t equals = entry.find('=', 1);
  return entry.substr(0, equals);
}

bool SameEnvironmentName(std::string_view a, std::string_view b, NameCase names) {
  if (names == NameCase::kSensitive) return a == b;
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

std::optional<std::string> EnvironmentValue(const std::vector<std::string>& entries,
                                            std::string_view name, NameCase names) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const std::string_view entry_name = EnvironmentName(*entry);
    if (entry_name.size() < entry->size() && SameEnvironmentName(entry_name, name, names)) {
      return entry->substr(entry_name.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> MergeEnvironment(const std::vector<std::string>& entries, NameCase names) {
  // One pass finds each name's last entry, a second keeps exactly those: an environment of
  // 100,000 variables must not cost a quadratic delay before the game starts.
  std::unordered_map<std::string, std::size_t> last;
  last.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    last[NameKey(EnvironmentName(entries[i]), names)] = i;
  }
  std::vector<std::string> merged;
  merged.reserve(last.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (last.at(NameKey(EnvironmentName(entries[i]), names)) == i) merged.push_back(entries[i]);
  }
  return merged;
}

}  // namespace qvn
