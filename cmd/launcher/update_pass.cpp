#include "cmd/launcher/update_pass.h"

#include <optional>
#include <span>
#include <thread>

#include "cmd/launcher/smoke.h"
#include "platform/background_priority.h"
#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/unique_name.h"
#include "update/client.h"
#include "update/download_cache.h"
#include "update/server_layout.h"

namespace qvn::launcher {
namespace {

// Status writes that fail are ignored: the pass goes on as if they had succeeded.
void WriteStatus(const Journal& journal, const std::filesystem::path& status_file,
                 const std::string& text) {
  [[maybe_unused]] auto written = WriteWholeFile(status_file, text, 0644);
  journal.StatusWritten(text);
}

// A name in `parent` that begins with `prefix` and was free a moment ago (a rename that never
// replaces finds out whether it still is).
std::filesystem::path UniqueEntryName(const std::filesystem::path& parent,
                                      std::string_view prefix) {
  return parent / PathFromUtf8(std::string(prefix) + UniqueNamePart());
}

// Another account of a shared install may have installed the same release first, while this
// pass was staging it: its folder, when it verifies in full, is as good as the one this pass
// built.
bool AlreadyInstalled(Signal& signal, const std::filesystem::path& version_directory,
                      const update::Release& release, std::span<const std::uint8_t> key) {
  auto other = ReadVersionDirectory(version_directory, key);
  if (!other || other->release.Serial != release.Serial) return false;
  return OpenAndCheck(other->directory, other->release, &signal).has_value();
}

// Steps that build, check and install the new release; the first failure ends them.
Status StageAndInstall(const update::Client& client, Signal& signal,
                       const std::filesystem::path& versions_directory, DirectoryHandle& staging,
                       const installed& build, const update::LatestRelease& latest,
                       std::span<const std::uint8_t> key, update::DownloadCache& cache,
                       const PassWorld& world) {
  // On a thread of its own at the least weight: staging has no time limit that a game keeping
  // every core busy could make it miss; this thread keeps its priority for the smoke run.
  update::Staged staged;
  std::thread([&] {
    [[maybe_unused]] auto lowered = LowerThreadToBackground(kStagingNice);
    staged = client.Stage(signal, build.directory, staging, build.release, latest.release, &cache,
                          kGameExecutable);
  }).join();
  if (!staged.status) return staged.status;
  if (auto written = WriteNewFileIn(staging, "manifest.json", latest.document, kManifestMode);
      !written) {
    return written;
  }
  // Every file on disk before the rename can publish it: after a power cut a version folder
  // with empty or partial files would be passed over, and its name, taken, would refuse the
  // same release at every later launch. Staging flushed each file as it checked it.
  if (auto synced = staging.SyncFile("manifest.json"); !synced) return synced;
  Status smoked;
  {
    // The smoke run starts from the handles that staging checked: the bytes that were checked
    // are the bytes that run, and none is read again. The folder's handle lends itself to the
    // build for the run, and every file is closed before the rename (Windows renames no folder
    // whose files are open).
    OpenBuild checked{std::move(staging), std::move(staged.files)};
    smoked = world.journal.SmokeRun([&] { return smoke(signal, checked, world); });
    staging = std::move(checked.directory);
  }
  if (!smoked) {
    // A release whose complete, verified build keeps failing its smoke run must not keep a
    // whole copy in the cache for as long as it is on offer. A run cut short by the player's
    // quitting says nothing about the build.
    if (!signal.Fired()) cache.NoteFailedSmokeRun();
    return smoked;
  }
  // The folder's entries first, then the rename, then the versions folder that now names it.
  if (auto synced = staging.Sync(); !synced) return synced;
  const auto version_directory =
      versions_directory / PathFromUtf8(update::VersionFolderName(latest.release.Version));
  if (auto renamed = staging.RenameNoReplace(version_directory); !renamed) {
    if (renamed.error().kind() == ErrorKind::kAlreadyExists &&
        AlreadyInstalled(signal, version_directory, latest.release, key)) {
      return {};
    }
    return renamed;
  }
  // The build is in place and playable; a failed flush here cannot be undone by failing.
  [[maybe_unused]] auto synced = SyncDirectory(versions_directory);
  world.journal.Renamed(version_directory);
  return {};
}

// Removes what killed launchers left behind: staging folders and smoke-run check folders whose
// last change is older than any pass can run (younger ones may belong to a pass under way, in
// this or another logon, and stay), and staging folders that a pass set aside for removal,
// whatever their age. Only this user's folders go.
void RemoveLeftovers(const std::filesystem::path& versions_directory,
                     const std::filesystem::path& temporary_directory) {
  RemoveStaleDirectories(versions_directory, kDiscardedPrefix, std::chrono::seconds(0));
  RemoveStaleDirectories(versions_directory, kStagingPrefix, kLeftoverAge);
  RemoveStaleDirectories(temporary_directory, kCheckPrefix, kLeftoverAge);
}

// A staging folder that was not installed: renamed aside in one step, then removed unless the
// player's game has ended. A 2 GiB build takes a while to remove, and the launcher's exit
// must not wait for it: what is left goes at the next pass.
void DiscardStaging(Signal& signal, const std::filesystem::path& versions_directory,
                    DirectoryHandle staging) {
  if (staging.RenameNoReplace(UniqueEntryName(versions_directory, kDiscardedPrefix))) {
    const std::filesystem::path discarded = staging.path();
    // Closed first: Windows removes no folder that is held open.
    { DirectoryHandle closing = std::move(staging); }
    if (!signal.Fired()) RemoveTree(discarded);
    return;
  }
  const std::filesystem::path path = staging.path();
  { DirectoryHandle closing = std::move(staging); }
  RemoveTree(path);
}

}  // namespace

std::string PreparingMessage(const std::string& version) {
  return "Preparing v" + version + " in the background";
}

std::string ReadyMessage(const std::string& version) {
  return "v" + version + " is ready. Reopen Quorvane to apply it.";
}

void stageUpdate(Signal& signal, const std::filesystem::path& versions_directory,
                 const std::filesystem::path& status_file, const std::vector<std::uint8_t>& key,
                 const installed& build, const UpdateSettings& settings) {
  const Journal& journal = settings.world.journal;
  const PassRecord record(journal, signal);
  // At the start of every pass, whatever the check finds: a leftover of a release that has
  // since been installed would otherwise wait for a newer release to be noticed.
  RemoveLeftovers(versions_directory, settings.world.temporary_directory);

  auto http = HttpClient::Create(settings.http);
  journal.StepFailed("HTTP client", http);
  if (!http) return;
  const update::Client client{settings.base_url, *http, journal.stage_events()};

  std::optional<update::LatestRelease> latest;
  {
    Signal check(signal, settings.check_time_limit);
    auto fetched = client.Latest(check, key);
    journal.CheckDone(fetched, build.release);
    if (!fetched) return;
    latest = std::move(*fetched);
  }
  const auto cache_folder = versions_directory / kDownloadCacheName;
  // Whatever the cache holds is for this build or an older one, or for a release withdrawn.
  if (build.release.Serial >= latest->release.Serial ||
      latest->release.Version == build.release.Version) {
    update::DownloadCache::Remove(cache_folder);
    return;
  }

  WriteStatus(journal, status_file, PreparingMessage(latest->release.Version));
  // Only the player may write in it while it is filled, and what it holds when it becomes a
  // version folder can be read, but not changed, by every account of a shared install.
  auto staging =
      DirectoryHandle::CreateUnique(versions_directory, kStagingPrefix, kBuildDirectoryMode);
  journal.StepFailed("staging folder", staging);
  if (!staging) {
    WriteStatus(journal, status_file, kFailureMessage);
    return;
  }
  Status installed_update;
  {
    update::DownloadCache cache =
        update::DownloadCache::Open(cache_folder, latest->release, latest->document);
    installed_update = StageAndInstall(client, signal, versions_directory, *staging, build, *latest,
                                       key, cache, settings.world);
    // The whole downloads that a build which will not be installed holds go back to the cache,
    // by renames: the next pass starts from them instead of from the server.
    if (!installed_update) cache.Reclaim(*staging);
  }
  journal.StepFailed("staging", installed_update);
  // Closed above, so that Windows can remove its files. Once the release is installed the
  // cache has served; on a disk too full for the release it would only hold the player's space.
  if (installed_update || installed_update.error().kind() == ErrorKind::kNoSpace) {
    update::DownloadCache::Remove(cache_folder);
  }
  // A build renamed into place is the new version folder; a partial build, or one made twice
  // because another account's pass installed the release first, goes.
  const bool renamed = staging->path().filename() ==
                       PathFromUtf8(update::VersionFolderName(latest->release.Version));
  if (!renamed) DiscardStaging(signal, versions_directory, std::move(*staging));
  WriteStatus(
      journal, status_file,
      installed_update ? ReadyMessage(latest->release.Version) : std::string(kFailureMessage));
}

}  // namespace qvn::launcher
