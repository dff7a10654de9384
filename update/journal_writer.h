// The journal's file: JSON Lines appended to "launcher.log" in a private per-user folder, on a
// thread of its own, so that no disk (full, read-only, hung, or a FIFO in the file's place) can
// hold up the caller. Two launchers may write it at once (a launcher that switches to a new one
// runs beside it until the new one is done): neither ever writes over the other's lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qvn::update {

inline constexpr char kJournalFileName[] = "launcher.log";
inline constexpr char kJournalOldFileName[] = "launcher.log.1";
// Neither file grows past this: a line that would is written to a fresh file after the full one
// was renamed to kJournalOldFileName (which it replaces).
inline constexpr std::int64_t kJournalFileLimit = 1024 * 1024;
// Lines waiting for the writer beyond this many bytes are dropped, not queued.
inline constexpr std::size_t kJournalQueueLimit = 256 * 1024;

// One event: when it happened (RFC 3339, UTC, milliseconds) and its members, a JSON object's
// text without its braces, starting with "event".
struct JournalLine {
  std::string time;
  std::string members;
};

// The writer: Append never waits for the disk. On its thread, the folder is made when missing
// (0700, missing parents too), opened without following a link and required to be this user's;
// the file is opened with FileHandle::OpenForAppendIn (created 0600, never through a link,
// never a FIFO or device, never blocking; every write goes to the end) while lines wait, and
// closed when none do. Any failure silences the writer for good: what it could not write is
// dropped. Every line is written as
// {"time":...,"pass":N,"launcher":<version>,"serial":<serial>,<members>}: N is one more than
// the highest pass number at the end of the journal when the writer's first line is written (1
// in a new one), the same for every line of this writer.
//
// Each line is written under the file's lock (FileHandle::Lock), which every writer takes:
// holding it, a writer checks that its file is still the one named launcher.log (another writer
// may have rotated it away to launcher.log.1 meanwhile: then it opens the new one), and rotates
// a full file itself. As only the lock's holder renames the file, no writer ever renames a file
// other than the one it checked, and lines written in the same instant never land on each
// other.
class JournalWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the writer's thread, for a launcher of that version and serial.
  static std::shared_ptr<JournalWriter> Start(std::filesystem::path folder,
                                              std::string launcher_version,
                                              std::int64_t launcher_serial);
  // A writer that writes nothing.
  JournalWriter() = default;
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Queues the line; drops it when the queue is full or the writer has finished or failed.
  void Append(JournalLine line);
  // No more lines: waits until the queued ones are written, or until `deadline`, whichever comes
  // first. True when all were written (or nothing was to be). The thread ends by itself.
  bool Finish(Clock::time_point deadline);

  // The current time as the journal writes it: "2026-12-17T21:07:16.123Z".
  static std::string Now();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The pass number that follows those in `tail` (the end of a journal, or of both its files):
// one more than the highest "pass" member of its lines (a line's first member after "time"),
// or 1. The highest, not the last: two launchers at once interleave their lines.
std::int64_t NextPassNumber(std::string_view tail);

// `text` as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

}  // namespace qvn::update
