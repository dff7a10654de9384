// qvn-release verify: what a player's launcher would say about a manifest, and about a build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qvn::release_tool {

struct VerifyOptions {
  std::vector<std::uint8_t> key;  // 1 to 4 public keys of 32 bytes, laid end to end
  bool check_expiry = false;      // as the update check does; installed builds are not checked
  std::filesystem::path manifest;
  std::filesystem::path build;  // empty: check the manifest only; else the release's files
};

// Runs ReadManifest, or ReadLauncherManifest for a document whose payload names the launcher
// kind, and, with a build folder, CheckFile on the files the release lists (game.exe and
// game.pck, or the launcher program). Returns a
// one-line summary. Fails with a sentence naming the manifest or the folder, then the library's
// own error text alone on the last line.
[[nodiscard]] Result<std::string> Verify(const VerifyOptions& options);

}  // namespace qvn::release_tool
