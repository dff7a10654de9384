// What this account remembers of the launcher's own updates, in its private state folder
// beside the journal, never in the shared install, where another account could write it:
//   - the launcher release last tried and failed: its serial, how many of its tries failed for
//     a reason that may not have been its own (a time limit, a start the system refused, a
//     build that vanished during the try), and whether it is refused for good;
//   - the launcher on trial: the serial of the launcher that last took the main name, how many
//     starts in a row it ended before any game ran, and how many games it has started; the
//     launcher it replaced stays as "<name>.previous" until that one has proven itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvn::launcher {

inline constexpr char kLauncherRecordName[] = "launcher-updates";
// Tries that fail for a reason that may not be the new launcher's own, before it is refused.
inline constexpr int kLauncherTries = 3;
// Starts in a row that a switched-in launcher ends before any game has run, before the one it
// replaced is put back.
inline constexpr int kFailedStartsBeforeRestore = 2;
// Games a switched-in launcher has started before the one it replaced is let go.
inline constexpr int kGamesBeforeTrialEnds = 2;

struct LauncherRecord {
  std::int64_t tried_serial = 0;
  int failed_tries = 0;
  bool refused = false;
  std::int64_t trial_serial = 0;
  int starts_without_game = 0;
  int games = 0;

  bool Refuses(std::int64_t serial) const { return refused && serial == tried_serial; }
  // Another failed try of `serial`: refused at once when the failure is its own, else after
  // kLauncherTries. Returns whether it is refused now.
  bool CountFailedTry(std::int64_t serial, bool own_fault);
  // The trial of the launcher `serial` (0: none), with no failed start yet and `games` started.
  void StartTrial(std::int64_t serial, int games_started) {
    trial_serial = serial;
    starts_without_game = 0;
    games = games_started;
  }
  // Text form, one line each: "tried <serial> <failed tries> refused|open" and
  // "trial <serial> <starts without a game> <games>". Lines that do not parse are ignored.
  std::string Text() const;
  static LauncherRecord Parse(std::string_view text);
  friend bool operator==(const LauncherRecord&, const LauncherRecord&) = default;
};

// The record in the account's state folder (JournalFolder of the environment); reads as empty
// and writes nothing when that folder cannot be had.
class AccountRecord {
 public:
  AccountRecord() = default;
  explicit AccountRecord(std::filesystem::path folder) : folder_(std::move(folder)) {}
  static AccountRecord Of(const std::vector<std::string>& environment);

  LauncherRecord Read() const;
  // Replaced whole: written beside, flushed and renamed over the record.
  Status Write(const LauncherRecord& record) const;
  // Read, changed by `change` and written back.
  Status Update(const std::function<void(LauncherRecord&)>& change) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace qvn::launcher
