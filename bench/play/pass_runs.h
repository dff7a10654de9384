// Update passes of a player's install for the benchmark: a launcher folder with the bench's
// launcher (its server and CA compiled in) and an installed build 1.2.0 of the stand-in game,
// updated to the release on offer either by the built launcher, started in the player's
// namespace as a player starts it (its game quits once the update is ready), or by
// `stageUpdate` called directly on a thread of this process at its normal priority. The times
// come from the status file (watched with inotify) and from the staged game.pck's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/launcher_folder.h"

namespace qvn::play {

using Clock = std::chrono::steady_clock;

struct PassTimes {
  Clock::time_point preparing;      // the preparing message appeared
  Clock::time_point pack_complete;  // the staged game.pck reached its full length
  Clock::time_point ready;          // the ready message appeared

  double seconds() const { return std::chrono::duration<double>(ready - preparing).count(); }
  // From the preparing message to the whole game.pck staged: the pass's download (game.exe is
  // the same in both releases, so copied).
  double download_seconds() const {
    return std::chrono::duration<double>(pack_complete - preparing).count();
  }
};

class PlayerInstall {
 public:
  // Installs 1.2.0 (serial 7) with `pack` as game.pck in chunks of `chunk_bytes`.
  PlayerInstall(const std::string& player_ns, const std::string& pack, std::int64_t chunk_bytes);

  // One pass through the built launcher; `pack_bytes` is the new game.pck's length. Dies
  // unless the update gets ready.
  PassTimes RunLauncher(std::int64_t pack_bytes) const;
  // One pass through `stageUpdate` on a new thread of this process in the player's namespace.
  PassTimes RunInProcess(std::int64_t pack_bytes, const std::string& base_url,
                         const std::filesystem::path& ca_file) const;
  // Removes what a pass added to versions/ (the new build, the download cache, leftovers) and
  // flushes the disk, so that every pass starts alike.
  void Reset() const;

  const std::filesystem::path& directory() const { return folder_.dir().path(); }
  // The stand-in game's game.exe, the same in every release of the benchmark.
  const std::string& game_bytes() const { return folder_.game(); }

 private:
  std::string player_ns_;
  testing::LauncherFolder folder_{"play-bench-launcher"};
};

}  // namespace qvn::play
