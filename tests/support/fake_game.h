// Where the stand-in game lies (beside the test program) and what it recorded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/self.h"
#include "tests/support/temp_dir.h"

namespace qvn::testing {

inline std::filesystem::path FakeGamePath() {
  return ExecutablePath().value().parent_path() / QVN_FAKE_GAME_NAME;
}

struct GameRecord {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  std::vector<std::string> status_seen;  // distinct status texts, in the order seen

  // Values of every entry named exactly `name`, in order.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const std::string& entry : env) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        values.push_back(entry.substr(name.size() + 1));
      }
    }
    return values;
  }
};

inline GameRecord ReadGameRecord(const std::filesystem::path& path) {
  auto json = nlohmann::json::parse(ReadBytes(path));
  return GameRecord{json["args"].get<std::vector<std::string>>(),
                    json["env"].get<std::vector<std::string>>(),
                    json["cwd"].get<std::string>(),
                    json["status_seen"].get<std::vector<std::string>>()};
}

}  // namespace qvn::testing
