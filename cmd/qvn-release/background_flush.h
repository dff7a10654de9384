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

namespace qvn::release_tool {

class BackgroundFlush {
 public:
  // Starts the helper thread. `file` must stay open until Stop returns; its writer calls
  // Written after each write, from one thread at a time, and goes on writing through the same
  // handle while a flush runs (both systems allow a flush beside writes on one handle).
  BackgroundFlush(FileHandle& file, std::int64_t interval);
  ~BackgroundFlush();  // Stop, its error dropped
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Notes that `total` bytes have been written so far.
  void Written(std::int64_t total);
  // The first failure of a background flush so far (the writer stops at it).
  Status status();
  // Bytes from the start of the file that a finished flush has put on disk.
  std::int64_t durable();
  // Waits for a flush under way, ends the helper thread, and returns status(). The caller
  // flushes what was written after the last background flush.
  Status Stop();

 private:
  void Run();

  FileHandle& file_;
  const std::int64_t interval_;
  std::mutex mutex_;
  // A plain condition variable and a flag under the mutex: a stop request is seen by the wait's
  // predicate, never lost between the predicate's test and the sleep. (A wait on a stop token
  // goes through the C++ runtime's atomic waits, which the MinGW runtime can sleep through.)
  std::condition_variable wake_;
  bool stopping_ = false;
  std::int64_t written_ = 0;
  std::int64_t flushed_ = 0;  // bytes written before the last flush started
  std::int64_t durable_ = 0;  // bytes written before the last finished flush started
  std::optional<Error> error_;
  std::thread thread_;  // last: started once the members it uses exist
};

}  // namespace qvn::release_tool
