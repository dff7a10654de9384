// The pass's launcher part: fetch, check and try a new launcher; put it beside the running one.
#include <string>

#include "cmd/launcher/self_update.h"
#include "cmd/launcher/update_pass.h"
#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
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
                const update::LatestRelease& latest, update::DownloadCache& cache) {
  const update::File& file = latest.release.Files[0];
  update::KeptFile kept = cache.File(0);
  auto checked = update::DownloadWhole(
                     client, signal, update::LauncherFilePath(latest.release.Version, file.Name),
                     staging, PathFromUtf8(file.Name), file, update::FileRole::kData, kept)
                     .checked;
  if (!checked) {
    if (signal.Fired()) cache.Reclaim(staging);
    return Fail(checked.error());
  }
  Status executable = checked->handle.AllowExecute();
  if (!executable) kept.ForgetPrefix();
  return executable;
}

// Starts the program from its checked handle in check mode and waits. It runs from its place
// beside the player's launcher, where it finds the launcher folder as a start does.
Status TryInCheckMode(Signal& signal, const FileHandle& program, const LauncherFiles& files,
                      const PassWorld& world) {
  auto launcher_folder = DirectoryHandle::Open(files.main.parent_path());
  if (!launcher_folder) return Fail(launcher_folder.error());
  ProcessOptions run;
  run.executable = files.next;
  run.executable_file = &program;
  run.arguments = {PathToUtf8(files.next)};
  run.working_directory_handle = &*launcher_folder;
  run.environment = world.environment;
  run.environment.push_back(std::string(kSelfCheckVariable) + "=1");
  run.kill_scope = KillScope::kGroup;
  run.priority = ProcessPriority::kBackground;
  Signal limit(signal, kSelfCheckTimeLimit);
  auto process = Process::Start(run, &limit);
  if (!process) return Fail(process.error());
  auto code = process->Wait(&limit);
  if (!code) return Fail(code.error());
  if (*code != 0)
    return Fail("the new launcher's check ended with exit status " + std::to_string(*code));
  return {};
}

// The checked program renamed, through a handle checked again, to its waiting place beside the
// player's launcher, without a manifest: no start takes it for a waiting launcher yet. Returns
// it open there as a regular file and checked once more: the handle it is started from (on
// Windows one that shares reading only, as every started program's).
Result<FileHandle> MoveBeside(const LauncherFiles& files, const DirectoryHandle& staging,
                              const update::File& file) {
  std::error_code ignored;
  std::filesystem::remove(files.next_manifest, ignored);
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

// The manifest, written in staging and renamed beside the checked program: the launcher now
// waits.
Status PutManifestBeside(const LauncherFiles& files, const DirectoryHandle& staging,
                         const update::LatestRelease& latest) {
  const std::filesystem::path manifest = staging.path() / "launcher.json";
  if (auto written = WriteWholeFile(manifest, latest.document, kManifestMode); !written) {
    return written;
  }
  if (auto synced = SyncFile(manifest); !synced) return synced;
  if (auto moved = RenameFileReplacing(manifest, files.next_manifest); !moved) return moved;
  return SyncDirectory(files.main.parent_path());
}

}  // namespace

LauncherPassOutcome updateLauncher(Signal& signal, const update::Client& client,
                                   std::chrono::milliseconds check_time_limit,
                                   const LauncherFiles& files,
                                   const std::filesystem::path& versions,
                                   const LauncherIdentity& self, const PassWorld& world) {
  if (self.launcher_keys.empty() || signal.Fired()) return LauncherPassOutcome::kNothing;
  std::optional<update::LatestRelease> latest;
  {
    Signal check(signal, check_time_limit);
    auto fetched = client.LatestLauncher(check, self.launcher_keys, self.release_file);
    if (!fetched) return LauncherPassOutcome::kNothing;
    latest = std::move(*fetched);
  }
  const auto cache_folder = versions / kLauncherCacheName;
  if (latest->release.Serial <= self.serial || latest->release.Serial == RefusedSerial(versions)) {
    update::DownloadCache::Remove(cache_folder);
    return LauncherPassOutcome::kNothing;
  }
  if (AlreadyWaiting(files, *latest)) return LauncherPassOutcome::kWaiting;

  auto staging = DirectoryHandle::CreateUnique(versions, kStagingPrefix, kBuildDirectoryMode);
  if (!staging) return LauncherPassOutcome::kFailed;
  const std::filesystem::path staging_path = staging->path();
  LauncherPassOutcome outcome = LauncherPassOutcome::kFailed;
  {
    update::DownloadCache cache =
        update::DownloadCache::Open(cache_folder, latest->release, latest->document);
    Status downloaded = Download(signal, client, *staging, *latest, cache);
    Status tried = downloaded;
    std::optional<FileHandle> program;
    if (downloaded) {
      auto beside = MoveBeside(files, *staging, latest->release.Files[0]);
      if (beside) program = std::move(*beside);
      downloaded = beside ? Status() : Status(Fail(beside.error()));
      tried = beside ? TryInCheckMode(signal, *program, files, world) : downloaded;
    }
    if (downloaded && !tried && !signal.Fired()) {
      // Never tried again: the serial is refused, and the cache of its bytes goes.
      [[maybe_unused]] auto recorded = WriteWholeFile(
          versions / kRefusedLauncherName, std::to_string(latest->release.Serial) + "\n", 0644);
      outcome = LauncherPassOutcome::kRefused;
      cache.Discard();
    }
    if (tried) {
      outcome = PutManifestBeside(files, *staging, *latest) ? LauncherPassOutcome::kWaiting
                                                            : LauncherPassOutcome::kFailed;
      if (outcome == LauncherPassOutcome::kWaiting) cache.Discard();
    }
    program.reset();  // closed: Windows removes no file held open
    if (outcome != LauncherPassOutcome::kWaiting) {
      std::error_code ignored;
      std::filesystem::remove(files.next, ignored);
    }
  }
  { DirectoryHandle closing = std::move(*staging); }
  RemoveTree(staging_path);
  return outcome;
}

}  // namespace qvn::launcher
