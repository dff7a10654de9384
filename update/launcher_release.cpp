// The launcher release reader. It shares the envelope's signature check with ReadManifest, so a
// launcher release's payload is parsed only after one of the launcher keys verified it.
#include "update/launcher_release.h"

#include "update/manifest.h"
#include "update/patterns.h"
#include "update/release_json.h"

namespace qvn::update {

Status validateLauncher(const Release& release, std::string_view file_name) {
  if (release.Kind != kLauncherKind) return Fail("not a launcher release");
  if (release.Schema != 1 || !versionPattern.Matches(release.Version) || release.Serial < 1 ||
      release.Expires.IsZero() || release.Files.size() != 1) {
    return Fail("invalid release metadata");
  }
  if (release.Files[0].Name != file_name) return Fail("unexpected release paths");
  return ValidateFile(release.Files[0]);
}

Result<Release> ReadLauncherManifest(std::string_view document,
                                     std::span<const std::uint8_t> launcher_keys,
                                     std::string_view file_name, bool check_expiry,
                                     Timestamp (*clock)()) {
  auto release = ReadSignedRelease(document, launcher_keys, check_expiry, clock);
  if (!release) return release;
  if (auto valid = validateLauncher(*release, file_name); !valid) return Fail(valid.error());
  return release;
}

}  // namespace qvn::update
