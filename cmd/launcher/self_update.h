// The launcher's own updates: what it trusts, where a new launcher waits beside it, the check
// mode a new launcher is tried in, the pass that fetches and tries one, and the switch at the
// next start. The order of steps and why each state is safe is in the README ("The launcher
// updates itself").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/launcher/smoke.h"
#include "platform/error.h"
#include "platform/signal.h"
#include "update/client.h"
#include "update/release.h"

namespace qvn::launcher {

// The environment entry that starts a launcher in check mode (players never set it): the
// launcher reads its keys, chooses the installed build in its working folder's versions/ as a
// start does, and exits 0, or 1 when it cannot; no lock, no game, no box.
inline constexpr char kSelfCheckVariable[] = "QVN_LAUNCHER_SELF_CHECK";
// How long a new launcher's check run may take.
inline constexpr std::chrono::seconds kSelfCheckTimeLimit{30};
// How long a launcher started by a switch tries to rename itself over the old one, which is
// ending as it starts.
inline constexpr std::chrono::seconds kSwitchRenameWait{5};
// In versions/: the serial of the last launcher release that failed its check, and the
// download cache of launcher releases.
inline constexpr char kRefusedLauncherName[] = ".launcher-refused";
inline constexpr char kLauncherCacheName[] = ".launcher-download-cache";

// What a launcher knows of itself and trusts for its own updates.
struct LauncherIdentity {
  std::vector<std::uint8_t> launcher_keys;  // empty: no updates of itself
  std::int64_t serial = 0;
  std::string release_file;  // the program's name in a launcher release: launcher.exe, launcher
};

// The files of a switch beside the launcher program `main` ("launcher.exe"): the launcher
// waiting to replace it ("launcher.next.exe"), that one's signed manifest ("launcher.next.json")
// and the copy of the program it replaced ("launcher.previous.exe").
struct LauncherFiles {
  std::filesystem::path main, next, next_manifest, previous;
};
LauncherFiles FilesBeside(const std::filesystem::path& main);
// When `running` is a waiting launcher's name ("<stem>.next<ext>"), the main program's path
// ("<stem><ext>" in the same folder).
std::optional<std::filesystem::path> MainOfWaiting(const std::filesystem::path& running);

// The serial recorded as refused in `versions`, 0 when none.
std::int64_t RefusedSerial(const std::filesystem::path& versions);

// Check mode: true when the environment holds kSelfCheckVariable=1.
bool InSelfCheckMode(const std::vector<std::string>& environment);
// The check itself, with the launcher folder `folder`: 0 when the release keys (and launcher
// keys, when given) decode and a build there verifies in full, else 1.
int SelfCheck(const std::filesystem::path& folder, std::string_view release_key_hex,
              std::string_view launcher_key_hex);

// The pass's launcher part, after the game's: fetches launcher.json under a child of `signal`
// of `check_time_limit`; a verified release with a serial above `self.serial`, not refused and
// not already waiting, is downloaded through versions/kLauncherCacheName into a staging folder
// of versions/, checked, tried in check mode (kSelfCheckTimeLimit, with `world`'s environment)
// and, when it exits 0, put in place as `files.next` with its manifest. A failed try records
// its serial as refused. Failures end the part quietly; returns what it did, for tests.
enum class LauncherPassOutcome { kNothing, kWaiting, kRefused, kFailed };
LauncherPassOutcome updateLauncher(Signal& signal, const update::Client& client,
                                   std::chrono::milliseconds check_time_limit,
                                   const LauncherFiles& files,
                                   const std::filesystem::path& versions,
                                   const LauncherIdentity& self, const PassWorld& world);

// The switch at a start, before the lock. `running` is the program's own path. Returns true when
// this process has handed the start over to the waiting launcher (started with `arguments`,
// its first replaced by the waiting launcher's path, and `environment`) and must exit 0 now.
// Otherwise the start goes on: *launcher_directory is the folder to play from, and
// *keep_previous is true when this start made the switch itself (its own program is the
// previous launcher, which stays until the new one has started a game).
bool switchLauncher(const std::filesystem::path& running, const LauncherIdentity& self,
                    const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, bool* keep_previous);

// After a launcher running as the main program has started a game: the previous launcher goes.
void RemovePreviousLauncher(const std::filesystem::path& main);

}  // namespace qvn::launcher
