// The journal's writer thread. The launcher must never wait for it: lines are handed over under
// a lock that no disk access is made under, and the thread is detached, so a write stuck on a
// hung disk, or waiting for another launcher's writer to release the file's lock, holds up
// nothing but itself.
#include "update/journal_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/scope_exit.h"
#include "update/private_folder.h"

namespace qvn::update {
namespace {

// How much of the journal's end is read for the pass numbers written last.
constexpr std::int64_t kTailBytes = 16 * 1024;

std::string ReadTail(FileHandle& file) {
  auto size = file.Size();
  if (!size || *size == 0) return {};
  const std::int64_t length = std::min(*size, kTailBytes);
  std::string tail(static_cast<std::size_t>(length), '\0');
  if (!file.ReadAt(*size - length, std::as_writable_bytes(std::span(tail)))) return {};
  return tail;
}

// What one attempt at writing a line did.
enum class Attempt {
  kDone,    // written, or dropped for good (a line that could never fit)
  kReopen,  // the file held is no longer launcher.log (another writer rotated it, or this one
            // just did): the line goes to the file that has the name now
  kFailed,
};

// How many times a line follows launcher.log to a new file before it is dropped. Each new file
// needs a full one to be rotated first, so a line meets at most one or two.
constexpr int kAttempts = 4;

}  // namespace

struct JournalWriter::State {
  std::filesystem::path folder;
  std::string version;
  std::int64_t serial = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<JournalLine> queue;
  std::size_t queued_bytes = 0;
  bool finishing = false;
  bool done = false;  // the thread has ended: nothing more is written

  // The thread's own: touched by no one else.
  std::optional<DirectoryHandle> directory;
  // Open only while lines wait: a writer idle for hours then holds no file that another one's
  // rotation must replace (Windows refuses to replace a file that someone has open).
  std::optional<FileHandle> file;
  std::int64_t pass = 0;  // 0 until the first line is written

  // The pass number, under the lock: the other writers' first lines, written before, count.
  std::int64_t NextPass() {
    std::string tail = ReadTail(*file);
    if (static_cast<std::int64_t>(tail.size()) < kTailBytes) {
      // A file just rotated: the passes before are at the end of the old one.
      if (auto old = FileHandle::OpenRegularIn(*directory, kJournalOldFileName)) {
        tail = ReadTail(*old) + "\n" + tail;
      }
    }
    return NextPassNumber(tail);
  }

  // One try at writing `line` to the file held, under its lock.
  Attempt WriteOnce(const JournalLine& line) {
    if (!file->Lock()) return Attempt::kFailed;
    const ScopeExit unlock([this] { file->Unlock(); });
    auto named = file->IsEntryIn(*directory, kJournalFileName);
    if (!named) return Attempt::kFailed;
    if (!*named) return Attempt::kReopen;
    // Taken with the line's write, under this one hold of the lock, so that every writer after
    // this one sees its number: no two launchers share one.
    const bool first = pass == 0;
    if (first) pass = NextPass();
    const std::string text = "{\"time\":" + JsonString(line.time) +
                             ",\"pass\":" + std::to_string(pass) +
                             ",\"launcher\":" + JsonString(version) +
                             ",\"serial\":" + std::to_string(serial) + "," + line.members + "}\n";
    const auto length = static_cast<std::int64_t>(text.size());
    if (length > kJournalFileLimit) return Attempt::kDone;  // never fits: dropped
    auto size = file->Size();
    if (!size) return Attempt::kFailed;
    if (*size + length > kJournalFileLimit) {
      // The full file becomes the old one, replacing it. Only the lock's holder renames the
      // file, and it has just seen the name lead to this one.
      if (!RenameFileReplacing(directory->path() / kJournalFileName,
                               directory->path() / kJournalOldFileName)) {
        return Attempt::kFailed;
      }
      if (first) pass = 0;  // taken again beside the line, at the new file
      return Attempt::kReopen;
    }
    return file->Write(std::as_bytes(std::span(text))) ? Attempt::kDone : Attempt::kFailed;
  }

  bool Write(const JournalLine& line) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (!file) {
        auto opened = FileHandle::OpenForAppendIn(*directory, kJournalFileName, kPrivateFileMode);
        if (!opened) return false;
        file = std::move(*opened);
      }
      switch (WriteOnce(line)) {
        case Attempt::kDone:
          return true;
        case Attempt::kFailed:
          return false;
        case Attempt::kReopen:
          file.reset();
          break;
      }
    }
    return true;  // dropped: launcher.log kept changing under it
  }

  void Run() {
    directory = OpenPrivateFolder(folder);
    bool working = directory.has_value();
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return finishing || !queue.empty(); });
      if (queue.empty()) break;
      JournalLine line = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= line.members.size();
      const bool more = !queue.empty();
      lock.unlock();
      if (working) working = Write(line);
      if (!more) file.reset();
      lock.lock();
    }
    lock.unlock();
    file.reset();
    directory.reset();
    lock.lock();
    done = true;
    changed.notify_all();
  }
};

std::shared_ptr<JournalWriter> JournalWriter::Start(std::filesystem::path folder,
                                                    std::string launcher_version,
                                                    std::int64_t launcher_serial) {
  auto writer = std::make_shared<JournalWriter>();
  auto state = std::make_shared<State>();
  state->folder = std::move(folder);
  state->version = std::move(launcher_version);
  state->serial = launcher_serial;
  try {
    std::thread([state] { state->Run(); }).detach();
  } catch (const std::system_error&) {
    return writer;  // no thread: a journal that writes nothing
  }
  writer->state_ = std::move(state);
  return writer;
}

JournalWriter::~JournalWriter() {
  // Without Finish the thread is told to end all the same; nobody waits for it.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->finishing = true;
  state_->changed.notify_all();
}

void JournalWriter::Append(JournalLine line) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->finishing || state_->queued_bytes + line.members.size() > kJournalQueueLimit) return;
  state_->queued_bytes += line.members.size();
  state_->queue.push_back(std::move(line));
  state_->changed.notify_all();
}

bool JournalWriter::Finish(Clock::time_point deadline) {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  state_->finishing = true;
  state_->changed.notify_all();
  return state_->changed.wait_until(lock, deadline, [&] { return state_->done; });
}

std::string JournalWriter::Now() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return text;
}

std::int64_t NextPassNumber(std::string_view tail) {
  constexpr std::string_view kStart = "{\"time\":";
  constexpr std::string_view kMember = "\"pass\":";
  std::int64_t highest = 0;
  while (!tail.empty()) {
    const auto end = tail.find('\n');
    std::string_view line = tail.substr(0, end);
    tail = end == std::string_view::npos ? std::string_view() : tail.substr(end + 1);
    // A line as the writer starts it; the tail's first, cut anywhere, may not be one.
    const auto at = line.find(kMember);
    if (!line.starts_with(kStart) || at == std::string_view::npos) continue;
    std::int64_t number = 0;
    bool fits = true;
    for (std::size_t i = at + kMember.size(); i < line.size() && line[i] >= '0' && line[i] <= '9';
         ++i) {
      if (number > (INT64_MAX - 9) / 10) {
        fits = false;
        break;
      }
      number = number * 10 + (line[i] - '0');
    }
    if (fits) highest = std::max(highest, number);
  }
  return highest + 1;
}

std::string JsonString(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qvn::update
