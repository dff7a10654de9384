// Running the system's tools for the benchmark (ip, tc, sysctl, curl), in the machine's network
// namespace or in one of the benchmark's own. A failure ends the benchmark through Die.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qvn::play {

// Ends the benchmark through main, so that everything it started is stopped and removed on the
// way out.
[[noreturn]] inline void Die(const std::string& what) { throw std::runtime_error(what); }

// Runs a tool to its end; Die with its error output unless it exits with 0.
void Run(const std::vector<std::string>& arguments);
// Runs a tool to its end and ignores how it ended (removing what may already be gone).
void RunIgnoringFailure(const std::vector<std::string>& arguments);

// `arguments` as run in the named network namespace (`ip netns exec`).
std::vector<std::string> In(const std::string& ns, std::vector<std::string> arguments);

// Starts a program (already wrapped by In where it must run in a namespace) with this
// process's environment plus `extra_env`, its error output in `error_file`.
Process StartProgram(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& extra_env,
                     const std::filesystem::path& error_file);

}  // namespace qvn::play
