// What the stand-in game wrote to QVN_FAKE_GAME_RAW_RECORD: its arguments and environment as
// it read them, byte for byte (WTF-8 on Windows, which JSON cannot hold).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qvn::testing {

struct RawGameRecord {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// The number of arguments, the arguments, then the environment entries, each ended by a NUL.
inline RawGameRecord ReadRawGameRecord(const std::filesystem::path& path) {
  const std::string text = ReadBytes(path);
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    entries.push_back(text.substr(start, end - start));
  }
  RawGameRecord record;
  if (entries.empty()) return record;
  const std::size_t count = std::stoul(entries[0]);
  for (std::size_t k = 1; k < entries.size(); ++k) {
    (k <= count ? record.args : record.env).push_back(entries[k]);
  }
  return record;
}

}  // namespace qvn::testing
