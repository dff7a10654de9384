// Content-defined chunking: cut points chosen by a rolling (gear) hash of the last 64 bytes, so
// that an insertion or deletion moves only the cut points near it and the chunks further on
// keep their bytes, and with them their (length, hash) pairs that a player already holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qvn::release_tool {

// Chunk length bounds. A chunk ends at the first cut point at least `min` bytes into it, at
// `max` bytes, or at the end of the file. Cut points come on average every `average` bytes
// (a power of two); before `average` bytes the test is harder and after it easier, which keeps
// lengths close to the average.
struct ChunkSizes {
  std::int64_t min = 0;
  std::int64_t average = 0;
  std::int64_t max = 0;
};

inline constexpr std::int64_t kMinAverageChunk = 64 * 1024;

// The sizes for a file of `length` bytes (1 to 2 GiB): an average of length / 2048 rounded up to
// a power of two, at least 64 KiB, so a file gets about 2048 chunks at most, half the limit of a
// release; `min` a quarter and `max` four times the average, but at most 2 MiB, the largest
// chunk a release may list. The sizes change only when the length crosses 128, 256 or 512 MiB
// or 1 GiB: a file that grows across one of these is cut anew once.
ChunkSizes ChunkSizesFor(std::int64_t length);

// Sizes under which no content whatever gives more than 4096 chunks: `min` is at least
// length / 4096. For the rare content that cuts at almost every position past `min`, where
// ChunkSizesFor's sizes give too many chunks.
ChunkSizes ChunkSizesWithinLimit(std::int64_t length);

// The gear hash after `window` (its last 64 bytes decide it): a cut point follows a window
// whose hash has its top bits zero. For tests that need content of a given kind.
std::uint64_t GearHash(std::span<const std::byte> window);

// Finds cut points in a stream fed piece by piece: the same bytes give the same cuts however
// they are split into pieces.
class Chunker {
 public:
  explicit Chunker(ChunkSizes sizes);

  // Scans `data`, the stream's next bytes, for the end of the current chunk. Returns how many
  // bytes of `data` belong to the chunk up to and including its last byte, and starts a new
  // chunk after it; nullopt when the chunk goes on past `data` (all of it consumed).
  std::optional<std::size_t> Next(std::span<const std::byte> data);

 private:
  ChunkSizes sizes_;
  std::uint64_t hard_mask_;  // cut test before `average` bytes: more bits must be zero
  std::uint64_t easy_mask_;  // cut test from `average` bytes on
  std::int64_t length_ = 0;  // bytes of the current chunk seen so far
  std::uint64_t hash_ = 0;
};

// The chunk lengths of a whole buffer; they add up to its size.
std::vector<std::int64_t> ChunkLengths(std::span<const std::byte> data, ChunkSizes sizes);

}  // namespace qvn::release_tool
