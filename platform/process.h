// Child processes: start with an argument list, a working directory and a complete
// environment; wait for the exit status; kill when a cancellation signal fires.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/signal.h"

namespace qvn {

struct ProcessOptions {
  std::filesystem::path executable;
  // The whole argument list, the program's own path first. Windows quotes it into one command
  // line by the Microsoft C runtime's rules; POSIX hands it over as it is.
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
  // "NAME=value" entries. Duplicates are resolved by MergeEnvironment before the start: the
  // later entry wins, names compared without regard to letter case.
  std::vector<std::string> environment;
  // Standard input and output are the null device, and so is standard error unless this names
  // a file to create or truncate for it (tests read a program's error line from there).
  std::filesystem::path standard_error_file;
};

class Process {
 public:
  // Starts the process. Fails with the signal's reason, without starting anything, when
  // `signal` (may be null) has already fired; otherwise with the system's start error, e.g.
  // "start /path/game.exe: No such file or directory".
  [[nodiscard]] static Result<Process> Start(const ProcessOptions& options, const Signal* signal);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A process still running when its Process is destroyed is killed and reaped, so that no
  // way out leaves a child behind.
  ~Process();

  // Waits for the process to end and returns its exit code. On POSIX a process ended by a
  // signal reports 128 + the signal number. When `signal` (may be null: no limit) fires first,
  // kills the process at once, waits for its end and returns the signal's reason.
  [[nodiscard]] Result<std::uint32_t> Wait(Signal* signal);

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn
