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
#include "platform/file.h"
#include "platform/instance_lock.h"
#include "platform/signal.h"
#include "update/client.h"
#include "update/release.h"

namespace qvn::launcher {

// The environment entry that starts a launcher in check mode (players never set it): the
// launcher reads its keys, chooses the installed build in its own folder's versions/ as a
// start does, and exits 0, or 1 when it cannot; no lock, no game, no box.
inline constexpr char kSelfCheckVariable[] = "QVN_LAUNCHER_SELF_CHECK";
// How long a new launcher's check run may take.
inline constexpr std::chrono::seconds kSelfCheckTimeLimit{30};
// How long a launcher started by a switch waits for the old one, which is ending as it starts,
// to release the lock and then its program's name.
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
// The check itself, with the launcher folder `folder` (the folder of the program's own file, as
// a start finds it: the launcher is tried where it will wait, beside the player's): 0 when the
// release keys (and launcher keys, when given) decode and a build there verifies in full,
// else 1.
int SelfCheck(const std::filesystem::path& folder, std::string_view release_key_hex,
              std::string_view launcher_key_hex);

// The pass's launcher part, after the game's: fetches launcher.json under a child of `signal`
// of `check_time_limit`; a verified release with a serial above `self.serial`, not refused and
// not already waiting, is downloaded through versions/kLauncherCacheName into a staging folder
// of versions/, checked, renamed (through its checked handle) to `files.next`, started from that
// handle in check mode (kSelfCheckTimeLimit, with `world`'s environment) and, when it exits 0,
// given its manifest, which makes it the waiting launcher. A program there without its
// manifest is no waiting launcher: a start removes it. A failed try records
// its serial as refused. Failures end the part quietly; returns what it did, for tests.
enum class LauncherPassOutcome { kNothing, kWaiting, kRefused, kFailed };
LauncherPassOutcome updateLauncher(Signal& signal, const update::Client& client,
                                   std::chrono::milliseconds check_time_limit,
                                   const LauncherFiles& files,
                                   const std::filesystem::path& versions,
                                   const LauncherIdentity& self, const PassWorld& world);

// A launcher waiting beside, its manifest verified and its program checked through the open
// handle that is then started or renamed.
struct WaitingLauncher {
  update::Release release;
  FileHandle program;
};
// The waiting launcher of `files` when it is one to use: its manifest verified with the
// launcher keys (expiry not looked at: it was checked when fetched), a serial above
// `self.serial` and not refused (or, `running_is_next`, the running launcher's own serial),
// and its program, opened as a regular file (to be renamed: FileHandle::OpenRegularToMove),
// matching the manifest by length and hash and startable (an execute bit on POSIX).
std::optional<WaitingLauncher> VerifiedWaiting(const LauncherFiles& files,
                                               const LauncherIdentity& self, bool running_is_next);

// The switch at a start, under the lock, by the main program: when a newer launcher waits
// beside and verifies, the running program is copied whole to `files.previous`, and the waiting
// one is started from the handle that was just checked, with `arguments` (the first replaced by
// its own path) and `environment`; returns true, and this process must release the lock and
// exit 0 now. Otherwise the waiting files that are no use are removed, and the start goes on.
bool handOver(const LauncherFiles& files, const LauncherIdentity& self,
              const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment);
// The lock, for a launcher started by handOver: taken as soon as the launcher that started it
// has released it, within kSwitchRenameWait; else lock()'s error.
[[nodiscard]] Result<ReleaseLock> lockAfterHandOver();
// The launcher started by handOver, under the lock: when it still verifies as the waiting
// launcher, it renames itself (through its checked handle) over `files.main`, retried while the
// old program is ending (Windows refuses to replace a running program) for kSwitchRenameWait,
// then removes the waiting manifest. Otherwise nothing changes: it plays this once.
void takeMainName(const LauncherFiles& files, const LauncherIdentity& self);

// After a launcher running as the main program has started a game: the previous launcher goes.
void RemovePreviousLauncher(const std::filesystem::path& main);

}  // namespace qvn::launcher
