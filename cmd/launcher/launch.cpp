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
#include "platform/standard_output.h"
#include "update/client.h"
#include "update/key_list.h"

namespace qvn::launcher {
namespace {

// The game runs from the checked handles of `build`. Nothing the launcher does kills it: not a
// failed wait, not a way out of run.
ProcessOptions GameProcess(const VerifiedBuild& build, const std::filesystem::path& status_file,
                           const std::vector<std::string>& environment) {
  ProcessOptions game = build.files.GameProcess();
  game.kill_scope = KillScope::kNever;
  game.arguments = Arguments();
  // The launcher's own name is replaced by the game's path; the player's arguments follow.
  if (game.arguments.empty()) game.arguments.emplace_back();
  game.arguments.front() = PathToUtf8(game.executable);
  game.environment = WithoutLauncherEntries(environment);
  game.environment.push_back(std::string(kStatusVariable) + "=" + PathToUtf8(status_file));
  return game;
}

}  // namespace

UpdateSettings UpdateSettingsOf(const LauncherSettings& settings) {
  UpdateSettings update;
  update.base_url = settings.update_base_url;
  update.http.request_timeout = std::chrono::seconds(240);
  update.http.ca_file = settings.test_ca_file;
  update.check_time_limit = std::chrono::seconds(5);
  // The pass reads none of the process's state itself: the launch sequence hands it over.
  update.world.environment = WithoutLauncherEntries(Environment());
  update.world.temporary_directory = TemporaryDirectory();
  return update;
}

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

namespace {

// What this run of the launcher is, from its program's name and its environment.
struct LaunchRole {
  enum Kind {
    kMain,           // the player's launcher
    kSupervised,     // a new launcher started by a switch: it reports to the old one, which
                     // holds the lock for it, and takes the main name once that one has ended
    kWaitingByHand,  // a waiting launcher started otherwise (as launchers before supervised
                     // switches hand over): it takes the lock and the main name, then plays
    kRestoring,      // the previous launcher, started by a failing one to take the name back
  } kind = kMain;
  std::filesystem::path main;       // the player's launcher's path
  std::int64_t failing_serial = 0;  // kRestoring: the launcher that failed
};

LaunchRole RoleOf(const std::filesystem::path& executable,
                  const std::vector<std::string>& environment) {
  if (auto main = MainOfWaiting(executable)) {
    return {HandedOver(environment) ? LaunchRole::kSupervised : LaunchRole::kWaitingByHand, *main};
  }
  if (auto main = MainOfPrevious(executable)) {
    if (auto failing = RestoringSerial(environment)) {
      return {LaunchRole::kRestoring, *main, *failing};
    }
  }
  return {LaunchRole::kMain, executable};
}

// The lock as the role takes it: none for a supervised launcher (the old one holds it for
// both); after the launcher that is ending has released it, for one that takes over. A start
// that finds the lock held while a launcher waits beside gives the switched-in launcher the
// moment it needs to take the main name, instead of refusing at once.
Result<ReleaseLock> TakeLock(const LaunchRole& role, const LauncherFiles& files) {
  if (role.kind == LaunchRole::kSupervised || role.kind == LaunchRole::kRestoring) {
    return ReleaseLock();
  }
  if (role.kind != LaunchRole::kMain) return lockAfterHandOver();
  auto taken = lock();
  std::error_code error;
  if (!taken && std::filesystem::exists(files.next_manifest, error)) return lockAfterHandOver();
  return taken;
}

bool PreviousKept(const LauncherFiles& files) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(files.previous, error));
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
  LauncherPassInputs launcher;
  void (*after_pass)(const std::vector<std::string>& environment) = nullptr;
};

// The pass's launcher part, after the game's, on a client of its own.
void UpdateLauncherAfterPass(PassInputs& inputs) {
  auto http = HttpClient::Create(inputs.update.http);
  if (!http) return;
  const update::Client client{inputs.update.base_url, *http};
  updateLauncher(inputs.signal, client, inputs.launcher, inputs.update.world);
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
  const std::vector<std::string> environment = Environment();
  const LaunchRole role = RoleOf(*executable, environment);
  const std::filesystem::path launcher_directory = role.main.parent_path();
  const LauncherIdentity self = IdentityOf(settings, *key);
  const LauncherFiles files = FilesBeside(role.main);
  const AccountRecord record = AccountRecord::Of(environment);
  // Declared before the lock: its last lines are written after the lock is released.
  const JournalSession session(
      Journal::Start(environment, launcher_directory, TemporaryDirectory(), self.serial));
  const Journal& journal = session.journal();
  const bool supervised =
      role.kind == LaunchRole::kSupervised || role.kind == LaunchRole::kRestoring;
  if (supervised) [[maybe_unused]]
    auto reported = WriteStandardOutput(kSwitchReportStarted);

  auto taken = TakeLock(role, files);
  if (!taken) journal.LockRefused(taken.error());
  if (!taken) return {Fail(taken.error())};
  // Released once: by a switch when the new launcher takes it over, else on the way out.
  ReleaseLock held = std::move(*taken);
  const auto release_lock = [&held] {
    if (held) std::exchange(held, nullptr)();
  };
  ScopeExit release_on_exit(release_lock);

  // A start of the main program that ends before its game is counted against a launcher on
  // trial; one that ends for a reason of the install or the player's is not.
  bool counted = false;
  auto not_the_launchers = [&](RunOutcome outcome) {
    if (counted) UncountStart(self, record);
    outcome.supervised = supervised;
    return outcome;
  };
  Switch switched;
  if (role.kind == LaunchRole::kWaitingByHand) {
    takeMainName(files, self, record);
  } else if (role.kind == LaunchRole::kMain) {
    if (restorePreviousIfFailing(files, self, record, Arguments(), environment, release_lock,
                                 settings.switch_limits)) {
      journal.LauncherRestored(self.serial,
                               "its starts in a row ended before a game: the "
                               "previous launcher played in its place");
      return {};
    }
    counted = PreviousKept(files);
    switched = superviseSwitch(files, self, record, Arguments(), environment, release_lock,
                               settings.switch_limits);
    if (switched.outcome == SwitchOutcome::kNewPlayed) {
      journal.LauncherSwitch(self.serial, switched.serial, "handed over: the new launcher played");
      return not_the_launchers({});
    }
    if (switched.outcome == SwitchOutcome::kNewFailed) {
      journal.LauncherSwitch(self.serial, switched.serial,
                             "handed over: the new launcher failed, " + switched.reason);
    }
    if (settings.fail_as_main_for_tests) return {Fail("a launcher made to fail for tests")};
  }

  const auto versions = launcher_directory / "versions";
  // Holds the chosen build's checked files open until the game has ended (the end of run).
  const auto build = activeInstall(versions, *key, journal.SkippedBuilds());
  journal.BuildChosen(build, Arguments());
  if (!build) {
    JudgeFailedSwitch(switched, /*this_one_played=*/false, files, record);
    return not_the_launchers({Fail(build.error())});
  }

  // A status file that cannot be emptied does not stop the game.
  const auto status_file = launcher_directory / kStatusFileName;
  [[maybe_unused]] auto emptied = WriteWholeFile(status_file, "", 0644);

  auto game = Process::Start(GameProcess(*build, status_file, environment), nullptr);
  journal.GameStarted(game);
  if (!game) {
    JudgeFailedSwitch(switched, /*this_one_played=*/false, files, record);
    return not_the_launchers({Fail(game.error())});
  }
  if (JudgeFailedSwitch(switched, /*this_one_played=*/true, files, record)) {
    journal.LauncherRefused(switched.serial, switched.reason);
  }
  if (role.kind == LaunchRole::kRestoring) RefuseFailingLauncher(role.failing_serial, record);
  if (supervised) {
    [[maybe_unused]] auto reported = WriteStandardOutput(kSwitchReportPlayed);
  } else if (role.kind == LaunchRole::kMain) {
    GameStartedOnTrial(files, self, record);
  }

  auto inputs = std::make_shared<PassInputs>();
  inputs->versions = versions;
  inputs->status_file = status_file;
  inputs->key = *key;
  inputs->chosen = build->build;
  inputs->update = UpdateSettingsOf(settings);
  inputs->update.world.journal = journal;
  inputs->after_pass = settings.after_pass;
  inputs->launcher.files = files;
  inputs->launcher.versions = versions;
  inputs->launcher.self = self;
  inputs->launcher.record = record;
  inputs->launcher.chosen = build->build;
  inputs->launcher.release_keys = *key;
  inputs->launcher.check_time_limit = inputs->update.check_time_limit;
  if (settings.try_limit_for_tests) inputs->launcher.try_limit = *settings.try_limit_for_tests;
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
  outcome.game_started = true;
  outcome.supervised = supervised;
  outcome.pass_abandoned = pass.WaitUntil(exit_deadline) == BackgroundTask::Wait::kAbandoned;
  if (outcome.pass_abandoned) journal.PassAbandoned();

  if (!exit_code) {
    outcome.status = Fail(exit_code.error());
  } else if (*exit_code != 0) {
    outcome.status = Fail(ExitStatusText(*exit_code));
  }
  return outcome;
}

void completeSwitch(const LauncherSettings& settings, const RunOutcome& outcome) {
  if (!outcome.supervised) return;
  if (!outcome.game_started) {
    // The launcher that started this one plays in its place, and shows any error itself.
    [[maybe_unused]] auto reported = WriteStandardOutput(kSwitchReportFailed);
    return;
  }
  [[maybe_unused]] auto reported = WriteStandardOutput(kSwitchReportDone);
  // The launcher that started this one releases the lock and then ends; from then on its
  // program is free to replace.
  auto release = lockAfterHandOver();
  if (!release) return;
  ScopeExit release_lock([&] { (*release)(); });
  reported = WriteStandardOutput(kSwitchReportLocked);
  const auto executable = ExecutablePath();
  const auto key = DecodeReleaseKey(settings.release_key_hex);
  if (!executable || !key) return;
  const std::vector<std::string> environment = Environment();
  const LaunchRole role = RoleOf(*executable, environment);
  const AccountRecord record = AccountRecord::Of(environment);
  const LauncherIdentity self = IdentityOf(settings, *key);
  const JournalSession session(
      Journal::Start(environment, role.main.parent_path(), TemporaryDirectory(), self.serial));
  if (role.kind == LaunchRole::kSupervised) {
    const bool took = takeMainName(FilesBeside(role.main), self, record);
    session.journal().LauncherSwitch(0, self.serial,
                                     took ? "took the main name" : "left the main name as it was");
  } else if (role.kind == LaunchRole::kRestoring) {
    const bool took = takeMainNameBack(FilesBeside(role.main));
    session.journal().LauncherRestored(role.failing_serial,
                                       took ? "the previous launcher took the main name back"
                                            : "the previous launcher played; the name stays");
  }
}

}  // namespace qvn::launcher
