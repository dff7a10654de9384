// What the running program knows of itself: its path, its arguments, its environment.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qvn {

// Full path of the running executable: /proc/self/exe on Linux, GetModuleFileNameW on Windows.
[[nodiscard]] Result<std::filesystem::path> ExecutablePath();

// The program's own argument list in UTF-8, its own name first. Windows takes it from
// GetCommandLineW; POSIX from main's argv (recorded by the entry point).
std::vector<std::string> Arguments();

// The program's environment as "NAME=value" entries in UTF-8, in the system's order.
std::vector<std::string> Environment();

// True when standard error is an interactive terminal (POSIX isatty; Windows a console), so
// that a tool shows progress there and never in a file or pipe it is redirected to.
bool StandardErrorIsTerminal();

// The system's directory for temporary files ($TMPDIR or /tmp; GetTempPathW).
std::filesystem::path TemporaryDirectory();

}  // namespace qvn
