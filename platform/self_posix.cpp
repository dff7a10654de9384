// POSIX backend of the program's own path, arguments, environment and temporary directory.
#include "platform/self_posix.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/path_text.h"
#include "platform/posix_error.h"
#include "platform/self.h"

extern char** environ;

namespace qvn {
namespace {

std::vector<std::string>& RecordedArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

void internal::RecordArguments(int argc, char** argv) {
  RecordedArguments().assign(argv, argv + argc);
}

Result<std::filesystem::path> ExecutablePath() {
  std::string buffer(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return Fail(PosixError("readlink /proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return PathFromUtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> Arguments() { return RecordedArguments(); }

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::filesystem::path TemporaryDirectory() {
  std::error_code error;
  auto directory = std::filesystem::temp_directory_path(error);
  if (error) return "/tmp";
  return directory;
}

}  // namespace qvn
