// The background update pass: while the game runs, fetch the latest signed release and, when it
// is newer than the build being played, stage, smoke-test and install it beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/launcher/installed.h"
#include "cmd/launcher/smoke.h"
#include "platform/http.h"
#include "platform/signal.h"

namespace qvn::launcher {

// Where the update server is, how the pass talks to it and what it takes from the launcher's
// process. The launcher passes its build settings with 240 seconds per request and 5 for the
// release check, and its own environment and temporary directory; tests shorten the limits and
// give environments and folders of their own.
struct UpdateSettings {
  std::string base_url;
  HttpSettings http;  // request_timeout 240 s; ca_file empty: the system's trusted roots
  std::chrono::milliseconds check_time_limit{std::chrono::seconds(5)};
  PassWorld world;  // the smoke run's inherited environment; where check folders go
};

// Name prefix of the pass's staging folder in versions/ (the smoke run's check folders in the
// settings' temporary directory begin with kCheckPrefix).
inline constexpr char kStagingPrefix[] = ".staging-";
// A staging folder that was not installed is renamed to this prefix and a unique part before
// it is removed: no pass works in such a folder, so a later pass removes what a launcher that
// ended first left of it, whatever its age.
inline constexpr char kDiscardedPrefix[] = ".discarded-";
// Permission bits, before the umask, of a new build's folder and of its manifest.json (its
// other files: update::kStagedFileMode, game.exe also executable where readable). Never
// writable by the group or others, whatever the umask: no other account of a shared install
// may change a build; every account that the umask lets read may play it.
inline constexpr unsigned kBuildDirectoryMode = 0755;
inline constexpr unsigned kManifestMode = 0644;
// The download cache in versions/: what passes fetched for the release on offer, so that a
// pass cut short by the player's quitting is continued, not repeated, by the next one. Its
// name is no build's (builds are named v<Version>) and no work folder's.
inline constexpr char kDownloadCacheName[] = ".download-cache";
// How long a pass may run at most: the launch sequence's signal fires this long after the game
// has started.
inline constexpr std::chrono::seconds kUpdatePassTimeLimit{1500};
// A work folder unchanged for this long belongs to no pass under way: no pass outlives
// kUpdatePassTimeLimit, and ten minutes more cover a clock that is a little off.
inline constexpr std::chrono::seconds kLeftoverAge =
    kUpdatePassTimeLimit + std::chrono::minutes(10);

std::string PreparingMessage(const std::string& version);
std::string ReadyMessage(const std::string& version);
inline constexpr char kFailureMessage[] =
    "The update could not be staged. The installed build is ready to play.";

// Runs the pass once under `signal`; its outcome goes only into the status file: nothing when
// the check fails or finds nothing newer (by serial; the same version is never staged again),
// else the preparing message, then the ready or the failure message. The staging folder is
// made with kBuildDirectoryMode and every file in it is created new through the folder's
// handle, never through a link or over a planted file. The new build appears as
// versions/v<Version> by one rename that never replaces an existing directory, once its files,
// manifest.json and folder are flushed to disk; versions/ is flushed after it. When that name
// is taken by a folder that holds the same release and verifies in full (another account's
// pass installed it meanwhile), the pass counts as a success. A staging folder that was not
// installed is renamed aside (kDiscardedPrefix) and removed, unless the game has ended: then a
// later pass removes it. First of all the pass removes this user's work folders older than
// kLeftoverAge, in versions/ and in `settings.world.temporary_directory`, and the folders set
// aside. Staging uses and fills the download cache for the release on offer
// (versions/kDownloadCacheName), which goes once that release is installed, when nothing newer
// than the build being played is on offer, or after the release's build has failed its smoke
// run a few times. Returns soon after `signal` fires.
void stageUpdate(Signal& signal, const std::filesystem::path& versions_directory,
                 const std::filesystem::path& status_file, const std::vector<std::uint8_t>& key,
                 const installed& build, const UpdateSettings& settings);

}  // namespace qvn::launcher
