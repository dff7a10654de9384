#include "cmd/launcher/update_pass.h"

#include <optional>

#include "cmd/launcher/smoke.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/scope_exit.h"
#include "update/client.h"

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
                       const update::LatestRelease& latest) {
  update::Counted staged = client.Stage(signal, build.directory, staging_directory,
                                        build.release, latest.release);
  if (!staged.status) return staged.status;
  if (auto written = WriteWholeFile(staging_directory / "manifest.json", latest.document, 0644);
      !written) {
    return written;
  }
  // Downloaded and copied files carry no execute bits on POSIX; the smoke run must start it.
  if (auto executable = MakeExecutable(staging_directory / "game.exe"); !executable) {
    return executable;
  }
  if (auto smoked = smoke(signal, staging_directory); !smoked) return smoked;
  return RenameDirectoryNoReplace(staging_directory,
                                  versions_directory / PathFromUtf8("v" + latest.release.Version));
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
  if (build.release.Serial >= latest->release.Serial) return;
  if (latest->release.Version == build.release.Version) return;

  WriteStatus(status_file, PreparingMessage(latest->release.Version));
  auto staging_directory = CreateUniqueDirectory(versions_directory, ".staging-");
  if (!staging_directory) {
    WriteStatus(status_file, kFailureMessage);
    return;
  }
  // After a successful rename nothing is left under the staging name; after a failure this
  // removes the partial build.
  ScopeExit remove_staging([&] { RemoveTree(*staging_directory); });
  Status installed_update =
      StageAndInstall(client, signal, versions_directory, *staging_directory, build, *latest);
  WriteStatus(status_file, installed_update ? ReadyMessage(latest->release.Version)
                                            : std::string(kFailureMessage));
}

}  // namespace qvn::launcher
