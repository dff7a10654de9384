/*
 * Compresses samples of a file in memory and compares total sizes before and after. DeflateShrinks
 * picks the offsets and reads the samples; DeflatedSize gives each one a fresh zlib stream, so no
 * sample gains from another's history. The first failure ends the check.
 */
#include "cmd/qvn-release/compression_choice.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/file.h"

namespace qvn::release_tool {
namespace {

// The size of `data` deflated as one raw stream, with libzip's own settings for ZIP_CM_DEFLATE.
Result<std::uint64_t> DeflatedSize(std::span<std::byte> data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("deflate: zlib could not start");
  }
  stream.next_in = reinterpret_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  std::vector<Bytef> scratch(64 * 1024);  // the output is counted, not kept
  int status = Z_OK;
  // With Z_FINISH, deflate returns Z_OK while output remains, so scratch is overwritten each round
  // and total_out keeps the sum.
  while (status == Z_OK) {
    stream.next_out = scratch.data();
    stream.avail_out = static_cast<uInt>(scratch.size());
    status = deflate(&stream, Z_FINISH);
  }
  const std::uint64_t size = stream.total_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return Fail("deflate: zlib error " + std::to_string(status));
  return size;
}

}  // namespace

Result<bool> DeflateShrinks(const std::filesystem::path& path) {
  auto file = FileHandle::OpenForRead(path);
  if (!file) return Fail(file.error());
  auto size = file->Size();
  if (!size) return Fail(size.error());
  const bool whole = *size <= kSampleBytes * kSamples;
  const int count = whole ? 1 : kSamples;
  const std::int64_t length = whole ? *size : kSampleBytes;
  std::vector<std::byte> sample(static_cast<std::size_t>(length));
  std::uint64_t sampled = 0;
  std::uint64_t deflated = 0;
  for (int i = 0; i < count; ++i) {
    // Pieces can't overlap, since the file is longer than eight of them. For 2 MiB, i = 1 starts
    // at 280868 and i = 7 at 1966080, ending exactly at the file's end. A single sample skips the
    // division by zero.
    const std::int64_t offset = count == 1 ? 0 : (*size - length) * i / (count - 1);
    if (auto read = file->ReadAt(offset, sample); !read) return Fail(read.error());
    auto sample_deflated = DeflatedSize(sample);
    if (!sample_deflated) return Fail(sample_deflated.error());
    sampled += static_cast<std::uint64_t>(length);
    deflated += *sample_deflated;
  }
  // A tie counts as no gain.
  return deflated < sampled;
}

}  // namespace qvn::release_tool
