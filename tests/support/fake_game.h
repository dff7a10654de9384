// Where the stand-in game lies (beside the test program) and what it recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/self.h"
#include "tests/support/process_runs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_priority.h"

namespace qvn::testing {

inline std::filesystem::path FakeGamePath() {
  return ExecutablePath().value().parent_path() / QVN_FAKE_GAME_NAME;
}

struct GameRecord {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  std::vector<std::string> status_seen;  // distinct status texts, in the order seen
  std::vector<std::string> fds;          // Linux: "N=target" of each open descriptor at start
  ThreadPriority priority;               // what the game's main thread runs at

  // The numbers of the descriptors open at start.
  std::vector<int> DescriptorNumbers() const {
    std::vector<int> numbers;
    for (const std::string& fd : fds) numbers.push_back(std::stoi(fd.substr(0, fd.find('='))));
    return numbers;
  }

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
                    json["status_seen"].get<std::vector<std::string>>(),
                    json.value("fds", std::vector<std::string>{}),
                    ThreadPriorityFromJson(json.at("priority"))};
}

// Ids, from the files of a QVN_FAKE_GAME_PID_DIR, of stand-in games and helpers that still run,
// after giving killed ones up to `grace` to go.
inline std::vector<long> StillRunning(const std::filesystem::path& pid_dir,
                                      std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    std::vector<long> running;
    for (const auto& entry : std::filesystem::directory_iterator(pid_dir)) {
      long pid = std::stol(PathName(entry.path()));
      if (ProcessRuns(pid)) running.push_back(pid);
    }
    if (running.empty() || std::chrono::steady_clock::now() > deadline) return running;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qvn::testing
