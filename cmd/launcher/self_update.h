// The launcher's own updates: what it trusts, where a new launcher waits beside it, the check
// mode a new launcher is tried in, the pass that fetches and tries one, and the switch at the
// next start. The order of steps and why each state is safe is in the README ("The launcher
// updates itself").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/launcher/installed.h"
#include "cmd/launcher/launch.h"
#include "cmd/launcher/launcher_record.h"
#include "cmd/launcher/smoke.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/instance_lock.h"
#include "platform/signal.h"
#include "update/client.h"
#include "update/release.h"

namespace qvn::launcher {

// The environment entry that starts a launcher in check mode (players never set it); its value
// is the SHA-256, in hexadecimal, of the signed launcher.json that offered the launcher, or "1"
// (as older launchers try a new one) when that is not known. Check mode takes no lock, starts no
// game and shows nothing; it proves, with the program's own compiled settings, what a start and
// the next update need, and exits with one of the codes below.
inline constexpr char kSelfCheckVariable[] = "QVN_LAUNCHER_SELF_CHECK";
// Its keys decode, launcher keys apart from the release keys; the launcher.json of its own update
// server, fetched over HTTPS with its own trusted roots, verifies with its launcher keys and is the
// one that offered it, naming its compiled serial and version; latest.json there verifies with
// its release keys; and an installed build's signed manifest verifies with them and its files
// are there at their lengths. Hashing the build again is not needed: the launcher that tries it
// has just verified it, and hashing gigabytes beside a busy game could outlast any limit.
inline constexpr int kSelfCheckPassed = 0;
// Its own settings are wrong: keys, serial or version, or it could never update itself again.
inline constexpr int kSelfCheckOwnFault = 1;
// Its update server gave no verified launcher.json or latest.json, or another launcher.json than
// the one that offered it: its own fault when the trying launcher still gets that one.
inline constexpr int kSelfCheckServerFailed = 3;
// No installed build it can verify: its own fault when the trying launcher's build is still there.
inline constexpr int kSelfCheckNoBuild = 4;
// How long a new launcher's check run may take.
inline constexpr std::chrono::seconds kSelfCheckTimeLimit{30};
// How long a launcher started by a switch waits for the old one, which is ending as it starts,
// to release the lock and then its program's name.
inline constexpr std::chrono::seconds kSwitchRenameWait{5};
// The environment entry with which a launcher starts the waiting one at a switch: the new one
// reports through its standard output (kSwitchReport...) and holds no lock, as the launcher that
// started it holds it for both until the new one is done.
inline constexpr char kHandedOverVariable[] = "QVN_LAUNCHER_HANDED_OVER";
inline constexpr char kSwitchReportStarted[] = "started\n";
inline constexpr char kSwitchReportPlayed[] = "played\n";
inline constexpr char kSwitchReportFailed[] = "failed\n";
inline constexpr char kSwitchReportDone[] = "done\n";
// After "done": the new launcher holds the lock that the old one released, and the old one ends.
inline constexpr char kSwitchReportLocked[] = "locked\n";
// In versions/: the download cache of launcher releases.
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

// Check mode: the value of kSelfCheckVariable in the environment, when it is there.
std::optional<std::string> SelfCheckValue(const std::vector<std::string>& environment);
// The failing launcher's serial that kRestoringVariable names, when it is there.
std::optional<std::int64_t> RestoringSerial(const std::vector<std::string>& environment);
// Whether the environment holds kHandedOverVariable=1.
bool HandedOver(const std::vector<std::string>& environment);
// The environment without the entries that only concern the launcher itself (kHandedOverVariable),
// as the game and the smoke run get it.
std::vector<std::string> WithoutLauncherEntries(std::vector<std::string> environment);

// The check itself (see kSelfCheckPassed), with the launcher folder `folder` (the folder of the
// program's own file, as a start finds it: the launcher is tried where it will wait, beside the
// player's) and `offered`, the value of kSelfCheckVariable. Returns the exit code.
int SelfCheck(const std::filesystem::path& folder, const LauncherSettings& settings,
              std::string_view offered, Signal& signal);
// The value of kSelfCheckVariable for a launcher offered by `document`.
std::string OfferedDocumentHash(std::string_view document);
// What the launcher built with `settings` knows of itself: its launcher keys when they are a
// list that shares no key with `release_keys` (else none, and it never updates itself), its
// serial, and its program's name in a launcher release.
LauncherIdentity IdentityOf(const LauncherSettings& settings,
                            const std::vector<std::uint8_t>& release_keys);

// The pass's launcher part, after the game's: fetches launcher.json under a child of `signal`
// of `check_time_limit`; a verified release with a serial above `self.serial`, not refused by
// the account's record and not already waiting, is downloaded through versions/kLauncherCacheName
// into a staging folder of versions/, checked, renamed (through its checked handle) to
// `files.next`, started from that handle in check mode (`try_limit`, with `world`'s
// environment) and, when it passes, given its manifest, which makes it the waiting launcher. A
// program there without its manifest is no waiting launcher: a start removes it. A failed try
// is judged (was it the new launcher's own failure?) and counted in the account's record.
// Failures end the part quietly; returns what it did, for tests.
enum class LauncherPassOutcome { kNothing, kWaiting, kRefused, kTryAgain, kFailed };
struct LauncherPassInputs {
  LauncherFiles files;
  std::filesystem::path versions;
  LauncherIdentity self;
  AccountRecord record;
  // The build this start plays and the release keys: what a try that found no build is judged by.
  installed chosen;
  std::vector<std::uint8_t> release_keys;
  std::chrono::milliseconds check_time_limit{std::chrono::seconds(5)};
  std::chrono::milliseconds try_limit = kSelfCheckTimeLimit;
};
LauncherPassOutcome updateLauncher(Signal& signal, const update::Client& client,
                                   const LauncherPassInputs& inputs, const PassWorld& world);

// A launcher waiting beside, its manifest verified and its program checked through the open
// handle that is then started or renamed.
struct WaitingLauncher {
  update::Release release;
  FileHandle program;
};
// The waiting launcher of `files` when it is one to use: its manifest verified with the
// launcher keys (expiry not looked at: it was checked when fetched), a serial above
// `self.serial` and not refused by `record` (when given; or, `running_is_next`, the running
// launcher's own serial), and its program, opened as a regular file (to be renamed:
// FileHandle::OpenRegularToMove), matching the manifest by length and hash and startable (an
// execute bit on POSIX).
std::optional<WaitingLauncher> VerifiedWaiting(const LauncherFiles& files,
                                               const LauncherIdentity& self,
                                               const AccountRecord* record, bool running_is_next);
// Removes the waiting launcher and its manifest.
void RemoveWaiting(const LauncherFiles& files);

// The switch at a start, under the lock, by the main program. When a newer launcher waits
// beside and verifies, the running program is copied whole to `files.previous` (when there is
// room for it), and the waiting one is started from the handle that was just checked, with
// `arguments` (the first replaced by its own path), `environment` and kHandedOverVariable=1, and
// supervised: this launcher keeps the lock for it and waits for its reports ("started" within
// limits.start, "played" within limits.play, then "done"); then releases the lock through
// `release_lock` and waits, kSwitchRenameWait at most, for the new one to report it holds it.
// Outcomes:
//   kNone: nothing to switch to (the useless waiting files were removed); play as ever;
//   kNewPlayed: the new launcher started the game and is done: this process ends now, quietly;
//     the new one takes the main name once this one has ended;
//   kNewFailed: the new launcher ended, crashed or was silent before its game started: this one
//     plays; the caller judges (ReportNewFailed) once it knows whether it can play itself.
enum class SwitchOutcome { kNone, kNewPlayed, kNewFailed };
struct Switch {
  SwitchOutcome outcome = SwitchOutcome::kNone;
  std::int64_t serial = 0;  // the waiting launcher's
  std::string reason;       // why it failed
};
Switch superviseSwitch(const LauncherFiles& files, const LauncherIdentity& self,
                       const AccountRecord& record, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment,
                       const std::function<void()>& release_lock, const SwitchLimits& limits);
// After kNewFailed, once this launcher knows whether it plays: when it does, the failure was the
// new launcher's own: refused for good and its files removed; when it cannot play either, the
// failure is counted as one that may not be the new launcher's. Returns whether it is refused.
bool JudgeFailedSwitch(const Switch& failed, bool this_one_played, const LauncherFiles& files,
                       const AccountRecord& record);

// The lock, for a launcher that takes over a start from one that is ending: taken as soon as
// that one has released it, within kSwitchRenameWait; else lock()'s error.
[[nodiscard]] Result<ReleaseLock> lockAfterHandOver();
// The launcher started by a switch, under the lock, once the old one has ended: when it still
// verifies as the waiting launcher, it renames itself (through its checked handle) over
// `files.main`, retried while the old program is ending (Windows refuses to replace a running
// program) for kSwitchRenameWait, then removes the waiting manifest and starts its trial in the
// account's record (one game started). Otherwise nothing changes. Returns whether it did.
bool takeMainName(const LauncherFiles& files, const LauncherIdentity& self,
                  const AccountRecord& record);

// The trial of a switched-in launcher running as the main program, at a start while the
// previous launcher is kept: counts this start as one without a game until a game starts
// (GameStartedOnTrial). When kFailedStartsBeforeRestore such starts came before it, the previous
// launcher is started in its place, with kRestoringVariable=<this serial>, and supervised as a
// switch supervises the new one: returns true when it played (this process must end now,
// quietly); it then takes the main name back (takeMainNameBack).
bool restorePreviousIfFailing(const LauncherFiles& files, const LauncherIdentity& self,
                              const AccountRecord& record,
                              const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment,
                              const std::function<void()>& release_lock,
                              const SwitchLimits& limits);
// The environment entry with which a failing launcher starts the previous one: its value is the
// failing launcher's serial, which the previous one refuses.
inline constexpr char kRestoringVariable[] = "QVN_LAUNCHER_RESTORING";
// When `running` is the previous launcher's name ("<stem>.previous<ext>"), the main program's.
std::optional<std::filesystem::path> MainOfPrevious(const std::filesystem::path& running);
// The previous launcher started by restorePreviousIfFailing, once its game has started: the
// failing launcher is refused for good and its trial ends.
void RefuseFailingLauncher(std::int64_t failing_serial, const AccountRecord& record);
// That launcher, once it is done and holds the lock: renames itself over the main name
// (retried while the failing one ends). Returns whether it did.
bool takeMainNameBack(const LauncherFiles& files);

// A start counted by restorePreviousIfFailing that ended for a reason that is not the launcher's
// (the install's, or another start holding the lock) is taken back from the count.
void UncountStart(const LauncherIdentity& self, const AccountRecord& record);

// After a launcher running as the main program has started a game: one more game of its trial;
// once it has started kGamesBeforeTrialEnds, the previous launcher goes, and the trial ends.
void GameStartedOnTrial(const LauncherFiles& files, const LauncherIdentity& self,
                        const AccountRecord& record);

}  // namespace qvn::launcher
