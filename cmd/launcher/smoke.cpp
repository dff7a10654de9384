#include "cmd/launcher/smoke.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "cmd/launcher/exit_status.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/scope_exit.h"

namespace qvn::launcher {
namespace {

constexpr auto kSmokeTimeLimit = std::chrono::seconds(45);
constexpr std::string_view kErrorMarker = "ERROR:";

ProcessOptions SmokeProcess(const OpenBuild& staged, const std::filesystem::path& check_directory,
                            const std::vector<std::string>& environment) {
  const std::string check = PathToUtf8(check_directory);
  ProcessOptions game = staged.GameProcess();
  // Whatever the staged game starts goes with it: nothing of a smoke run outlives smoke.
  game.kill_scope = KillScope::kGroup;
  // Two games run side by side for its duration: the player's keeps the upper hand.
  game.priority = ProcessPriority::kBackground;
  game.arguments = {PathToUtf8(game.executable),
                    "--headless",
                    "--log-file",
                    PathToUtf8(check_directory / "engine.log"),
                    "--quit-after",
                    "10"};
  game.environment = environment;
  // Appended last, these replace any inherited entry of the same name, whatever its case.
  game.environment.push_back("APPDATA=" + check);
  game.environment.push_back("LOCALAPPDATA=" + check);
  game.environment.push_back("QVN_TELEMETRY_DISABLED=1");
  return game;
}

}  // namespace

Result<bool> LogReportsError(const std::filesystem::path& log) {
  auto file = FileHandle::OpenForRead(log);
  if (!file) return Fail(file.error());
  constexpr std::size_t kKeep = kErrorMarker.size() - 1;
  constexpr std::size_t kBufferBytes = 64 * 1024;
  // The last five bytes of one read stay in front of the next, so a marker split by the read
  // boundary is still found.
  auto buffer = std::make_unique<char[]>(kKeep + kBufferBytes);
  std::size_t kept = 0;
  while (true) {
    auto read = file->Read(std::as_writable_bytes(std::span(buffer.get() + kept, kBufferBytes)));
    if (!read) return Fail(read.error());
    if (*read == 0) return false;
    std::string_view window(buffer.get(), kept + *read);
    if (window.find(kErrorMarker) != std::string_view::npos) return true;
    kept = std::min(kKeep, window.size());
    std::copy(window.end() - static_cast<std::ptrdiff_t>(kept), window.end(), buffer.get());
  }
}

Status smoke(Signal& signal, const OpenBuild& staged, const PassWorld& world) {
  Signal time_limit(signal, kSmokeTimeLimit);
  auto check_directory = CreateUniqueDirectory(world.temporary_directory, kCheckPrefix);
  if (!check_directory) return Fail(check_directory.error());
  // Declared after the child signal and before the process: the process has ended (killed if
  // need be) before the directory goes, and the directory goes before the signal is released.
  ScopeExit remove_check_directory([&] { RemoveTree(*check_directory); });

  // A fired signal refuses the start.
  auto game =
      Process::Start(SmokeProcess(staged, *check_directory, world.environment), &time_limit);
  if (!game) return Fail(game.error());
  auto exit_code = game->Wait(&time_limit);
  if (!exit_code) return Fail(exit_code.error());
  if (*exit_code != 0) return Fail(ExitStatusText(*exit_code));

  auto reports_error = LogReportsError(*check_directory / "engine.log");
  if (!reports_error) return Fail(reports_error.error());
  if (*reports_error) return Fail(kStartupErrorMessage);
  return {};
}

}  // namespace qvn::launcher
