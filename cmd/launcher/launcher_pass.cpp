// The pass's launcher part: fetch, check and try a new launcher; put it beside the running one.
#include <string>

#include "cmd/launcher/open_build.h"
#include "cmd/launcher/self_update.h"
#include "cmd/launcher/update_pass.h"
#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "update/launcher_release.h"
#include "update/manifest.h"

namespace qvn::launcher {
namespace {

// Whether the launcher waiting beside is this very release already.
bool AlreadyWaiting(const LauncherFiles& files, const update::LatestRelease& latest) {
  auto waiting = ReadWholeFile(files.next_manifest, update::kMaxManifestBytes + 1);
  return waiting && *waiting == latest.document &&
         FileSize(files.next).value_or(-1) == latest.release.Files[0].Bytes;
}

// The whole program into `staging`, continuing what an earlier pass kept in the cache: it is
// written into the cache and moved into staging once complete. A cache that cannot continue
// (the server refused the range) starts over; without a cache the file goes straight to staging.
Status Download(Signal& signal, const update::Client& client, const DirectoryHandle& staging,
                const update::LatestRelease& latest, update::DownloadCache& cache) {
  const update::File& file = latest.release.Files[0];
  const std::string path = update::LauncherFilePath(latest.release.Version, file.Name);
  const auto name = PathFromUtf8(file.Name);
  update::KeptFile kept = cache.File(0);
  if (kept.enabled()) {
    const bool continued = kept.Prefix() > 0;
    update::Client::Resumed got = client.download(signal, path, file, kept);
    if (got.start_over && continued) {
      kept.ForgetPrefix();
      got = client.download(signal, path, file, kept);
    }
    if (!got.counted.status) return got.counted.status;
    return kept.MoveInto(staging, name);
  }
  return client.full(signal, path, staging, name, file).status;
}

// Starts the checked program in check mode, its working folder the launcher folder, and waits.
Status TryInCheckMode(Signal& signal, const OpenBuild& program, const std::filesystem::path& folder,
                      const PassWorld& world) {
  auto launcher_folder = DirectoryHandle::Open(folder);
  if (!launcher_folder) return Fail(launcher_folder.error());
  ProcessOptions run = program.GameProcess();
  run.arguments = {PathToUtf8(run.executable)};
  run.working_directory = folder;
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

// The manifest first, then the program: a program beside a manifest that does not describe it
// is refused at the start, so any state between the two renames is harmless.
Status PutBeside(const LauncherFiles& files, const DirectoryHandle& staging,
                 const update::LatestRelease& latest) {
  const std::filesystem::path manifest = staging.path() / "launcher.json";
  if (auto written = WriteWholeFile(manifest, latest.document, kManifestMode); !written) {
    return written;
  }
  if (auto synced = SyncFile(manifest); !synced) return synced;
  if (auto synced = staging.SyncFile(PathFromUtf8(latest.release.Files[0].Name)); !synced) {
    return synced;
  }
  if (auto moved = RenameFileReplacing(manifest, files.next_manifest); !moved) return moved;
  const auto program = staging.path() / PathFromUtf8(latest.release.Files[0].Name);
  if (auto moved = RenameFileReplacing(program, files.next); !moved) return moved;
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
    if (downloaded) {
      downloaded = [&]() -> Status {
        auto file = FileHandle::OpenRegularIn(*staging, PathFromUtf8(self.release_file));
        if (!file) return Fail(file.error());
        return file->AllowExecute();
      }();
    }
    Status tried = downloaded;
    if (downloaded) {
      // Opened and checked once; the check run starts what was hashed. The handles are closed
      // before the rename below (Windows refuses to rename a file held open).
      auto program = OpenAndCheck(staging_path, latest->release, &signal, self.release_file);
      tried = program ? TryInCheckMode(signal, *program, files.main.parent_path(), world)
                      : Status(Fail(program.error()));
      if (!program) downloaded = Fail(program.error());
    }
    if (downloaded && !tried && !signal.Fired()) {
      // Never tried again: the serial is refused, and the cache of its bytes goes.
      [[maybe_unused]] auto recorded = WriteWholeFile(
          versions / kRefusedLauncherName, std::to_string(latest->release.Serial) + "\n", 0644);
      outcome = LauncherPassOutcome::kRefused;
      cache.Discard();
    }
    if (tried) {
      outcome = PutBeside(files, *staging, *latest) ? LauncherPassOutcome::kWaiting
                                                    : LauncherPassOutcome::kFailed;
      if (outcome == LauncherPassOutcome::kWaiting) cache.Discard();
    }
  }
  { DirectoryHandle closing = std::move(*staging); }
  RemoveTree(staging_path);
  return outcome;
}

}  // namespace qvn::launcher
