// qvn-release package: the ZIP that players download, made from the latest published release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qvn::release_tool {

struct PackageOptions {
  std::vector<std::uint8_t> key;   // the 32-byte public key the release must verify with
  std::filesystem::path root;      // server root holding the published release
  std::filesystem::path launcher;  // launcher.exe built with that key (signed, when it is);
                                   // empty: the one the published launcher.json names
  std::vector<std::uint8_t> launcher_keys;  // the launcher keys, when `launcher` is empty
  std::filesystem::path out;                // the ZIP to write
};

// Writes `out` with launcher.exe at the top and versions/v<Version>/ holding the latest
// published release's manifest.json, game.exe and game.pck, after checking them with `key` as
// a launcher does. Without `launcher`, the launcher.exe of the published launcher release
// (launchers/v<Version>/), checked with `launcher_keys` with its kept manifest. A file is
// deflated (at libzip's level) when that makes it smaller and stored as it is otherwise
// (DeflateShrinks); entries are sorted, with fixed times and modes, so the same inputs give the
// same bytes. The ZIP is written under a temporary name beside `out` and renamed when complete;
// on failure nothing is left. Shows progress on a terminal for large
// builds. Returns a summary.
[[nodiscard]] Result<std::string> Package(const PackageOptions& options);

}  // namespace qvn::release_tool
