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
// `max` bytes, or at the end of the file. A position is a cut point with a chance of one in
// `average`, made 2^level times smaller before `average` bytes and 2^level times larger from
// there on (normalized chunking): the higher the level, the closer the lengths keep to the
// average, but the later two cut sequences that start at different places fall into step
// again after an edit. Measured with bench/delta_bench, level 1 downloads less than level 2.
struct ChunkSizes {
  std::int64_t min = 0;
  std::int64_t average = 0;
  std::int64_t max = 0;
  int level = 1;
};

// The smallest mean chunk length the tool picks: below it a range request costs more in
// overhead than in bytes (measured with nginx over HTTPS on loopback: about 0.2 ms per request,
// as long as 64 KiB take to send).
inline constexpr std::int64_t kMinMeanChunk = 64 * 1024;

// Earlier releases of the tool cut every file of up to kEarlierSizesUpTo bytes with an average
// of kEarlierAverage (a mean chunk of about 79 KiB). Such files never get a smaller average, so
// that the chunks players hold of them keep matching.
inline constexpr std::int64_t kEarlierAverage = 64 * 1024;
inline constexpr std::int64_t kEarlierSizesUpTo = 128 * 1024 * 1024;

// The sizes the tool uses around an average: `min` a quarter of it, `max` four times it but at
// most 2 MiB, the largest chunk a release may list, and level 1: the shape earlier releases of
// the tool used, so that files they cut with a 64 KiB average keep their cut points. Measured
// with bench/delta_bench, a larger `min` (3/8 or 1/2 of the average), a smaller `max` (1.5 to 3
// times) or level 0 download no less after edits at the same mean chunk.
ChunkSizes SizesAroundAverage(std::int64_t average);

// The mean chunk length under `sizes` on content without structure (where each position is a
// cut point independently), computed from the chances of a cut at each length.
double ExpectedChunkLength(const ChunkSizes& sizes);

// The sizes for a file of `length` bytes (1 to 2 GiB) that may have at most `max_chunks`
// chunks: as small as keeps the expected number of chunks a margin below `max_chunks`, but an
// expected chunk length of at least kMinMeanChunk, and for files of up to kEarlierSizesUpTo an
// average of at least kEarlierAverage. Averages come in 16 steps per doubling, so the sizes
// change only when a file's length or room changes by a few percent; a file whose sizes change
// is cut anew once.
ChunkSizes ChunkSizesFor(std::int64_t length, std::size_t max_chunks);

// Sizes under which no content whatever gives more than `max_chunks` chunks: `min` is at least
// length / max_chunks. For the rare content that cuts at almost every position past `min`,
// where ChunkSizesFor's sizes give too many chunks.
ChunkSizes ChunkSizesWithinLimit(std::int64_t length, std::size_t max_chunks);

// The gear hash after `window` (its last 64 bytes decide it): a cut point follows a window
// whose hash is below the threshold of the cut test. For tests that need content of a kind.
std::uint64_t GearHash(std::span<const std::byte> window);

// The thresholds of the cut tests: a position is a cut point when the gear hash there is below
// `hard` (chunk shorter than `average`) or `easy` (from `average` on).
struct CutThresholds {
  std::uint64_t hard = 0;
  std::uint64_t easy = 0;
};
CutThresholds ThresholdsOf(const ChunkSizes& sizes);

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
  CutThresholds thresholds_;
  std::int64_t length_ = 0;  // bytes of the current chunk seen so far
  std::uint64_t hash_ = 0;
};

// The chunk lengths of a whole buffer; they add up to its size.
std::vector<std::int64_t> ChunkLengths(std::span<const std::byte> data, ChunkSizes sizes);

}  // namespace qvn::release_tool
