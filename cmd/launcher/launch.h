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

// How long a launcher waits for one it starts at a switch to report that it runs, and then that
// its game has started (the new one verifies the build first, which on a slow disk and a large
// build takes minutes). Silence beyond either counts as the new launcher's failure.
struct SwitchLimits {
  std::chrono::milliseconds start{std::chrono::seconds(30)};
  std::chrono::milliseconds play{std::chrono::seconds(600)};
};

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
  // Test launchers only: the time limit of a new launcher's try (else 30 s), how long check
  // mode waits before it checks (a busy or hung machine), and a launcher that fails every start
  // as the player's launcher before its game (one that only a start under supervision runs).
  std::optional<std::chrono::milliseconds> try_limit_for_tests;
  std::chrono::milliseconds check_delay_for_tests{0};
  SwitchLimits switch_limits;
  bool fail_as_main_for_tests = false;
};

struct UpdateSettings;
// The update pass's settings of the launcher built with `settings`.
UpdateSettings UpdateSettingsOf(const LauncherSettings& settings);

// How a run ended.
struct RunOutcome {
  // No error when the game ended with exit code 0; otherwise the error whose text the player
  // is shown.
  Status status;
  // The update pass had not ended by its exit deadline and still runs on its thread: the
  // program must end without waiting for it (EndProcessNow), once the error box is closed.
  bool pass_abandoned = false;
  // The game was started.
  bool game_started = false;
  // This launcher was started by another, which watches it (a switch, or the way back to the
  // previous launcher): completeSwitch ends its work.
  bool supervised = false;
};

// Runs the launcher once: decodes the verification key, takes the single-instance lock,
// chooses the installed build beside the executable, empties the status file, starts the
// build's game with the player's arguments, runs the update pass beside it for at most 1500
// seconds, waits for the game, then stops the pass and waits for its end, for kPassExitWait at
// most, and leaves a pass still running then to the end of the process. The lock is released
// on every way out after it was taken, last.
[[nodiscard]] RunOutcome run(const LauncherSettings& settings);

// The end of a launcher that a switch started (its error, if any, shown): it tells the launcher
// that started it that it is done, and once that one has ended, takes the main name. Does
// nothing for any other run.
void completeSwitch(const LauncherSettings& settings, const RunOutcome& outcome);

}  // namespace qvn::launcher
