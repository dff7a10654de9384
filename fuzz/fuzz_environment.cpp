// The environment merge against its rules, checked by a straightforward model: the merged list
// holds exactly the entries after which no later entry has the same name (ASCII letter case
// ignored or not, as one input byte picks), in their original order. So no two survivors share
// a name, each survivor is the last of its name, and survivors keep their relative order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/environment.h"

namespace {

bool SameName(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [fold](char c) {
      return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Everything before the first '=' that is not the entry's first character.
std::string_view NameOf(std::string_view entry) {
  for (std::size_t i = 1; i < entry.size(); ++i) {
    if (entry[i] == '=') return entry.substr(0, i);
  }
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool fold = input.ConsumeBool();
  const qvn::NameCase names = fold ? qvn::NameCase::kIgnoreAsciiCase : qvn::NameCase::kSensitive;
  std::vector<std::string> entries;
  while (input.remaining_bytes() > 0 && entries.size() < 128) {
    entries.push_back(input.ConsumeRandomLengthString(64));
  }

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool replaced_later = false;
    for (std::size_t j = i + 1; j < entries.size() && !replaced_later; ++j) {
      replaced_later = SameName(NameOf(entries[i]), NameOf(entries[j]), fold);
    }
    if (!replaced_later) expected.push_back(entries[i]);
  }

  const std::vector<std::string> merged = qvn::MergeEnvironment(entries, names);
  qvn::fuzzing::Require(merged == expected, "the merge broke its rules");
  for (std::size_t i = 0; i < merged.size(); ++i) {
    qvn::fuzzing::Require(qvn::EnvironmentName(merged[i]) == NameOf(merged[i]),
                          "EnvironmentName took another name");
    for (std::size_t j = i + 1; j < merged.size(); ++j) {
      qvn::fuzzing::Require(!qvn::SameEnvironmentName(qvn::EnvironmentName(merged[i]),
                                                      qvn::EnvironmentName(merged[j]), names),
                            "two survivors share a name");
    }
  }
  return 0;
}
