// A release file's inventory entry made from the file on disk: its length, its hash and its
// content-defined chunks, read in one pass that can also make a checked copy of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"
#include "update/release.h"

namespace qvn::release_tool {

// Called after each block with the bytes read so far; from one thread at a time, but not
// always the caller's.
using ProgressCallback = std::function<void(std::int64_t done)>;

// Reads `source` once, start to end, and returns its entry named `name`: Bytes, the hash text of
// the whole file and its chunks (chunker.h: ChunkSizesFor its length and `max_chunks`, at most
// 4096), each with its own hash text. Content that would give more than `max_chunks` chunks is
// read a second time and cut under ChunkSizesWithinLimit. When `copy_to` is not empty, the bytes
// are also written there (created or truncated, mode 0644), read back as they are written and
// compared with the bytes read, and flushed; the whole-file hash is then that of the bytes read
// back from the copy (and the second reading, if any, reads the copy). Fails with the platform's
// error, "<copy_to> reads back differently from what was written to it, at byte <offset>", or
// "<source> is larger than 2147483648 bytes" as soon as it reads past that limit. The cut search,
// the chunk hashes, the copy's writes and its read-back run on threads of their own, so that two
// cores share the work.
[[nodiscard]] Result<update::File> DescribeFile(const std::filesystem::path& source,
                                                const std::string& name,
                                                const std::filesystem::path& copy_to,
                                                const ProgressCallback& progress = {},
                                                std::size_t max_chunks = update::kMaxChunksPerFile);

}  // namespace qvn::release_tool
