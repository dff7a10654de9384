// The launcher's journal for support: what each launch and update pass did, one JSON line per
// event, in the account's own state folder (update/journal_writer.h). Recording never fails and
// never waits for the disk; a journal that cannot be written changes nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/launcher/installed.h"
#include "platform/error.h"
#include "platform/signal.h"
#include "update/client.h"
#include "update/release.h"
#include "update/stage_events.h"

namespace qvn::launcher {

// A handle, copied freely; copies record into the same journal. The default one records nothing.
// Texts are recorded without secrets: no environment values, no command line (only the count
// of the player's arguments), and paths only below the launcher folder ("<launcher>") and the
// temporary folder's name replaced ("<temp>").
class Journal {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the launcher's end waits, at most, for the journal's last lines.
  static constexpr std::chrono::milliseconds kExitWait{50};

  Journal() = default;
  // A journal in JournalFolder(environment), written by a thread of its own, for the running
  // launcher, whose serial (its own, as a launcher release) every line carries.
  static Journal Start(const std::vector<std::string>& environment,
                       const std::filesystem::path& launcher_directory,
                       const std::filesystem::path& temporary_directory,
                       std::int64_t launcher_serial = 0);

  // The launch.
  void LockRefused(const Error& error) const;
  // Records each version folder that activeInstall passes over, with the reason.
  SkippedBuild SkippedBuilds() const;
  // The build chosen, or the player's error. Of the launcher's `arguments` (its own name first)
  // only the count of the player's is recorded.
  void BuildChosen(const Result<VerifiedBuild>& build,
                   const std::vector<std::string>& arguments) const;
  // The game's start, or the start's error.
  template <class Process>
  void GameStarted(const Result<Process>& started) const {
    GameStartDone(started ? nullptr : &started.error());
  }
  void GameExited(const Result<std::uint32_t>& exit_code) const;
  // The launcher went on without a pass that had not ended by its exit deadline.
  void PassAbandoned() const;

  // The update pass.
  void CheckDone(const Result<update::LatestRelease>& offered,
                 const update::Release& current) const;
  void StatusWritten(std::string_view text) const;
  // The error of a failed step, if it failed.
  template <class T>
  void StepFailed(std::string_view step, const Result<T>& outcome) const {
    if (!outcome) StepError(step, outcome.error());
  }
  void Renamed(const std::filesystem::path& version_directory) const;
  // Runs `step` (the smoke test) and records its outcome and duration.
  template <class Step>
  Status SmokeRun(Step&& step) const {
    const auto start = Clock::now();
    Status outcome = step();
    SmokeDone(outcome, Clock::now() - start);
    return outcome;
  }
  // Told what staging does, file by file (StageEvents::None() when nothing is recorded).
  update::StageEvents* stage_events() const;

  // The launcher's own updates. Serials are launcher releases' serials; texts are the caller's
  // (outcomes, steps, reasons), recorded with paths shortened as everywhere.
  // The pass's look at launcher.json: the serial offered (0: nothing was fetched; not recorded)
  // and what came of it: "newer", "not newer", "refused before", "already waiting" or
  // "failed: <error>".
  void LauncherCheck(std::int64_t offered_serial, std::string_view outcome) const;
  // The download of the launcher release `serial`: bytes fetched from the server and taken from
  // the download cache, and whether it was staged.
  void LauncherDownload(std::int64_t serial, std::int64_t bytes_fetched,
                        std::int64_t bytes_from_cache, const Status& outcome) const;
  // The try of the new launcher `serial` in check mode: "passed", "refused" or "tried again
  // later", how long it ran, and why (empty when it passed).
  void LauncherTry(std::int64_t serial, std::string_view outcome,
                   std::chrono::milliseconds duration, std::string_view reason) const;
  // The launcher `serial` is refused for good, and why.
  void LauncherRefused(std::int64_t serial, std::string_view reason) const;
  // A step of the switch from the launcher `from_serial` to `to_serial` ("handed over", "new
  // launcher played", "took the main name", "played itself", ...).
  void LauncherSwitch(std::int64_t from_serial, std::int64_t to_serial,
                      std::string_view step) const;
  // The previous launcher took the main name back from the failing launcher `from_serial`.
  void LauncherRestored(std::int64_t from_serial, std::string_view reason) const;

  // Waits until what was recorded is written, or `deadline`; then the journal records nothing.
  void Finish(Clock::time_point deadline) const;

 private:
  friend class PassRecord;
  struct Shared;
  void SmokeDone(const Status& outcome, Clock::duration duration) const;
  void GameStartDone(const Error* error) const;
  void StepError(std::string_view step, const Error& error) const;
  void PassBegins() const;
  void PassEnds(const Signal& signal) const;
  std::shared_ptr<Shared> shared_;
};

// Brackets one update pass: its end (outcome, duration, bytes by source, a cancellation) is
// recorded on every way out.
class PassRecord {
 public:
  PassRecord(const Journal& journal, const Signal& signal) : journal_(journal), signal_(signal) {
    journal_.PassBegins();
  }
  ~PassRecord() { journal_.PassEnds(signal_); }
  PassRecord(const PassRecord&) = delete;
  PassRecord& operator=(const PassRecord&) = delete;

 private:
  const Journal& journal_;
  const Signal& signal_;
};

// Finishes the journal when the launch sequence ends, for Journal::kExitWait at most.
class JournalSession {
 public:
  explicit JournalSession(Journal journal) : journal_(std::move(journal)) {}
  ~JournalSession() { journal_.Finish(Journal::Clock::now() + Journal::kExitWait); }
  JournalSession(const JournalSession&) = delete;
  JournalSession& operator=(const JournalSession&) = delete;
  const Journal& journal() const { return journal_; }

 private:
  Journal journal_;
};

}  // namespace qvn::launcher
