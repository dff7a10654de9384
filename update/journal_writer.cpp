// The journal's writer thread. The launcher must never wait for it: lines are handed over under
// a lock that no disk access is made under, and the thread is detached, so a write stuck on a
// hung disk holds up nothing but itself.
#include "update/journal_writer.h"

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

#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace qvn::update {
namespace {

constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
// How much of the journal's end is read for the last pass number.
constexpr std::int64_t kTailBytes = 16 * 1024;

// The folder, made when missing with its missing parents (all private), opened without following
// a link, and this user's.
std::optional<DirectoryHandle> OpenFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (auto path = folder; !path.empty() && path != path.parent_path(); path = path.parent_path()) {
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) break;
    missing.push_back(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another launcher may make it first: only the last open decides.
    [[maybe_unused]] auto made = DirectoryHandle::Create(*it, kFolderMode);
  }
  auto opened = DirectoryHandle::Open(folder);
  if (!opened) return std::nullopt;
  auto owned = opened->OwnedByCurrentUser();
  if (!owned || !*owned) return std::nullopt;
  return std::move(*opened);
}

std::string ReadTail(FileHandle& file) {
  auto size = file.Size();
  if (!size || *size == 0) return {};
  const std::int64_t length = std::min(*size, kTailBytes);
  std::string tail(static_cast<std::size_t>(length), '\0');
  if (!file.ReadAt(*size - length, std::as_writable_bytes(std::span(tail)))) return {};
  return tail;
}

}  // namespace

struct JournalWriter::State {
  std::filesystem::path folder;
  std::string version;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<JournalLine> queue;
  std::size_t queued_bytes = 0;
  bool finishing = false;
  bool done = false;  // the thread has ended: nothing more is written

  // The thread's own: touched by no one else.
  std::optional<DirectoryHandle> directory;
  std::optional<FileHandle> file;
  std::int64_t pass = 0;

  bool OpenFile() {
    auto opened = FileHandle::OpenForRewriteIn(*directory, kJournalFileName, kFileMode);
    if (!opened) return false;
    file = std::move(*opened);
    return true;
  }

  bool Open() {
    directory = OpenFolder(folder);
    if (!directory || !OpenFile()) return false;
    std::string tail = ReadTail(*file);
    if (tail.empty()) {
      if (auto old = FileHandle::OpenRegularIn(*directory, kJournalOldFileName)) {
        tail = ReadTail(*old);
      }
    }
    pass = NextPassNumber(tail);
    return true;
  }

  // The full file becomes the old one, replacing it, and a new one is started.
  bool Rotate() {
    file.reset();
    std::error_code error;
    std::filesystem::rename(directory->path() / kJournalFileName,
                            directory->path() / kJournalOldFileName, error);
    return !error && OpenFile();
  }

  bool Write(const JournalLine& line) {
    std::string text = "{\"time\":" + JsonString(line.time) + ",\"pass\":" + std::to_string(pass) +
                       ",\"launcher\":" + JsonString(version) + "," + line.members + "}\n";
    auto size = file->Size();
    if (!size) return false;
    const auto length = static_cast<std::int64_t>(text.size());
    if (length > kJournalFileLimit) return true;  // never fits: dropped
    if (*size + length > kJournalFileLimit) {
      if (!Rotate()) return false;
      size = file->Size();
      if (!size) return false;
    }
    return file->WriteAt(*size, std::as_bytes(std::span(text))).has_value();
  }

  void Run() {
    bool working = Open();
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return finishing || !queue.empty(); });
      if (queue.empty()) break;
      JournalLine line = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= line.members.size();
      lock.unlock();
      if (working) working = Write(line);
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
                                                    std::string launcher_version) {
  auto writer = std::make_shared<JournalWriter>();
  auto state = std::make_shared<State>();
  state->folder = std::move(folder);
  state->version = std::move(launcher_version);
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
  constexpr std::string_view kMember = "\"pass\":";
  const auto at = tail.rfind(kMember);
  if (at == std::string_view::npos) return 1;
  std::int64_t number = 0;
  for (std::size_t i = at + kMember.size(); i < tail.size() && tail[i] >= '0' && tail[i] <= '9';
       ++i) {
    if (number > (INT64_MAX - 9) / 10) return 1;
    number = number * 10 + (tail[i] - '0');
  }
  return number + 1;
}

std::string JsonString(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qvn::update
