#include "cmd/launcher/launch.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/launcher/exit_status.h"
#include "cmd/launcher/installed.h"
#include "cmd/launcher/single_instance.h"
#include "cmd/launcher/update_pass.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/scope_exit.h"
#include "platform/self.h"
#include "update/hex.h"

namespace qvn::launcher {
namespace {

// The game runs from the checked handles of `build`. Nothing the launcher does kills it: not a
// failed wait, not a way out of run.
ProcessOptions GameProcess(const VerifiedBuild& build, const std::filesystem::path& status_file) {
  ProcessOptions game = build.files.GameProcess();
  game.kill_scope = KillScope::kNever;
  game.arguments = Arguments();
  // The launcher's own name is replaced by the game's path; the player's arguments follow.
  if (game.arguments.empty()) game.arguments.emplace_back();
  game.arguments.front() = PathToUtf8(game.executable);
  game.environment = Environment();
  game.environment.push_back(std::string(kStatusVariable) + "=" + PathToUtf8(status_file));
  return game;
}

UpdateSettings UpdateSettingsOf(const LauncherSettings& settings) {
  UpdateSettings update;
  update.base_url = settings.update_base_url;
  update.http.request_timeout = std::chrono::seconds(240);
  update.http.ca_file = settings.test_ca_file;
  update.check_time_limit = std::chrono::seconds(5);
  // The pass reads none of the process's state itself: the launch sequence hands it over.
  update.world.environment = Environment();
  update.world.temporary_directory = TemporaryDirectory();
  return update;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> DecodeReleaseKey(std::string_view key_hex) {
  auto key = update::HexDecode(key_hex);
  if (!key || key->size() != 32) return std::nullopt;
  return std::move(*key);
}

Status run(const LauncherSettings& settings) {
  const auto key = DecodeReleaseKey(settings.release_key_hex);
  if (!key) return Fail(kNoKeyMessage);

  const auto executable = ExecutablePath();
  if (!executable) return Fail(executable.error());
  const std::filesystem::path launcher_directory = executable->parent_path();

  auto release = lock();
  if (!release) return Fail(release.error());
  ScopeExit release_lock([&] { (*release)(); });

  const auto versions = launcher_directory / "versions";
  // Holds the chosen build's checked files open until the game has ended (the end of run).
  const auto build = activeInstall(versions, *key);
  if (!build) return Fail(build.error());

  // A status file that cannot be emptied does not stop the game.
  const auto status_file = launcher_directory / kStatusFileName;
  [[maybe_unused]] auto emptied = WriteWholeFile(status_file, "", 0644);

  auto game = Process::Start(GameProcess(*build, status_file), nullptr);
  if (!game) return Fail(game.error());

  // The pass's clock starts once the game runs. The signal outlives the task that uses it.
  Signal pass_signal(kUpdatePassTimeLimit);
  // The task ends on every way out of the pass; joining it is waiting for that end. (A latch or
  // an atomic wait would do the same, but MinGW's runtime can miss their wake-up.)
  std::jthread pass([&pass_signal, versions, status_file, key = *key, chosen = build->build,
                     update = UpdateSettingsOf(settings)] {
    stageUpdate(pass_signal, versions, status_file, key, chosen, update);
  });

  auto exit_code = game->Wait(nullptr);
  pass_signal.Cancel();
  pass.join();

  if (!exit_code) return Fail(exit_code.error());
  if (*exit_code != 0) return Fail(ExitStatusText(*exit_code));
  return {};
}

}  // namespace qvn::launcher
