#include "bench/play/tools.h"

#include <fstream>
#include <iterator>

#include "platform/path_text.h"
#include "platform/self.h"

namespace qvn::play {
namespace {

std::filesystem::path ErrorLog() { return TemporaryDirectory() / "play-bench-tool-errors.txt"; }

}  // namespace

Process StartProgram(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& extra_env,
                     const std::filesystem::path& error_file) {
  ProcessOptions options;
  options.executable = PathFromUtf8(arguments.front());
  options.arguments = arguments;
  options.environment = Environment();
  options.environment.insert(options.environment.end(), extra_env.begin(), extra_env.end());
  options.working_directory = TemporaryDirectory();
  options.standard_error_file = error_file;
  auto process = Process::Start(options, nullptr);
  if (!process) Die(process.error().message());
  return std::move(*process);
}

void Run(const std::vector<std::string>& arguments) {
  const auto log = ErrorLog();
  auto code = StartProgram(arguments, {}, log).Wait(nullptr);
  if (code && *code == 0) return;
  std::ifstream in(log);
  std::string command;
  for (const std::string& argument : arguments) command += argument + " ";
  Die(command + "failed: " + std::string(std::istreambuf_iterator<char>(in), {}));
}

void RunIgnoringFailure(const std::vector<std::string>& arguments) {
  [[maybe_unused]] auto code = StartProgram(arguments, {}, ErrorLog()).Wait(nullptr);
}

std::vector<std::string> In(const std::string& ns, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
  return arguments;
}

}  // namespace qvn::play
