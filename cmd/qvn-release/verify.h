// qvn-release verify: what a player's launcher would say about a manifest, and about a build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qvn::release_tool {

struct VerifyOptions {
  std::vector<std::uint8_t> key;  // the 32-byte public key
  bool check_expiry = false;      // as the update check does; installed builds are not checked
  std::filesystem::path manifest;
  std::filesystem::path build;  // empty: check the manifest only
};

// Runs ReadManifest and, with a build folder, CheckFile on its game.exe and game.pck. Returns a
// one-line summary. Fails with a sentence naming the manifest or the folder, then the library's
// own error text alone on the last line.
[[nodiscard]] Result<std::string> Verify(const VerifyOptions& options);

}  // namespace qvn::release_tool
