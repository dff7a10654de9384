// The switch to a new launcher at a start, and the way back to the previous one. Every file
// appears by one rename of a complete, flushed file, so whatever step a kill or power cut
// interrupts, the main name holds the old program or the new one, whole; and the new program
// takes the main name only once it has played under the old one's watch and the old one has
// ended (README: "The launcher updates itself").
#include <functional>
#include <thread>

#include "cmd/launcher/self_update.h"
#include "cmd/launcher/single_instance.h"
#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "update/client.h"
#include "update/integrity.h"
#include "update/launcher_release.h"
#include "update/manifest.h"

namespace qvn::launcher {
namespace {

// Room left beside the copy, so that keeping the previous launcher never fills the disk.
constexpr std::uintmax_t kCopyHeadroom = 64ull * 1024 * 1024;

// A flushed copy of `from` at `to`, written beside and renamed into place, when the volume has
// room for it and some to spare. The partial file is made new through the folder's handle
// (update::copyLocal): whatever was planted at its name is removed as itself, never written
// through; and it goes again when the copy fails.
Status CopyWhole(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto folder = DirectoryHandle::Open(to.parent_path());
  if (!folder) return Fail(folder.error());
  auto size = FileSize(from);
  if (!size) return Fail(size.error());
  std::error_code error;
  const auto space = std::filesystem::space(folder->path(), error);
  if (error || space.available < static_cast<std::uintmax_t>(*size) + kCopyHeadroom) {
    return Fail("no room to keep the previous launcher");
  }
  const std::filesystem::path partial = PathFromUtf8("." + PathToUtf8(to.filename()) + ".partial");
  Status copied = update::copyLocal(from, *folder, partial);
  if (copied) {
    auto copy = FileHandle::OpenRegularIn(*folder, partial);
    copied = copy ? copy->AllowExecute() : Status(Fail(copy.error()));
  }
  if (copied) copied = folder->SyncFile(partial);
  if (copied) copied = RenameFileReplacing(folder->path() / partial, to);
  if (!copied) [[maybe_unused]]
    auto removed = folder->RemoveFile(partial);
  return copied;
}

// Renames the program open as `program`, known as `from`, over `main`; retried while the old
// program, which Windows refuses to replace while it runs, is ending.
bool MoveOverMain(FileHandle& program, const std::filesystem::path& from,
                  const std::filesystem::path& main) {
  const auto give_up = std::chrono::steady_clock::now() + kSwitchRenameWait;
  while (!program.MoveTo(from, main)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The new launcher's reports until one of `wanted`, end of file, or `limit`.
enum class Report { kWanted, kFailed, kEnded, kSilent };
Report AwaitReport(Process& process, std::string& received, std::string_view wanted,
                   Signal* limit) {
  while (true) {
    if (received.find(wanted) != std::string::npos) return Report::kWanted;
    if (received.find(kSwitchReportFailed) != std::string::npos) return Report::kFailed;
    auto more = process.ReadOutput(limit);
    if (!more) return Report::kSilent;
    if (more->empty()) return Report::kEnded;
    // Reports are a few short lines: a program that writes more is not one to trust.
    if (received.size() > 4096) return Report::kFailed;
    received += *more;
  }
}

// How a launcher run under this one's watch ended: it played, or why not.
struct Supervised {
  bool played = false;
  std::string reason;
};

// Starts `program` (checked through that handle, which is closed once it runs) as `path` with the
// player's `arguments` (its own path first) and `environment` plus `entry`, and watches its
// reports: this process keeps the lock for it until it is done, then releases it (`release_lock`)
// for it to take.
Supervised supervise(FileHandle program, const std::filesystem::path& path,
                     const std::string& entry, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment,
                     const std::function<void()>& release_lock, const SwitchLimits& limits) {
  ProcessOptions start;
  start.executable = path;
  start.executable_file = &program;
  start.arguments = arguments;
  if (start.arguments.empty()) start.arguments.emplace_back();
  start.arguments.front() = PathToUtf8(path);
  start.environment = WithoutLauncherEntries(environment);
  start.environment.push_back(entry);
  start.working_directory = path.parent_path();
  start.kill_scope = KillScope::kChild;
  start.output_to_parent = true;
  auto process = Process::Start(start, nullptr);
  // Closed once it runs: the new launcher opens its own program again, to rename it, once this
  // one has ended, and Windows would refuse that open while this handle (sharing reads only) is
  // held.
  { FileHandle closing = std::move(program); }
  // It cannot start here (a system that refuses it): this one plays, and the failure may not
  // be the other launcher's.
  if (!process) return {false, "the system did not start it: " + process.error().message()};
  std::string received;
  Report report;
  {
    Signal limit(limits.start);
    report = AwaitReport(*process, received, kSwitchReportStarted, &limit);
  }
  if (report == Report::kWanted) {
    Signal limit(limits.play);
    report = AwaitReport(*process, received, kSwitchReportPlayed, &limit);
  }
  if (report == Report::kWanted) {
    // It plays: this process lives on, holding the lock for it, until it is done (or ends).
    // Then the lock goes over to it, for the rename of its program over the main name once
    // this one has ended; and it is left running.
    if (AwaitReport(*process, received, kSwitchReportDone, nullptr) == Report::kWanted) {
      release_lock();
      Signal limit(kSwitchRenameWait);
      [[maybe_unused]] auto locked = AwaitReport(*process, received, kSwitchReportLocked, &limit);
    }
    process->Detach();
    return {true, ""};
  }
  // Ended, failed or silent before its game started: it goes, whatever it was doing.
  Signal now(std::chrono::milliseconds(0));
  auto code = process->Wait(report == Report::kSilent ? &now : nullptr);
  if (report == Report::kSilent) return {false, "it was silent before its game started"};
  if (!code) return {false, "it ended before its game started"};
  return {false, "it ended with exit status " + std::to_string(*code) + " before its game started"};
}

}  // namespace

void RemoveWaiting(const LauncherFiles& files) {
  std::error_code ignored;
  std::filesystem::remove(files.next, ignored);
  std::filesystem::remove(files.next_manifest, ignored);
}

std::optional<WaitingLauncher> VerifiedWaiting(const LauncherFiles& files,
                                               const LauncherIdentity& self,
                                               const AccountRecord* record, bool running_is_next) {
  auto document = ReadRegularFile(files.next_manifest, update::kMaxManifestBytes + 1);
  if (!document) return std::nullopt;
  auto release = update::ReadLauncherManifest(*document, self.launcher_keys, self.release_file,
                                              /*check_expiry=*/false);
  // The waiting launcher itself finds its own serial there; any other finds a newer one.
  // The account's record is read only when a launcher waits: not on every start's way.
  const bool wanted =
      release && (running_is_next ? release->Serial == self.serial
                                  : release->Serial > self.serial &&
                                        !(record && record->Read().Refuses(release->Serial)));
  if (!wanted) return std::nullopt;
  // Checked through the handle that is then started or renamed: what was hashed is what runs.
  // The waiting launcher renames itself through its handle; another starts it through its own.
  auto program = running_is_next ? FileHandle::OpenRegularToMove(files.next)
                                 : FileHandle::OpenRegular(files.next);
  if (!program) return std::nullopt;
  if (!update::CheckOpenFile(*program, release->Files[0])) return std::nullopt;
  if (auto executable = program->Executable(); !executable || !*executable) return std::nullopt;
  return WaitingLauncher{std::move(*release), std::move(*program)};
}

Switch superviseSwitch(const LauncherFiles& files, const LauncherIdentity& self,
                       const AccountRecord& record, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment,
                       const std::function<void()>& release_lock, const SwitchLimits& limits) {
  if (self.launcher_keys.empty()) return {};
  auto waiting = VerifiedWaiting(files, self, &record, /*running_is_next=*/false);
  if (!waiting) {
    RemoveWaiting(files);
    return {};
  }
  // The previous program is kept, whole, before the new one may ever take the main name; with
  // no room for it, no switch this time.
  if (!CopyWhole(files.main, files.previous)) return {};
  const Supervised run =
      supervise(std::move(waiting->program), files.next, std::string(kHandedOverVariable) + "=1",
                arguments, environment, release_lock, limits);
  return {run.played ? SwitchOutcome::kNewPlayed : SwitchOutcome::kNewFailed,
          waiting->release.Serial, run.reason};
}

bool JudgeFailedSwitch(const Switch& failed, bool this_one_played, const LauncherFiles& files,
                       const AccountRecord& record) {
  if (failed.outcome != SwitchOutcome::kNewFailed) return false;
  bool refused = false;
  [[maybe_unused]] auto written = record.Update([&](LauncherRecord& updated) {
    refused = updated.CountFailedTry(failed.serial, this_one_played);
  });
  if (refused) RemoveWaiting(files);
  // The copy of this launcher made for the switch is no use while this one stays.
  std::error_code ignored;
  if (this_one_played) std::filesystem::remove(files.previous, ignored);
  return refused;
}

Result<ReleaseLock> lockAfterHandOver() {
  const auto give_up = std::chrono::steady_clock::now() + kSwitchRenameWait;
  while (true) {
    auto taken = lock();
    if (taken || std::chrono::steady_clock::now() >= give_up) return taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool takeMainName(const LauncherFiles& files, const LauncherIdentity& self,
                  const AccountRecord& record) {
  auto waiting = VerifiedWaiting(files, self, nullptr, /*running_is_next=*/true);
  if (!waiting) return false;  // it played, and the old program stays the player's
  if (!MoveOverMain(waiting->program, files.next, files.main)) return false;
  waiting.reset();
  std::error_code ignored;
  std::filesystem::remove(files.next_manifest, ignored);
  [[maybe_unused]] auto synced = SyncDirectory(files.main.parent_path());
  [[maybe_unused]] auto written =
      record.Update([&](LauncherRecord& updated) { updated.StartTrial(self.serial, 1); });
  return true;
}

bool restorePreviousIfFailing(const LauncherFiles& files, const LauncherIdentity& self,
                              const AccountRecord& record,
                              const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment,
                              const std::function<void()>& release_lock,
                              const SwitchLimits& limits) {
  auto previous = FileHandle::OpenRegular(files.previous);
  if (!previous) return false;
  LauncherRecord updated = record.Read();
  if (updated.trial_serial != self.serial) updated.StartTrial(self.serial, 0);
  if (updated.starts_without_game < kFailedStartsBeforeRestore) {
    ++updated.starts_without_game;
    [[maybe_unused]] auto written = record.Write(updated);
    return false;
  }
  if (auto executable = previous->Executable(); !executable || !*executable) return false;
  return supervise(std::move(*previous), files.previous,
                   std::string(kRestoringVariable) + "=" + std::to_string(self.serial), arguments,
                   environment, release_lock, limits)
      .played;
}

bool takeMainNameBack(const LauncherFiles& files) {
  auto program = FileHandle::OpenRegularToMove(files.previous);
  return program && MoveOverMain(*program, files.previous, files.main);
}

void RefuseFailingLauncher(std::int64_t failing_serial, const AccountRecord& record) {
  [[maybe_unused]] auto written = record.Update([&](LauncherRecord& updated) {
    updated.CountFailedTry(failing_serial, /*own_fault=*/true);
    updated.StartTrial(0, 0);
  });
}

void UncountStart(const LauncherIdentity& self, const AccountRecord& record) {
  LauncherRecord updated = record.Read();
  if (updated.trial_serial != self.serial || updated.starts_without_game == 0) return;
  --updated.starts_without_game;
  [[maybe_unused]] auto written = record.Write(updated);
}

void GameStartedOnTrial(const LauncherFiles& files, const LauncherIdentity& self,
                        const AccountRecord& record) {
  std::error_code error;
  const bool kept = std::filesystem::exists(std::filesystem::symlink_status(files.previous, error));
  LauncherRecord updated = record.Read();
  if (!kept && updated.trial_serial == 0) return;
  if (updated.trial_serial != self.serial) updated.StartTrial(self.serial, 0);
  updated.starts_without_game = 0;
  if (++updated.games >= kGamesBeforeTrialEnds) {
    std::filesystem::remove(files.previous, error);
    updated.StartTrial(0, 0);
  }
  [[maybe_unused]] auto written = record.Write(updated);
}

}  // namespace qvn::launcher
