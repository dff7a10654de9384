// Writing a staged file with its bytes made durable as they are written.
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "update/background_flush.h"

namespace qvn::update {

// Follows a file written in order and makes what was written durable every kStep bytes, from a
// helper thread (BackgroundFlush), so that the disk's writing overlaps the reading, hashing
// and fetching that produce the bytes. The final flush then has next to nothing left, and no
// single wait of the pass lasts long: a flush is a wait that the player's quitting cannot
// interrupt (the process cannot end while a thread is in it), and its length grows with the
// bytes written since the last one, since a disk (or the host of a virtual one) may hold all of
// them in a cache of its own that only a flush writes out (starting the writes early with
// sync_file_range does not reach that cache). So the writer is kept at most two steps ahead of
// what is on disk.
class WriteBehind {
 public:
  // `from`: the bytes the file already held, durable, before this writer began.
  explicit WriteBehind(FileHandle& file, std::int64_t from = 0)
      : flush_(file, kStep, from, BackgroundFlush::Helper::kStagingWork), end_(from) {}

  // Call after each write of `bytes`. Returns a background flush's error: the kernel reports a
  // failed write-back to one flush only, so a later Sync of the file could not see it.
  [[nodiscard]] Status Wrote(std::int64_t bytes) {
    end_ += bytes;
    return flush_.WrittenKeptBehind(end_);
  }
  // Ends the helper thread and returns a background flush's error. Call before the file is
  // flushed, closed or handed on: the helper flushes through the writer's handle.
  [[nodiscard]] Status Finish() { return flush_.Stop(); }

 private:
  static constexpr std::int64_t kStep = 16 * 1024 * 1024;
  BackgroundFlush flush_;
  std::int64_t end_;  // bytes written so far
};

}  // namespace qvn::update
