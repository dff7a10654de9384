// Writing a staged file with its bytes flowing to disk as they are written.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace qvn::update {

// Follows a file written in order from `from` on (the bytes before it already written, and
// followed, elsewhere): every kStep bytes it starts writing the
// newest step to disk and waits for the step before it. So a 2 GiB file never holds more than
// two steps of unwritten bytes, the flush before the rename has little left to do, and no
// single wait of the pass (which the player's quitting cannot interrupt) lasts long.
class WriteBehind {
 public:
  explicit WriteBehind(FileHandle& file, std::int64_t from = 0)
      : file_(file), end_(from), started_(from), waited_(from) {}

  void Wrote(std::int64_t bytes) {
    end_ += bytes;
    if (end_ - started_ < kStep) return;
    file_.FlushRange(waited_, started_ - waited_, /*wait=*/true);
    waited_ = started_;
    file_.FlushRange(started_, end_ - started_, /*wait=*/false);
    started_ = end_;
  }

 private:
  static constexpr std::int64_t kStep = 16 * 1024 * 1024;
  FileHandle& file_;
  std::int64_t end_;      // bytes written so far
  std::int64_t started_;  // bytes whose writing to disk has been started
  std::int64_t waited_;   // bytes known to be on disk
};

}  // namespace qvn::update
