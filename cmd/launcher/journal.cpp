// The journal's events. Each is one line of members, made on the caller's thread (cheap: no
// disk), and written by the journal's own thread.
#include "cmd/launcher/journal.h"

#include <mutex>
#include <optional>

#include "cmd/launcher/update_pass.h"
#include "platform/journal_location.h"
#include "platform/path_text.h"
#include "update/journal_writer.h"

namespace qvn::launcher {
namespace {

using update::JsonString;

// Members of one event, in the order they are added.
class Members {
 public:
  // The event comes first, and each later member brings its own leading comma:
  // Members("rename").Text("folder", "x") holds "event":"rename","folder":"x". No enclosing braces
  // are added here.
  explicit Members(std::string_view event) : text_("\"event\":" + JsonString(event)) {}
  // Returns a reference so that calls can be chained. The result of a chain is therefore an
  // lvalue, which is why callers wrap it in std::move to hand it to Record without a copy.
  Members& Text(std::string_view name, std::string_view value) {
    text_ += "," + JsonString(name) + ":" + JsonString(value);
    return *this;
  }
  Members& Number(std::string_view name, std::int64_t value) {
    text_ += "," + JsonString(name) + ":" + std::to_string(value);
    return *this;
  }
  // Moves the text out, so the object must not be added to or taken from again.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Part milliseconds are cut off, not rounded: 1.9 ms is written as 1.
std::int64_t Milliseconds(Journal::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. An empty `from` matches everywhere and would keep the loop running for ever,
// hence the early return.
void ReplaceAll(std::string& text, const std::string& from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// The state behind a Journal, and itself the receiver of staging events. The callbacks add up
// tallies per file and per pass under the mutex, and PassEnds turns the pass's tallies into one
// closing event. Record does not take the mutex, so it can be called after the lock is released.
struct Journal::Shared : update::StageEvents {
  // The writer and the two directory texts are set in Start before the journal is handed out and
  // only read afterwards, so they are used without the mutex.
  std::shared_ptr<update::JournalWriter> writer;
  std::string launcher_directory;
  std::string temporary_directory;

  // The pass's tallies: touched by the pass's thread and the staging thread it joins.
  std::mutex mutex;
  Clock::time_point pass_start;
  std::string offered_version;
  std::string check_outcome;
  std::string last_status;
  // The cleaned message of the latest failed step; a later failure replaces it together with the
  // flag below. Empty while no step has failed.
  std::optional<std::string> failure;
  bool failure_is_signal = false;  // the failure was the signal's own (cancelled, deadline)
  // Bytes by source for the whole pass. FileBegins leaves these alone and clears only the file_
  // counterparts.
  std::int64_t range = 0;
  std::int64_t whole = 0;
  std::int64_t cache = 0;
  // The file being staged.
  std::string file_name;
  std::string strategy;
  std::int64_t planned = 0;
  std::int64_t file_range = 0;
  std::int64_t file_whole = 0;
  std::int64_t file_cache = 0;
  std::optional<std::string> fallback;

  // Paths below the launcher folder are kept, shortened; the temporary folder is not named.
  std::string Clean(std::string text) const {
    // The launcher folder goes first because it may lie inside the temporary one. With /tmp/q and
    // /tmp, the path /tmp/q/v1 becomes <launcher>/v1; in the other order it would become
    // <temp>/q/v1.
    ReplaceAll(text, launcher_directory, "<launcher>");
    ReplaceAll(text, temporary_directory, "<temp>");
    return text;
  }

  // The time is taken here, on the caller's thread, so it tells when the event happened and not
  // when its line reached the disk.
  void Record(Members members) { writer->Append({update::JournalWriter::Now(), members.Take()}); }

  // Starts the tallies of one file afresh; without the reset, FileEnds would report bytes and a
  // fallback of the file before it.
  void FileBegins(const update::FilePlan& plan) override {
    std::lock_guard lock(mutex);
    file_name = plan.name;
    strategy = plan.strategy == update::Strategy::kWhole ? "whole" : StrategyName(plan.strategy);
    planned = plan.fetched_bytes;
    file_range = file_whole = file_cache = 0;
    fallback.reset();
  }
  // Counts each piece twice, for the file and for the pass. After two files with 300 and 200 range
  // bytes, the second file's event says 200 and the pass's says 500.
  void Fetched(update::FetchSource source, std::int64_t bytes) override {
    std::lock_guard lock(mutex);
    switch (source) {
      case update::FetchSource::kRange:
        file_range += bytes;
        range += bytes;
        break;
      case update::FetchSource::kWhole:
        file_whole += bytes;
        whole += bytes;
        break;
      case update::FetchSource::kCache:
        file_cache += bytes;
        cache += bytes;
        break;
    }
  }
  void FallsBack(const Status& reason) override {
    std::lock_guard lock(mutex);
    // A reason without an error means that no step failed but the assembled result did not match,
    // so there is no message to quote.
    fallback = reason ? std::string("result did not verify") : Clean(reason.error().message());
  }
  // Replaces the planned strategy's name in the file's event. Bytes kept from before need no
  // download, so they count as cache.
  void Resumes(std::int64_t kept) override {
    std::lock_guard lock(mutex);
    strategy = "resume";
    file_cache += kept;
    cache += kept;
  }
  void FileEnds(const Status& outcome) override {
    Members members("file");
    {
      // The lock covers only the copying of the tallies into the event; cleaning the error text
      // and recording happen after it is released.
      std::lock_guard lock(mutex);
      members.Text("name", file_name)
          .Text("strategy", strategy)
          .Number("planned", planned)
          .Number("range", file_range)
          .Number("whole", file_whole)
          .Number("cache", file_cache);
      if (fallback) members.Text("fallback", *fallback);
    }
    if (outcome) {
      members.Text("outcome", "staged");
    } else {
      members.Text("outcome", "failed").Text("error", Clean(outcome.error().message()));
    }
    Record(std::move(members));
  }
};

Journal Journal::Start(const std::vector<std::string>& environment,
                       const std::filesystem::path& launcher_directory,
                       const std::filesystem::path& temporary_directory,
                       std::int64_t launcher_serial) {
  Journal journal;
  auto folder = JournalFolder(environment);
  // With no folder to write to, the journal stays without shared state. Each method tests for that
  // first, so callers use the journal the same way whether it is on or off.
  if (!folder) return journal;
  journal.shared_ = std::make_shared<Shared>();
  journal.shared_->writer =
      update::JournalWriter::Start(*folder, QVN_PRODUCT_VERSION, launcher_serial);
  journal.shared_->launcher_directory = PathToUtf8(launcher_directory);
  journal.shared_->temporary_directory = PathToUtf8(temporary_directory);
  return journal;
}

void Journal::LockRefused(const Error& error) const {
  if (!shared_) return;
  shared_->Record(
      std::move(Members("lock refused").Text("error", shared_->Clean(error.message()))));
}

// The returned function holds its own share of the state and so works even after this Journal is
// gone. With the journal off it is empty, which activeInstall accepts.
SkippedBuild Journal::SkippedBuilds() const {
  if (!shared_) return {};
  return [shared = shared_](const std::filesystem::path& entry, const Error& reason) {
    shared->Record(std::move(Members("build skipped")
                                 .Text("folder", shared->Clean(PathToUtf8(entry)))
                                 .Text("reason", shared->Clean(reason.message()))));
  };
}

// Only the number of arguments is recorded, not their text. The first entry is not counted, so two
// entries give 1; the test for an empty list keeps the unsigned size from wrapping round at 0 - 1.
void Journal::BuildChosen(const Result<VerifiedBuild>& build,
                          const std::vector<std::string>& arguments) const {
  if (!shared_) return;
  if (!build) {
    shared_->Record(
        std::move(Members("no build").Text("error", shared_->Clean(build.error().message()))));
    return;
  }
  shared_->Record(std::move(
      Members("launch")
          .Text("version", build->build.release.Version)
          .Number("build serial", build->build.release.Serial)
          .Text("folder", shared_->Clean(PathToUtf8(build->build.directory)))
          .Number("arguments",
                  arguments.empty() ? 0 : static_cast<std::int64_t>(arguments.size() - 1))));
}

void Journal::GameStartDone(const Error* error) const {
  if (!shared_) return;
  Members members("game start");
  // A null error means that the game started, and the event then carries no further member.
  if (error != nullptr) members.Text("error", shared_->Clean(error->message()));
  shared_->Record(std::move(members));
}

void Journal::GameExited(const Result<std::uint32_t>& exit_code) const {
  if (!shared_) return;
  Members members("game exit");
  if (exit_code) {
    // Written as a decimal number, unlike the text shown to the player: 0xc0000005 appears as
    // 3221225477.
    members.Number("code", *exit_code);
  } else {
    members.Text("error", shared_->Clean(exit_code.error().message()));
  }
  shared_->Record(std::move(members));
}

void Journal::PassAbandoned() const {
  if (shared_) shared_->Record(Members("pass abandoned"));
}

// Records how the offered release compares with the one being played, and keeps the outcome and
// the offered version for PassEnds. After a failed check there is no offer, and offered_version
// stays as it was.
void Journal::CheckDone(const Result<update::LatestRelease>& latest,
                        const update::Release& current) const {
  const update::Release* offered = latest ? &latest->release : nullptr;
  if (!shared_) return;
  Members members("check");
  std::string outcome;
  if (!offered) {
    outcome = "failed";
    members.Text("outcome", outcome).Text("error", shared_->Clean(latest.error().message()));
  } else {
    // The version is compared before the serial, so the same version under a higher serial counts
    // as "same version" and not as "newer".
    if (offered->Version == current.Version) {
      outcome = "same version";
    } else {
      outcome = offered->Serial > current.Serial ? "newer" : "not newer";
    }
    members.Text("offered", offered->Version)
        .Number("offered serial", offered->Serial)
        .Text("playing", current.Version)
        .Number("playing serial", current.Serial)
        .Text("outcome", outcome);
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->check_outcome = outcome;
    if (offered) shared_->offered_version = offered->Version;
  }
  shared_->Record(std::move(members));
}

void Journal::StatusWritten(std::string_view text) const {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    // Kept exactly as given, without Clean, because PassEnds recognises success and failure by
    // comparing this text with ReadyMessage and kFailureMessage. Changing a status text on one
    // side only would change the recorded outcome.
    shared_->last_status = text;
  }
  shared_->Record(std::move(Members("status").Text("text", text)));
}

// Besides recording the failure, remembers whether it was a cancellation or a passed deadline.
// PassEnds needs this to tell a pass that was cut short from one that failed by itself.
void Journal::StepError(std::string_view step, const Error& error) const {
  if (!shared_) return;
  const std::string message = shared_->Clean(error.message());
  {
    std::lock_guard lock(shared_->mutex);
    shared_->failure = message;
    shared_->failure_is_signal =
        error.kind() == ErrorKind::kCancelled || error.kind() == ErrorKind::kDeadlineExceeded;
  }
  shared_->Record(std::move(Members("step failed").Text("step", step).Text("error", message)));
}

void Journal::Renamed(const std::filesystem::path& version_directory) const {
  if (!shared_) return;
  shared_->Record(
      std::move(Members("rename").Text("folder", shared_->Clean(PathToUtf8(version_directory)))));
}

void Journal::SmokeDone(const Status& outcome, Clock::duration duration) const {
  if (!shared_) return;
  Members members("smoke run");
  members.Text("outcome", outcome ? "passed" : "failed").Number("ms", Milliseconds(duration));
  if (!outcome) members.Text("error", shared_->Clean(outcome.error().message()));
  shared_->Record(std::move(members));
}

// The pointer owns nothing: some holder of the shared state must outlive its use. With the journal
// off it leads to a receiver that is always there, so the caller need not test for null.
update::StageEvents* Journal::stage_events() const {
  if (!shared_) return &update::StageEvents::None();
  return shared_.get();
}

// Records no event, only the starting time. It must run before PassEnds, whose duration is
// measured from here.
void Journal::PassBegins() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->pass_start = Clock::now();
}

void Journal::PassEnds(const Signal& signal) const {
  if (!shared_) return;
  Members members("pass end");
  {
    std::lock_guard lock(shared_->mutex);
    // Ready means that the last status names the very version that was offered. The test for an
    // empty version keeps a pass without an offer from matching.
    const bool ready = !shared_->offered_version.empty() &&
                       shared_->last_status == ReadyMessage(shared_->offered_version);
    std::string outcome = "ended";
    // A pass that failed on its own is "failed" even when the game ended afterwards (the
    // player read the failure message and quit, which fires the signal): only a failure that
    // was the signal's, or a pass that the signal ended before any failure, is "cancelled".
    const bool cut = signal.Fired() && (!shared_->failure || shared_->failure_is_signal);
    // The order decides when several conditions hold. A finished install counts as installed even
    // if the signal fired afterwards, and a cut pass is not called failed although a failure
    // message may have been written.
    if (ready) {
      outcome = "installed";
    } else if (cut) {
      outcome = "cancelled";
    } else if (shared_->last_status == kFailureMessage) {
      outcome = "failed";
    } else if (shared_->check_outcome == "failed") {
      // Reached when the check failed but the last status is not the failure message. A check that
      // found "same version" or "not newer" gives "up to date"; a newer offer with no result, or
      // no check at all, stays "ended".
      outcome = "check failed";
    } else if (!shared_->check_outcome.empty() && shared_->check_outcome != "newer") {
      outcome = "up to date";
    }
    members.Text("outcome", outcome);
    if (outcome == "cancelled") members.Text("reason", signal.Reason().message());
    // A step may have failed in a pass that still ended installed; its error is then left out
    // here, as its own event already has it.
    if (outcome != "installed" && shared_->failure) members.Text("error", *shared_->failure);
    members.Number("ms", Milliseconds(Clock::now() - shared_->pass_start))
        .Number("range", shared_->range)
        .Number("whole", shared_->whole)
        .Number("cache", shared_->cache);
  }
  shared_->Record(std::move(members));
}

void Journal::LauncherCheck(std::int64_t offered_serial, std::string_view outcome) const {
  if (!shared_) return;
  Members members("launcher check");
  // Serial 0 stands for no offer, so the member is left out instead of written as 0.
  if (offered_serial != 0) members.Number("offered", offered_serial);
  shared_->Record(std::move(members.Text("outcome", shared_->Clean(std::string(outcome)))));
}

// The bytes are recorded for a failed download too, so the event shows how much was fetched before
// the error.
void Journal::LauncherDownload(std::int64_t serial, std::int64_t bytes_fetched,
                               std::int64_t bytes_from_cache, const Status& outcome) const {
  if (!shared_) return;
  Members members("launcher download");
  members.Number("offered", serial)
      .Number("fetched", bytes_fetched)
      .Number("cache", bytes_from_cache)
      .Text("outcome", outcome ? "staged" : "failed");
  if (!outcome) members.Text("error", shared_->Clean(outcome.error().message()));
  shared_->Record(std::move(members));
}

void Journal::LauncherTry(std::int64_t serial, std::string_view outcome,
                          std::chrono::milliseconds duration, std::string_view reason) const {
  if (!shared_) return;
  Members members("launcher try");
  members.Number("offered", serial)
      .Text("outcome", shared_->Clean(std::string(outcome)))
      .Number("ms", duration.count());
  // An empty reason adds no member, so a reader of the journal can take its presence to mean that
  // one was given.
  if (!reason.empty()) members.Text("reason", shared_->Clean(std::string(reason)));
  shared_->Record(std::move(members));
}

void Journal::LauncherRefused(std::int64_t serial, std::string_view reason) const {
  if (!shared_) return;
  shared_->Record(std::move(Members("launcher refused")
                                .Number("offered", serial)
                                .Text("reason", shared_->Clean(std::string(reason)))));
}

void Journal::LauncherSwitch(std::int64_t from_serial, std::int64_t to_serial,
                             std::string_view step) const {
  if (!shared_) return;
  shared_->Record(std::move(Members("launcher switch")
                                .Number("from", from_serial)
                                .Number("to", to_serial)
                                .Text("step", shared_->Clean(std::string(step)))));
}

void Journal::LauncherRestored(std::int64_t from_serial, std::string_view reason) const {
  if (!shared_) return;
  shared_->Record(std::move(Members("launcher restored")
                                .Number("from", from_serial)
                                .Text("reason", shared_->Clean(std::string(reason)))));
}

// Copies of a Journal share one writer, so this finishes it for all of them. With the journal off
// it returns at once.
void Journal::Finish(Clock::time_point deadline) const {
  if (shared_) shared_->writer->Finish(deadline);
}

}  // namespace qvn::launcher
