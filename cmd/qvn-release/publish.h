// qvn-release publish: cut, sign and lay out a release in a server tree (server_tree.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "update/timestamp.h"

namespace qvn::release_tool {

// Values already checked for form by the command line (version pattern, serial at least 1,
// expiry in the future).
struct PublishOptions {
  std::filesystem::path key;    // key file
  std::filesystem::path build;  // folder with game.exe and game.pck
  std::filesystem::path root;   // server root
  std::string version;
  std::int64_t serial = 0;
  update::Timestamp expires;
  std::string commit;
};

// In this order, stopping at the first failure, each failure a sentence naming what is at
// fault: reads the key (refused when others may read it); reads the published release, which
// must verify with this key, and refuses a serial not above its serial and a version whose
// release folder exists; refuses a build file that is missing, empty or over 2 GiB; copies both
// files into a hidden staging folder while chunking them, each copy read back as it is written,
// compared with the build's bytes and hashed from what was read back, and flushed to disk;
// signs the release; checks the document with ReadManifest (expiry included) and the copies'
// lengths; moves the folder into place as releases/v<version>; replaces latest.json. Nothing is
// visible to players before the last step, and the staging folder is removed on every way out.
// Returns the summary: files, sizes, chunk counts, and what a player on the previously
// published release downloads.
[[nodiscard]] Result<std::string> Publish(const PublishOptions& options);

}  // namespace qvn::release_tool
