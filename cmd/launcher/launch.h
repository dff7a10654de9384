// The launch sequence: from the verification key to the game's end.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvn::launcher {

inline constexpr char kNoKeyMessage[] =
    "This launcher has no release verification key. Please download a fresh ZIP.";
inline constexpr char kStatusFileName[] = "update-status.txt";
inline constexpr char kStatusVariable[] = "QVN_UPDATE_STATUS";

// The 32-byte verification key from 64 hexadecimal digits of either letter case; nullopt for
// anything else (empty, odd length, a non-hex character, another length).
std::optional<std::vector<std::uint8_t>> DecodeReleaseKey(std::string_view key_hex);

// The build settings compiled into a launcher.
struct LauncherSettings {
  std::string_view release_key_hex;  // the release verification key, 64 hex digits
  std::string_view update_base_url;  // https origin of the update server
  std::string_view test_ca_file;     // empty in real builds: the system's trusted roots
};

// Runs the launcher once: decodes the verification key, takes the single-instance lock,
// chooses the installed build beside the executable, empties the status file, starts the
// build's game with the player's arguments, runs the update pass beside it for at most 1500
// seconds, waits for the game, then stops the pass and waits for its end. The lock is released
// on every way out after it was taken, last. Returns no error when the game ended with exit
// code 0; otherwise the error whose text the player is shown.
[[nodiscard]] Status run(const LauncherSettings& settings);

}  // namespace qvn::launcher
