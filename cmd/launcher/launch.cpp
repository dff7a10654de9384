#include "cmd/launcher/launch.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/launcher/background_task.h"
#include "cmd/launcher/exit_status.h"
#include "cmd/launcher/installed.h"
#include "cmd/launcher/journal.h"
#include "cmd/launcher/self_update.h"
#include "cmd/launcher/single_instance.h"
#include "cmd/launcher/update_pass.h"
#include "platform/background_priority.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/scope_exit.h"
#include "platform/self.h"
#include "update/client.h"
#include "update/key_list.h"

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

// Everything the pass's task touches. Shared by the launch sequence and the task, so that a task
// left running at the exit deadline still owns it after run() has returned.
struct PassInputs {
  // Its clock starts when the inputs are made, once the game runs.
  Signal signal{kUpdatePassTimeLimit};
  std::filesystem::path versions;
  std::filesystem::path status_file;
  std::vector<std::uint8_t> key;
  installed chosen;
  UpdateSettings update;
  LauncherIdentity self;
  LauncherFiles files;
  void (*after_pass)(const std::vector<std::string>& environment) = nullptr;
};

// The launcher keys, when they are a list that shares no key with the release keys; else none,
// and this launcher does not update itself.
LauncherIdentity IdentityOf(const LauncherSettings& settings,
                            const std::vector<std::uint8_t>& release_keys) {
  LauncherIdentity self;
  self.serial = settings.launcher_serial;
  self.release_file = QVN_LAUNCHER_RELEASE_FILE;
  if (auto keys = update::DecodeKeyList(settings.launcher_key_hex);
      keys && !update::ShareAKey(*keys, release_keys)) {
    self.launcher_keys = std::move(*keys);
  }
  return self;
}

// The pass's launcher part, after the game's, on a client of its own.
void UpdateLauncherAfterPass(PassInputs& inputs) {
  auto http = HttpClient::Create(inputs.update.http);
  if (!http) return;
  const update::Client client{inputs.update.base_url, *http};
  updateLauncher(inputs.signal, client, inputs.update.check_time_limit, inputs.files,
                 inputs.versions, inputs.self, inputs.update.world);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> DecodeReleaseKey(std::string_view key_hex) {
  auto keys = update::DecodeKeyList(key_hex);
  if (!keys) return std::nullopt;
  return std::move(*keys);
}

RunOutcome run(const LauncherSettings& settings) {
  const auto key = DecodeReleaseKey(settings.release_key_hex);
  if (!key) return {Fail(kNoKeyMessage)};

  const auto executable = ExecutablePath();
  if (!executable) return {Fail(executable.error())};
  // A launcher started by a switch runs as "launcher.next": it plays for the main program.
  const std::optional<std::filesystem::path> waiting_main = MainOfWaiting(*executable);
  const std::filesystem::path main_program = waiting_main.value_or(*executable);
  const std::filesystem::path launcher_directory = main_program.parent_path();
  const LauncherIdentity self = IdentityOf(settings, *key);
  const LauncherFiles files = FilesBeside(main_program);
  // Declared before the lock: its last lines are written after the lock is released.
  const JournalSession session(
      Journal::Start(Environment(), launcher_directory, TemporaryDirectory()));
  const Journal& journal = session.journal();

  auto release = waiting_main ? lockAfterHandOver() : lock();
  if (!release) journal.LockRefused(release.error());
  if (!release) return {Fail(release.error())};
  ScopeExit release_lock([&] { (*release)(); });

  // A new launcher waiting beside this one takes over here (launcher_switch).
  if (waiting_main) {
    takeMainName(files, self);
  } else if (handOver(files, self, Arguments(), Environment())) {
    return {};
  }

  const auto versions = launcher_directory / "versions";
  // Holds the chosen build's checked files open until the game has ended (the end of run).
  const auto build = activeInstall(versions, *key, journal.SkippedBuilds());
  journal.BuildChosen(build, Arguments());
  if (!build) return {Fail(build.error())};

  // A status file that cannot be emptied does not stop the game.
  const auto status_file = launcher_directory / kStatusFileName;
  [[maybe_unused]] auto emptied = WriteWholeFile(status_file, "", 0644);

  auto game = Process::Start(GameProcess(*build, status_file), nullptr);
  journal.GameStarted(game);
  if (!game) return {Fail(game.error())};
  // The launcher that runs has started a game: the one it replaced is no longer needed.
  RemovePreviousLauncher(main_program);

  auto inputs = std::make_shared<PassInputs>();
  inputs->versions = versions;
  inputs->status_file = status_file;
  inputs->key = *key;
  inputs->chosen = build->build;
  inputs->update = UpdateSettingsOf(settings);
  inputs->update.world.journal = journal;
  inputs->after_pass = settings.after_pass;
  inputs->self = self;
  inputs->files = files;
  // Started after the game, from this thread, which keeps its normal priority: the game
  // inherits none of the pass's.
  BackgroundTask pass([inputs] {
    // Background work beside the player's game: its hashing, writing and smoke run yield the
    // processor and the disk. Where the system refuses, the pass runs as it is.
    [[maybe_unused]] auto lowered = LowerThreadToBackground();
    stageUpdate(inputs->signal, inputs->versions, inputs->status_file, inputs->key, inputs->chosen,
                inputs->update);
    UpdateLauncherAfterPass(*inputs);
    if (inputs->after_pass != nullptr) inputs->after_pass(inputs->update.world.environment);
  });

  auto exit_code = game->Wait(nullptr);
  journal.GameExited(exit_code);
  // Counted from the moment the game's end is seen. Every wait of the pass ends at the cancel,
  // but a call that the signal cannot interrupt (an open of a FIFO, a slow disk) may hold it up.
  const auto exit_deadline = BackgroundTask::Clock::now() + kPassExitWait;
  inputs->signal.Cancel();
  RunOutcome outcome;
  outcome.pass_abandoned = pass.WaitUntil(exit_deadline) == BackgroundTask::Wait::kAbandoned;
  if (outcome.pass_abandoned) journal.PassAbandoned();

  if (!exit_code) {
    outcome.status = Fail(exit_code.error());
  } else if (*exit_code != 0) {
    outcome.status = Fail(ExitStatusText(*exit_code));
  }
  return outcome;
}

}  // namespace qvn::launcher
