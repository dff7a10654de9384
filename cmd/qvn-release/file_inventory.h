// A release file's inventory entry made from the file on disk: its length, its hash and its
// content-defined chunks, read in one pass that can also copy the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"
#include "update/release.h"

namespace qvn::release_tool {

// Called after each block with the bytes read so far.
using ProgressCallback = std::function<void(std::int64_t done)>;

// Reads `source` once, start to end, and returns its entry named `name`: Bytes, the hash text of
// the whole file and its chunks (chunker.h: ChunkSizesFor its length), each with its own hash
// text. Content that would give more than 4096 chunks is read a second time and cut under
// ChunkSizesWithinLimit. When `copy_to` is not
// empty, the bytes are also written there (created or truncated, mode 0644) and flushed.
// Fails with the platform's error, or "<source> is larger than 2147483648 bytes" as soon as it
// reads past that limit. The whole-file hash runs on a second thread beside the chunking, so
// that both digests cost about the time of one.
[[nodiscard]] Result<update::File> DescribeFile(const std::filesystem::path& source,
                                                const std::string& name,
                                                const std::filesystem::path& copy_to,
                                                const ProgressCallback& progress = {});

}  // namespace qvn::release_tool
