// The installed builds beside the launcher, and the choice of the one to play.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "cmd/launcher/open_build.h"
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

// The chosen build: the plain record (the update pass gets a copy), and beside it the open
// folder and files that were checked, to be held until the game has ended.
struct VerifiedBuild {
  installed build;
  OpenBuild files;
};

// Told of each entry named like a build ("v...") that activeInstall passes over, with the reason.
using SkippedBuild = std::function<void(const std::filesystem::path& entry, const Error& reason)>;

// Chooses the build to play: among the version directories whose signed manifest verifies with
// `key` (expiry not checked) and whose name is "v" + its version, the one with the highest
// serial whose files all pass their length and hash check. Entries that fail any test are
// passed over without a word; a manifest, game.exe or game.pck that is not a regular file (a
// link, a FIFO, a device, a directory) fails its test at once. Errors, written for the player:
// kExtractZipMessage when the versions directory cannot be listed, kNoVerifiedBuildMessage when
// no build passes. `skipped` (may be empty) hears the reason of each entry passed over whose
// name begins with "v".
[[nodiscard]] Result<VerifiedBuild> activeInstall(const std::filesystem::path& versions_directory,
                                                  std::span<const std::uint8_t> key,
                                                  const SkippedBuild& skipped = {});

// The cheap tests of one entry of the versions directory, no hashing: a real folder named "v"
// + the version of its manifest.json, a regular file of at most the manifest's limit whose
// signature verifies with `key` (expiry not checked). Nothing when any test fails.
[[nodiscard]] std::optional<installed> ReadVersionDirectory(const std::filesystem::path& entry,
                                                            std::span<const std::uint8_t> key);

// The cheap test of a build's files, no hashing: each is a regular file of the build's folder
// with the length its release gives. What a launcher that was tried, or that judges a try,
// looks at when the build was verified moments before by another.
[[nodiscard]] bool FilesAtTheirLengths(const installed& build);

// Checks every file of the build's release in list order (OpenAndCheck of its directory);
// returns the first file's error, or the folder and files, open as they were checked.
[[nodiscard]] Result<OpenBuild> verify(const installed& build);

}  // namespace qvn::launcher
