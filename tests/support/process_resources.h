// What the test process holds open and how much memory it has used at most (Linux /proc), for
// tests that prove an operation closes every file and response and keeps its memory bounded.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace qvn::testing {

// The targets of the process's open file descriptors ("socket:[123]", "/tmp/x/game.pck", ...).
inline std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> targets;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    char target[PATH_MAX];
    ssize_t length = ::readlink(it->path().c_str(), target, sizeof target);
    if (length > 0) targets.emplace_back(target, static_cast<std::size_t>(length));
  }
  return targets;
}

// Open descriptors whose target lies inside `directory`.
inline std::vector<std::string> OpenFilesUnder(const std::filesystem::path& directory) {
  const std::string prefix = directory.string() + "/";
  std::vector<std::string> open;
  for (const std::string& target : OpenDescriptors()) {
    if (target.starts_with(prefix)) open.push_back(target);
  }
  return open;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), 0 when missing.
inline std::int64_t StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

// Resets the peak resident size (VmHWM) to the current one, so that a later VmHWM is the peak
// of what ran in between. False where the kernel does not allow it.
inline bool ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return static_cast<bool>(clear);
}

}  // namespace qvn::testing
