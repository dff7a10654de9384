// Flushes a file that is being written to disk from a helper thread, each time another
// `interval` bytes have been written, so that the disk writes of a large file overlap the work
// that produces it and the closing flush finds little left. A flush is the file's own Sync:
// everything written before it started is on disk when it returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/file.h"

namespace qvn::update {

class BackgroundFlush {
 public:
  // How the helper thread runs.
  enum class Helper {
    kAsCreated,    // at the system's default priority for a new thread
    kStagingWork,  // lowered as staging work is (LowerThreadToBackground(kStagingNice)):
                   // Windows does not pass a thread's background mode on to threads it makes
  };

  // Starts the helper thread. `file` must stay open until Stop returns; its writer calls
  // Written after each write, from one thread at a time, and goes on writing through the same
  // handle while a flush runs (both systems allow a flush beside writes on one handle).
  // `from`: the bytes the file held, already durable, before this writer began.
  BackgroundFlush(FileHandle& file, std::int64_t interval, std::int64_t from = 0,
                  Helper helper = Helper::kAsCreated);
  ~BackgroundFlush();  // Stop, its error dropped
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Notes that `total` bytes have been written so far.
  void Written(std::int64_t total);
  // Written, then waits while more than two intervals of what was written are not yet known to
  // be on disk: the bytes that a flush still has to write, and so the longest wait that a
  // flush can impose (the process cannot end while a thread is in one), stay bounded however
  // much faster the writer is than the disk. Returns status().
  [[nodiscard]] Status WrittenKeptBehind(std::int64_t total);
  // The first failure of a background flush so far (the writer stops at it).
  Status status();
  // Bytes from the start of the file that a finished flush has put on disk.
  std::int64_t durable();
  // Waits for a flush under way, ends the helper thread, and returns status(). The caller
  // flushes what was written after the last background flush.
  Status Stop();

 private:
  void Run(Helper helper);

  FileHandle& file_;
  const std::int64_t interval_;
  std::mutex mutex_;
  // Plain condition variables and a flag under the mutex: a stop request is seen by the wait's
  // predicate, never lost between the predicate's test and the sleep. (A wait on a stop token
  // goes through the C++ runtime's atomic waits, which the MinGW runtime can sleep through.)
  std::condition_variable wake_;      // the helper: a flush is due, or stop
  std::condition_variable progress_;  // the writer: a flush ended, or the helper did
  bool stopping_ = false;
  bool ended_ = false;  // the helper has returned
  std::int64_t written_ = 0;
  std::int64_t flushed_ = 0;  // bytes written before the last flush started
  std::int64_t durable_ = 0;  // bytes written before the last finished flush started
  std::optional<Error> error_;
  std::thread thread_;  // last: started once the members it uses exist
};

}  // namespace qvn::update
