// Check mode: a new launcher proves, with its own compiled settings and before it may replace
// the player's launcher, that it can start a game here and fetch the launcher after it.
#include <algorithm>
#include <span>
#include <string>

#include "cmd/launcher/installed.h"
#include "cmd/launcher/launch.h"
#include "cmd/launcher/self_update.h"
#include "cmd/launcher/update_pass.h"
#include "platform/crypto.h"
#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/http.h"
#include "update/client.h"
#include "update/hex.h"
#include "update/key_list.h"

namespace qvn::launcher {
namespace {

// Whether a build whose signed manifest verifies with `keys` has all its files in place at their
// lengths: what a start needs, short of hashing them again.
bool ABuildIsThere(const std::filesystem::path& versions, std::span<const std::uint8_t> keys) {
  std::vector<installed> builds;
  std::error_code error;
  for (std::filesystem::directory_iterator it(versions, error), end; !error && it != end;
       it.increment(error)) {
    if (auto build = ReadVersionDirectory(it->path(), keys)) builds.push_back(std::move(*build));
  }
  return std::ranges::any_of(builds, FilesAtTheirLengths);
}

}  // namespace

int SelfCheck(const std::filesystem::path& folder, const LauncherSettings& settings,
              std::string_view offered, Signal& signal) {
  const auto release_keys = DecodeReleaseKey(settings.release_key_hex);
  if (!release_keys) return kSelfCheckOwnFault;
  // A launcher that could not verify the next launcher release could never be fixed.
  const LauncherIdentity self = IdentityOf(settings, *release_keys);
  if (self.launcher_keys.empty()) return kSelfCheckOwnFault;

  const UpdateSettings update = UpdateSettingsOf(settings);
  auto http = HttpClient::Create(update.http);
  if (!http) return kSelfCheckServerFailed;
  const update::Client client{update.base_url, *http};
  {
    Signal check(signal, update.check_time_limit);
    auto launcher = client.LatestLauncher(check, self.launcher_keys, self.release_file);
    if (!launcher) return kSelfCheckServerFailed;
    // Another document than the one that offered it: its server is another one, or the studio
    // has published since; the launcher that tries it tells which.
    if (offered != "1" && OfferedDocumentHash(launcher->document) != offered) {
      return kSelfCheckServerFailed;
    }
    if (launcher->release.Serial != self.serial ||
        launcher->release.Version != settings.launcher_version) {
      return kSelfCheckOwnFault;
    }
  }
  {
    Signal check(signal, update.check_time_limit);
    if (!client.Latest(check, *release_keys)) return kSelfCheckServerFailed;
  }
  return ABuildIsThere(folder / "versions", *release_keys) ? kSelfCheckPassed : kSelfCheckNoBuild;
}

std::string OfferedDocumentHash(std::string_view document) {
  return update::HexEncode(Sha256Of(std::as_bytes(std::span(document))));
}

}  // namespace qvn::launcher
