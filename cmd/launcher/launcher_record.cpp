/*
 * Turns the launcher record into short lines of text and back, and keeps that text in one file of
 * the account's private folder. Update ties the parts together: Read parses the file, the caller's
 * function changes the result, and Write renames the new text into place. A failed read gives an
 * empty record, which refuses no release, while a failed write is returned as a Status.
 */
#include "cmd/launcher/launcher_record.h"

#include <charconv>
#include <sstream>

#include "platform/directory.h"
#include "platform/file.h"
#include "platform/journal_location.h"
#include "platform/unique_name.h"
#include "update/private_folder.h"

namespace qvn::launcher {
namespace {

constexpr std::size_t kRecordLimit = 4096;

// The whole word must be the number: "5x" stops before its end and fails. `value` may be changed
// even then, so it counts only after true.
bool ParseNumber(std::string_view word, std::int64_t& value) {
  const char* end = word.data() + word.size();
  auto [stop, error] = std::from_chars(word.data(), end, value);
  return error == std::errc() && stop == end && value >= 0;
}

// Runs of spaces give no empty words. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const auto space = line.find(' ');
    if (space != 0) words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

}  // namespace

bool LauncherRecord::CountFailedTry(std::int64_t serial, bool own_fault) {
  // Another serial resets the count and the refusal but keeps the trial: after 2 was refused, a
  // first unsure try of 3 leaves one failed try, not refused.
  if (serial != tried_serial)
    *this = {
        .trial_serial = trial_serial, .starts_without_game = starts_without_game, .games = games};
  tried_serial = serial;
  ++failed_tries;
  refused = refused || own_fault || failed_tries >= kLauncherTries;
  return refused;
}

std::string LauncherRecord::Text() const {
  std::ostringstream text;
  if (tried_serial > 0) {
    text << "tried " << tried_serial << ' ' << failed_tries << ' ' << (refused ? "refused" : "open")
         << '\n';
  }
  if (trial_serial > 0) {
    text << "trial " << trial_serial << ' ' << starts_without_game << ' ' << games << '\n';
  }
  return text.str();
}

LauncherRecord LauncherRecord::Parse(std::string_view text) {
  LauncherRecord record;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto words = Words(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::int64_t a = 0, b = 0, c = 0;
    // Both kinds of line share this shape. The bound of 1000 also keeps the casts to int below
    // lossless.
    if (words.size() != 4 || !ParseNumber(words[1], a) || !ParseNumber(words[2], b) || a == 0 ||
        b > 1000) {
      continue;
    }
    if (words[0] == "tried" && (words[3] == "refused" || words[3] == "open")) {
      record.tried_serial = a;
      record.failed_tries = static_cast<int>(b);
      record.refused = words[3] == "refused";
    } else if (words[0] == "trial" && ParseNumber(words[3], c) && c <= 1000) {
      record.trial_serial = a;
      record.starts_without_game = static_cast<int>(b);
      record.games = static_cast<int>(c);
    }
  }
  return record;
}

AccountRecord AccountRecord::Of(const std::vector<std::string>& environment) {
  auto folder = JournalFolder(environment);
  return folder ? AccountRecord(*folder) : AccountRecord();
}

// `change` runs even when nothing can be read or written, so what a caller captures in it is set
// either way.
Status AccountRecord::Update(const std::function<void(LauncherRecord&)>& change) const {
  LauncherRecord record = Read();
  change(record);
  return Write(record);
}

LauncherRecord AccountRecord::Read() const {
  if (folder_.empty()) return {};
  // Read through the private folder's handle: the record is trusted only from a folder that is
  // this user's.
  auto folder = update::OpenPrivateFolder(folder_);
  if (!folder) return {};
  auto file = FileHandle::OpenRegularIn(*folder, kLauncherRecordName);
  if (!file) return {};
  auto text = ReadToEnd(*file, kRecordLimit);
  return text ? LauncherRecord::Parse(*text) : LauncherRecord();
}

Status AccountRecord::Write(const LauncherRecord& record) const {
  if (folder_.empty()) return Fail("no per-user state folder");
  auto folder = update::OpenPrivateFolder(folder_);
  if (!folder) return Fail("the per-user state folder cannot be opened");
  const std::string partial = std::string(".") + kLauncherRecordName + "-" + UniqueNamePart();
  if (auto written = WriteNewFileIn(*folder, partial, record.Text(), update::kPrivateFileMode);
      !written) {
    return written;
  }
  // Flushed before the rename, or a power cut could leave the record's name on incomplete text.
  if (auto synced = folder->SyncFile(partial); !synced) {
    [[maybe_unused]] auto removed = folder->RemoveFile(partial);
    return synced;
  }
  if (auto renamed =
          RenameFileReplacing(folder->path() / partial, folder->path() / kLauncherRecordName);
      !renamed) {
    [[maybe_unused]] auto removed = folder->RemoveFile(partial);
    return renamed;
  }
  // Makes the rename itself durable; on an error here the new record is already in place.
  return folder->Sync();
}

}  // namespace qvn::launcher
