// Writing a staged file with its bytes made durable as they are written.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace qvn::update {

// Follows a file written in order and makes what was written durable every kStep bytes. The
// final flush then has next to nothing left, and no single wait of the pass lasts long: a
// flush is a wait that the player's quitting cannot interrupt (the process cannot end while a
// thread is in it), and its length grows with the bytes written since the last one, since a
// disk (or the host of a virtual one) may hold all of them in a cache of its own that only a
// flush writes out. Starting the writes early (sync_file_range) does not reach that cache.
class WriteBehind {
 public:
  explicit WriteBehind(FileHandle& file, std::int64_t from = 0)
      : file_(file), end_(from), synced_(from) {}

  // Call after each write of `bytes`. A flush error is returned here, once: the kernel reports
  // a failed write-back to one flush only, so a later Sync of the file could not see it.
  [[nodiscard]] Status Wrote(std::int64_t bytes) {
    end_ += bytes;
    if (end_ - synced_ < kStep) return {};
    synced_ = end_;
    return file_.SyncData();
  }

 private:
  static constexpr std::int64_t kStep = 16 * 1024 * 1024;
  FileHandle& file_;
  std::int64_t end_;     // bytes written so far
  std::int64_t synced_;  // bytes made durable
};

}  // namespace qvn::update
