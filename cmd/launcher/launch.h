// The launch sequence: from the verification key to the game's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvn::launcher {

inline constexpr char kNoKeyMessage[] =
    "This launcher has no release verification key. Please download a fresh ZIP.";
inline constexpr char kStatusFileName[] = "update-status.txt";
inline constexpr char kStatusVariable[] = "QVN_UPDATE_STATUS";
// How long the launcher waits for the update pass once it has seen the game end. Then it goes
// on without the pass, so that its process is gone within half a second of the game's end
// whatever the pass is doing; 100 ms are left for releasing the lock and ending.
inline constexpr std::chrono::milliseconds kPassExitWait{400};

// The verification keys, 32 bytes each laid end to end, from 1 to 4 keys of 64 hexadecimal
// digits of either letter case separated by commas (update/key_list.h); nullopt for anything
// else (empty, odd length, a non-hex character, another length, a key twice, five keys).
std::optional<std::vector<std::uint8_t>> DecodeReleaseKey(std::string_view key_hex);

// The build settings compiled into a launcher.
struct LauncherSettings {
  std::string_view release_key_hex;  // the release verification keys, 64 hex digits each
  std::string_view update_base_url;  // https origin of the update server
  std::string_view test_ca_file;     // empty in real builds: the system's trusted roots
  // The launcher keys (empty: this launcher never updates itself), its own serial and version.
  std::string_view launcher_key_hex;
  std::int64_t launcher_serial = 0;
  std::string_view launcher_version;
  // Test launchers only, null in the product: runs on the pass's task after the pass, with the
  // launcher's environment, so that a test can hold the task there (pass_hold_for_tests.h).
  void (*after_pass)(const std::vector<std::string>& environment) = nullptr;
};

// How a run ended.
struct RunOutcome {
  // No error when the game ended with exit code 0; otherwise the error whose text the player
  // is shown.
  Status status;
  // The update pass had not ended by its exit deadline and still runs on its thread: the
  // program must end without waiting for it (EndProcessNow), once the error box is closed.
  bool pass_abandoned = false;
};

// Runs the launcher once: decodes the verification key, takes the single-instance lock,
// chooses the installed build beside the executable, empties the status file, starts the
// build's game with the player's arguments, runs the update pass beside it for at most 1500
// seconds, waits for the game, then stops the pass and waits for its end, for kPassExitWait at
// most, and leaves a pass still running then to the end of the process. The lock is released
// on every way out after it was taken, last.
[[nodiscard]] RunOutcome run(const LauncherSettings& settings);

}  // namespace qvn::launcher
