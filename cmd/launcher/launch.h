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

// Runs the launcher once: decodes `release_key_hex` (64 hex digits, either case), takes the
// single-instance lock, chooses the installed build beside the executable, empties the status
// file, starts the build's game with the player's arguments and waits for it. The lock is
// released on every way out after it was taken. Returns no error when the game ended with exit
// code 0; otherwise the error whose text the player is shown.
[[nodiscard]] Status run(std::string_view release_key_hex);

}  // namespace qvn::launcher
