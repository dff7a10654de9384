#include "cmd/launcher/update_pass.h"

#include <optional>

#include "cmd/launcher/smoke.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/scope_exit.h"
#include "update/client.h"
#include "update/download_cache.h"

namespace qvn::launcher {
namespace {

// Status writes that fail are ignored: the pass goes on as if they had succeeded.
void WriteStatus(const std::filesystem::path& status_file, const std::string& text) {
  [[maybe_unused]] auto written = WriteWholeFile(status_file, text, 0644);
}

// Steps that build, check and install the new release; the first failure ends them.
Status StageAndInstall(const update::Client& client, Signal& signal,
                       const std::filesystem::path& versions_directory,
                       const std::filesystem::path& staging_directory, const installed& build,
                       const update::LatestRelease& latest, update::DownloadCache& cache,
                       const PassWorld& world) {
  update::Counted staged = client.Stage(signal, build.directory, staging_directory, build.release,
                                        latest.release, &cache);
  if (!staged.status) return staged.status;
  // 0666, as the staged files: what the umask leaves, as in a folder unpacked from the ZIP.
  if (auto written = WriteWholeFile(staging_directory / "manifest.json", latest.document, 0666);
      !written) {
    return written;
  }
  // Downloaded and copied files carry no execute bits on POSIX; the smoke run must start it.
  if (auto executable = MakeExecutable(staging_directory / "game.exe"); !executable) {
    return executable;
  }
  // Every file on disk before the rename can publish it: after a power cut a version folder
  // with empty or partial files would be passed over, and its name, taken, would refuse the
  // same release at every later launch. Once the signal has fired the smoke run refuses to
  // start, so the pass can only fail: flushing a large copy first would only hold the exit up.
  if (signal.Fired()) return Fail(signal.Reason());
  for (const update::File& file : latest.release.Files) {
    if (auto synced = SyncFile(staging_directory / PathFromUtf8(file.Name)); !synced) {
      return synced;
    }
  }
  if (auto synced = SyncFile(staging_directory / "manifest.json"); !synced) return synced;
  if (auto smoked = smoke(signal, staging_directory, latest.release, world); !smoked) return smoked;
  // The folder's entries first, then the rename, then the versions folder that now names it.
  if (auto synced = SyncDirectory(staging_directory); !synced) return synced;
  if (auto renamed = RenameDirectoryNoReplace(
          staging_directory, versions_directory / PathFromUtf8("v" + latest.release.Version));
      !renamed) {
    return renamed;
  }
  // The build is in place and playable; a failed flush here cannot be undone by failing.
  [[maybe_unused]] auto synced = SyncDirectory(versions_directory);
  return {};
}

// Removes what killed launchers left behind: staging folders and smoke-run check folders whose
// last change is older than any pass can run. Younger ones may belong to a pass under way, in
// this or another logon, and stay.
void RemoveLeftovers(const std::filesystem::path& versions_directory,
                     const std::filesystem::path& temporary_directory) {
  RemoveStaleDirectories(versions_directory, kStagingPrefix, kLeftoverAge);
  RemoveStaleDirectories(temporary_directory, kCheckPrefix, kLeftoverAge);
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
  // At the start of every pass, whatever the check finds: a leftover of a release that has
  // since been installed would otherwise wait for a newer release to be noticed.
  RemoveLeftovers(versions_directory, settings.world.temporary_directory);

  auto http = HttpClient::Create(settings.http);
  if (!http) return;
  const update::Client client{settings.base_url, *http};

  std::optional<update::LatestRelease> latest;
  {
    Signal check(signal, settings.check_time_limit);
    auto fetched = client.Latest(check, key);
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

  WriteStatus(status_file, PreparingMessage(latest->release.Version));
  // Shared: the folder keeps its mode through the rename, and every account of a shared
  // install must be able to read the build.
  auto staging_directory =
      CreateUniqueDirectory(versions_directory, kStagingPrefix, DirectoryAccess::kShared);
  if (!staging_directory) {
    WriteStatus(status_file, kFailureMessage);
    return;
  }
  // After a successful rename nothing is left under the staging name; after a failure this
  // removes the partial build.
  ScopeExit remove_staging([&] { RemoveTree(*staging_directory); });
  Status installed_update;
  {
    update::DownloadCache cache =
        update::DownloadCache::Open(cache_folder, latest->release, latest->document);
    installed_update = StageAndInstall(client, signal, versions_directory, *staging_directory,
                                       build, *latest, cache, settings.world);
  }
  // Closed above, so that Windows can remove its files. Once the release is installed the
  // cache has served; on a disk too full for the release it would only hold the player's space.
  if (installed_update || installed_update.error().kind() == ErrorKind::kNoSpace) {
    update::DownloadCache::Remove(cache_folder);
  }
  WriteStatus(status_file, installed_update ? ReadyMessage(latest->release.Version)
                                            : std::string(kFailureMessage));
}

}  // namespace qvn::launcher
