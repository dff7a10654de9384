// The installed builds beside the launcher, and the choice of the one to play.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/error.h"
#include "update/release.h"

namespace qvn::launcher {

// One installed build: its version directory and its verified release metadata.
struct installed {
  std::filesystem::path directory;
  update::Release release;
};

inline constexpr char kExtractZipMessage[] = "Extract the entire ZIP before opening Quorvane.";
inline constexpr char kNoVerifiedBuildMessage[] =
    "No complete verified build was found. Extract a fresh ZIP from the download page.";

// Chooses the build to play: among the version directories whose signed manifest verifies with
// `key` (expiry not checked) and whose name is "v" + its version, the one with the highest
// serial whose files all pass their length and hash check. Entries that fail any test are
// passed over without a word. Errors, written for the player: kExtractZipMessage when the
// versions directory cannot be listed, kNoVerifiedBuildMessage when no build passes.
[[nodiscard]] Result<installed> activeInstall(const std::filesystem::path& versions_directory,
                                              std::span<const std::uint8_t> key);

// Checks every file of the build's release in list order; returns the first file's error.
[[nodiscard]] Status verify(const installed& build);

}  // namespace qvn::launcher
