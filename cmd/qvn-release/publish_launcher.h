// qvn-release publish-launcher: sign and lay out a launcher release in a server tree:
//   launchers/v<Version>/<launcher.exe or launcher>   the program launchers download
//   launchers/v<Version>/manifest.json                its signed manifest, kept
//   updates/friends/windows-x64/launcher.json         the same manifest, replaced last
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "update/timestamp.h"

namespace qvn::release_tool {

struct PublishLauncherOptions {
  std::filesystem::path key;       // launcher key file (keygen --kind launcher)
  std::filesystem::path launcher;  // the program, named launcher.exe or launcher
  std::filesystem::path root;      // server root
  std::string version;
  std::int64_t serial = 0;
  update::Timestamp expires;
  std::string commit;
};

// The steps of Publish for the launcher program, stopping at the first failure: the key must
// be a launcher key; the file must be named "launcher.exe" (the Windows launcher) or "launcher"
// (the Linux one), present, not empty and at most 2 GiB; the published launcher.json must
// verify with this key as a launcher release of the same name, and the serial be above its;
// the version's folder must be new. The program is copied, read back and hashed, the release
// signed with "kind": "launcher", read back with the launchers' own reader (expiry included),
// its folder renamed into place and launcher.json replaced last. Returns a one-line summary.
[[nodiscard]] Result<std::string> PublishLauncher(const PublishLauncherOptions& options);

}  // namespace qvn::release_tool
