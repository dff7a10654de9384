// The one loop that moves a stream of bytes (a file, a response body) to where it goes, through
// one 1 MiB buffer on the heap, so that no file's size ever decides the memory it takes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error.h"
#include "platform/signal.h"

namespace qvn::update {

inline constexpr std::size_t kBlockBytes = 1024 * 1024;

// What a copy moved, with the error that ended it.
struct Copied {
  std::int64_t bytes = 0;
  Status status;
};

// Calls `read(buffer)` (Result<std::size_t>; 0 at the end) and `write(bytes)` (Status) block by
// block until the end, `limit` bytes, or the first error; with a `signal` (may be null) the
// copy stops between blocks once it has fired, with the signal's reason.
template <typename Read, typename Write>
Copied CopyInBlocks(Read&& read, Write&& write, std::int64_t limit, const Signal* signal) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBlockBytes);
  Copied copied;
  while (copied.bytes < limit) {
    if (copied.status = Signal::Going(signal); !copied.status) break;
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kBlockBytes), limit - copied.bytes));
    auto got = read(std::span(buffer.get(), want));
    if (!got) {
      copied.status = Fail(got.error());
      break;
    }
    if (*got == 0) break;
    if (copied.status = write(std::span<const std::byte>(buffer.get(), *got)); !copied.status) {
      break;
    }
    copied.bytes += static_cast<std::int64_t>(*got);
  }
  return copied;
}

}  // namespace qvn::update
