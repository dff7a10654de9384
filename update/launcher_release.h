// Launcher releases: the launcher program itself, published for launchers already out there to
// update themselves. The same signed envelope and release fields as a game release, told apart
// in two ways that do not depend on each other: the payload says "kind": "launcher" and lists
// one file, the launcher program, where a game release lists game.exe and game.pck; and it is
// verified only with the launcher keys, a game release only with the release keys, and a build
// never trusts one key as both.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "update/release.h"
#include "update/timestamp.h"

namespace qvn::update {

inline constexpr char kLauncherKind[] = "launcher";

// The structural checks of a launcher release whose one file must be named `file_name`
// ("launcher.exe" for the Windows launcher, "launcher" for the Linux one), stopping at the
// first failure:
//   "not a launcher release": Kind is not "launcher";
//   "invalid release metadata": Schema is not 1, Version not of the form d.d.d, Serial below 1,
//     Expires the zero instant, or not exactly one file;
//   "unexpected release paths": the file is not named `file_name`, exactly;
//   then the file's checks of validate().
[[nodiscard]] Status validateLauncher(const Release& release, std::string_view file_name);

// ReadManifest for a launcher release: the same steps in the same order, with the launcher keys
// (1 to 4 laid end to end) and validateLauncher in place of validate.
[[nodiscard]] Result<Release> ReadLauncherManifest(std::string_view document,
                                                   std::span<const std::uint8_t> launcher_keys,
                                                   std::string_view file_name, bool check_expiry,
                                                   Timestamp (*clock)() = &Now);

}  // namespace qvn::update
