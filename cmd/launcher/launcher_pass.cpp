// The pass's launcher part: fetch, check and try a new launcher; put it beside the running one.
#include <algorithm>
#include <chrono>
#include <span>
#include <string>

#include "cmd/launcher/journal.h"
#include "cmd/launcher/self_update.h"
#include "cmd/launcher/update_pass.h"
#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/unique_name.h"
#include "update/checked_file.h"
#include "update/client.h"
#include "update/integrity.h"
#include "update/launcher_release.h"
#include "update/manifest.h"

namespace qvn::launcher {
namespace {

// Whether the launcher waiting beside is this very release already.
bool AlreadyWaiting(const LauncherFiles& files, const update::LatestRelease& latest) {
  auto waiting = ReadRegularFile(files.next_manifest, update::kMaxManifestBytes + 1);
  return waiting && *waiting == latest.document &&
         FileSize(files.next).value_or(-1) == latest.release.Files[0].Bytes;
}

// The program downloaded into `staging` (continuing what an earlier pass kept in the cache),
// checked where it was written and made executable; it is checked once more through the
// handle that renames it beside the player's launcher and starts it. A file cut off by the end
// of the pass goes back to the cache for the next pass.
Status Download(Signal& signal, const update::Client& client, const DirectoryHandle& staging,
                const update::LatestRelease& latest, update::DownloadCache& cache,
                const Journal& journal) {
  const update::File& file = latest.release.Files[0];
  update::KeptFile kept = cache.File(0);
  update::StagedFile staged = update::DownloadWhole(
      client, signal, update::LauncherFilePath(latest.release.Version, file.Name), staging,
      PathFromUtf8(file.Name), file, update::FileRole::kData, kept);
  Status outcome = staged.checked ? Status() : Status(Fail(staged.checked.error()));
  if (!staged.checked && signal.Fired()) cache.Reclaim(staging);
  if (staged.checked) {
    outcome = staged.checked->handle.AllowExecute();
    if (!outcome) kept.ForgetPrefix();
  }
  journal.LauncherDownload(
      latest.release.Serial, staged.count,
      staged.checked ? std::max<std::int64_t>(0, file.Bytes - staged.count) : 0, outcome);
  return outcome;
}

// What a try in check mode came to.
struct TryOutcome {
  enum Verdict { kPassed, kOwnFault, kUnsure, kCancelled } verdict;
  std::string reason;
};

// Whether the build this start plays is still where it was, as it was: a check that found no
// build while it is there failed by itself.
bool StillThere(const installed& chosen, std::span<const std::uint8_t> release_keys) {
  auto again = ReadVersionDirectory(chosen.directory, release_keys);
  return again && again->release.Serial == chosen.release.Serial && FilesAtTheirLengths(chosen);
}

// Judges a check run's exit code: a failure is the new launcher's own unless what it checked
// was out of order at the time, as far as this launcher can tell now.
TryOutcome Judge(std::uint32_t code, Signal& signal, const update::Client& client,
                 const update::LatestRelease& offered, const LauncherPassInputs& inputs) {
  switch (code) {
    case kSelfCheckPassed:
      return {TryOutcome::kPassed, ""};
    case kSelfCheckServerFailed: {
      // This launcher's server still serves both documents, the same launcher.json among them:
      // the new launcher talks to another server, or trusts other roots.
      Signal check(signal, inputs.check_time_limit);
      auto again =
          client.LatestLauncher(check, inputs.self.launcher_keys, inputs.self.release_file);
      if (again && again->document == offered.document &&
          client.Latest(check, inputs.release_keys)) {
        return {TryOutcome::kOwnFault, "it cannot fetch its updates from its own server"};
      }
      return {TryOutcome::kUnsure, "the update server could not be checked"};
    }
    case kSelfCheckNoBuild:
      if (StillThere(inputs.chosen, inputs.release_keys)) {
        return {TryOutcome::kOwnFault, "it finds no installed build it can verify"};
      }
      return {TryOutcome::kUnsure, "the installed build changed during its check"};
    default:
      return {TryOutcome::kOwnFault, "its check ended with exit status " + std::to_string(code)};
  }
}

// Starts the program from its checked handle in check mode and judges how it ended. It runs
// from its place beside the player's launcher, where it finds the launcher folder as a start
// does.
TryOutcome TryInCheckMode(Signal& signal, const FileHandle& program, const update::Client& client,
                          const update::LatestRelease& offered, const LauncherPassInputs& inputs,
                          const PassWorld& world) {
  auto launcher_folder = DirectoryHandle::Open(inputs.files.main.parent_path());
  if (!launcher_folder) return {TryOutcome::kUnsure, launcher_folder.error().message()};
  ProcessOptions run;
  run.executable = inputs.files.next;
  run.executable_file = &program;
  run.arguments = {PathToUtf8(inputs.files.next)};
  run.working_directory_handle = &*launcher_folder;
  run.environment = world.environment;
  run.environment.push_back(std::string(kSelfCheckVariable) + "=" +
                            OfferedDocumentHash(offered.document));
  run.kill_scope = KillScope::kGroup;
  run.priority = ProcessPriority::kBackground;
  Signal limit(signal, inputs.try_limit);
  auto process = Process::Start(run, &limit);
  if (signal.Fired()) return {TryOutcome::kCancelled, ""};
  if (!process) {
    return {TryOutcome::kUnsure, "the system did not start it: " + process.error().message()};
  }
  auto code = process->Wait(&limit);
  if (signal.Fired()) return {TryOutcome::kCancelled, ""};
  if (!code) return {TryOutcome::kUnsure, "its check did not end in time"};
  return Judge(*code, signal, client, offered, inputs);
}

// The checked program renamed, through a handle checked again, to its waiting place beside the
// player's launcher, without a manifest: no start takes it for a waiting launcher yet. Returns
// it open there as a regular file and checked once more: the handle it is started from (on
// Windows one that shares reading only, as every started program's).
Result<FileHandle> MoveBeside(const LauncherFiles& files, const DirectoryHandle& launcher_folder,
                              const DirectoryHandle& staging, const update::File& file) {
  [[maybe_unused]] auto removed = launcher_folder.RemoveFile(files.next_manifest.filename());
  const std::filesystem::path staged = staging.path() / PathFromUtf8(file.Name);
  {
    auto moving = FileHandle::OpenRegularToMove(staged);
    if (!moving) return Fail(moving.error());
    if (auto checked = update::CheckOpenFile(*moving, file); !checked) {
      return Fail(checked.error());
    }
    if (auto moved = moving->MoveTo(staged, files.next); !moved) return Fail(moved.error());
  }
  auto program = FileHandle::OpenRegular(files.next);
  if (!program) return Fail(program.error());
  if (auto checked = update::CheckOpenFile(*program, file); !checked) return Fail(checked.error());
  return program;
}

// The manifest, written new in staging and moved beside the checked program, through the two
// folders' handles and never over anything planted there: the launcher now waits.
Status PutManifestBeside(const LauncherFiles& files, const DirectoryHandle& launcher_folder,
                         const DirectoryHandle& staging, const update::LatestRelease& latest) {
  const std::filesystem::path manifest = "launcher.json";
  if (auto written = WriteNewFileIn(staging, manifest, latest.document, kManifestMode); !written) {
    return written;
  }
  if (auto synced = staging.SyncFile(manifest); !synced) return synced;
  if (auto moved = staging.MoveFileTo(manifest, launcher_folder, files.next_manifest.filename());
      !moved) {
    return moved;
  }
  return launcher_folder.Sync();
}

// Whether this account may make files in the launcher folder: a folder it cannot write would
// have every pass download the launcher again for nothing.
bool CanWrite(const DirectoryHandle& folder) {
  const std::filesystem::path probe = PathFromUtf8(".launcher-write-probe-" + UniqueNamePart());
  if (!WriteNewFileIn(folder, probe, "", 0600)) return false;
  [[maybe_unused]] auto removed = folder.RemoveFile(probe);
  return true;
}

}  // namespace

LauncherPassOutcome updateLauncher(Signal& signal, const update::Client& client,
                                   const LauncherPassInputs& inputs, const PassWorld& world) {
  const LauncherFiles& files = inputs.files;
  const LauncherIdentity& self = inputs.self;
  if (self.launcher_keys.empty() || signal.Fired()) return LauncherPassOutcome::kNothing;
  std::optional<update::LatestRelease> latest;
  const Journal& journal = world.journal;
  {
    Signal check(signal, inputs.check_time_limit);
    auto fetched = client.LatestLauncher(check, self.launcher_keys, self.release_file);
    if (!fetched) {
      journal.LauncherCheck(0, "failed: " + fetched.error().message());
      return LauncherPassOutcome::kNothing;
    }
    latest = std::move(*fetched);
  }
  const std::int64_t serial = latest->release.Serial;
  const auto cache_folder = inputs.versions / kLauncherCacheName;
  if (serial <= self.serial || inputs.record.Read().Refuses(serial)) {
    journal.LauncherCheck(serial, serial <= self.serial ? "not newer" : "refused before");
    update::DownloadCache::Remove(cache_folder);
    return LauncherPassOutcome::kNothing;
  }
  if (AlreadyWaiting(files, *latest)) {
    journal.LauncherCheck(serial, "already waiting");
    return LauncherPassOutcome::kWaiting;
  }
  auto launcher_folder = DirectoryHandle::Open(files.main.parent_path());
  if (!launcher_folder || !CanWrite(*launcher_folder)) {
    journal.LauncherCheck(serial, "newer, but this account cannot write the launcher folder");
    return LauncherPassOutcome::kNothing;
  }
  journal.LauncherCheck(serial, "newer");

  auto staging =
      DirectoryHandle::CreateUnique(inputs.versions, kStagingPrefix, kBuildDirectoryMode);
  if (!staging) return LauncherPassOutcome::kFailed;
  const std::filesystem::path staging_path = staging->path();
  LauncherPassOutcome outcome = LauncherPassOutcome::kFailed;
  {
    update::DownloadCache cache =
        update::DownloadCache::Open(cache_folder, latest->release, latest->document);
    std::optional<FileHandle> program;
    if (Download(signal, client, *staging, *latest, cache, journal)) {
      auto beside = MoveBeside(files, *launcher_folder, *staging, latest->release.Files[0]);
      if (beside) program = std::move(*beside);
    }
    if (program) {
      const auto started = Journal::Clock::now();
      const TryOutcome tried = TryInCheckMode(signal, *program, client, *latest, inputs, world);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Journal::Clock::now() - started);
      if (tried.verdict == TryOutcome::kPassed) {
        journal.LauncherTry(serial, "passed", took, "");
        outcome = PutManifestBeside(files, *launcher_folder, *staging, *latest)
                      ? LauncherPassOutcome::kWaiting
                      : LauncherPassOutcome::kFailed;
      } else if (tried.verdict != TryOutcome::kCancelled) {
        // Counted in the record as it is now: another launcher of the account may have written
        // it during the try.
        bool refused = false;
        [[maybe_unused]] auto written = inputs.record.Update([&](LauncherRecord& record) {
          refused = record.CountFailedTry(serial, tried.verdict == TryOutcome::kOwnFault);
        });
        journal.LauncherTry(serial, refused ? "refused" : "tried again later", took, tried.reason);
        if (refused) journal.LauncherRefused(serial, tried.reason);
        outcome = refused ? LauncherPassOutcome::kRefused : LauncherPassOutcome::kTryAgain;
      }
      // A refused launcher's bytes are no use; a launcher tried again later is fetched again.
      if (outcome != LauncherPassOutcome::kFailed) cache.Discard();
    }
    program.reset();  // closed: Windows removes no file held open
    if (outcome != LauncherPassOutcome::kWaiting) {
      [[maybe_unused]] auto removed = launcher_folder->RemoveFile(files.next.filename());
    }
  }
  { DirectoryHandle closing = std::move(*staging); }
  RemoveTree(staging_path);
  return outcome;
}

}  // namespace qvn::launcher
