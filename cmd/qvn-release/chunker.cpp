// The gear hash: each byte shifts the hash left by one and adds a fixed random word for the
// byte's value, so bit 63 depends on exactly the last 64 bytes and the high bits tested for a
// cut are a function of the content around the cut, not of where the chunk began.
#include "cmd/qvn-release/chunker.h"

#include <algorithm>
#include <array>
#include <bit>

#include "update/release.h"

namespace qvn::release_tool {
namespace {

constexpr std::int64_t kMaxChunksPerFile = static_cast<std::int64_t>(update::kMaxChunksPerFile);
constexpr std::int64_t kWindow = 64;  // bytes that decide the top bit of the hash

// Fixed words from SplitMix64 with a fixed seed: the table, and so every cut point, is the same
// on every machine and in every release of the tool. Changing it would change every chunk.
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x51766e2d63646321;
  for (auto& word : gear) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    word = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// A mask of the `bits` highest bits: a cut when all of them are zero, one chance in 2^bits.
constexpr std::uint64_t TopBits(int bits) { return ~std::uint64_t{0} << (64 - bits); }

}  // namespace

ChunkSizes ChunkSizesFor(std::int64_t length) {
  const auto per_chunk = static_cast<std::uint64_t>(std::max<std::int64_t>(1, (length + 2047) / 2048));
  ChunkSizes sizes;
  sizes.average = std::max(kMinAverageChunk, static_cast<std::int64_t>(std::bit_ceil(per_chunk)));
  sizes.min = sizes.average / 4;
  sizes.max = std::min(update::kMaxChunkBytes, 4 * sizes.average);
  return sizes;
}

ChunkSizes ChunkSizesWithinLimit(std::int64_t length) {
  const auto per_chunk = static_cast<std::uint64_t>(
      std::max<std::int64_t>(1, (length + kMaxChunksPerFile - 1) / kMaxChunksPerFile));
  const auto floor = static_cast<std::int64_t>(std::bit_ceil(per_chunk));
  ChunkSizes sizes;
  sizes.average = std::max(kMinAverageChunk, 2 * floor);
  sizes.min = std::max(floor, sizes.average / 4);
  sizes.max = std::min(update::kMaxChunkBytes, 4 * sizes.average);
  return sizes;
}

std::uint64_t GearHash(std::span<const std::byte> window) {
  std::uint64_t hash = 0;
  for (std::byte byte : window) hash = (hash << 1) + kGear[static_cast<std::uint8_t>(byte)];
  return hash;
}

Chunker::Chunker(ChunkSizes sizes) : sizes_(sizes) {
  const int bits = std::countr_zero(static_cast<std::uint64_t>(sizes.average));
  hard_mask_ = TopBits(bits + 1);
  easy_mask_ = TopBits(bits - 1);
}

std::optional<std::size_t> Chunker::Next(std::span<const std::byte> data) {
  std::size_t i = 0;
  // No cut can come before `min` bytes: skip to where the hash must start so that at `min` it
  // covers a whole window.
  const std::int64_t warm = std::max<std::int64_t>(0, sizes_.min - kWindow);
  if (length_ < warm) {
    const auto skip = static_cast<std::size_t>(
        std::min<std::int64_t>(warm - length_, static_cast<std::int64_t>(data.size())));
    i += skip;
    length_ += static_cast<std::int64_t>(skip);
  }
  for (; i < data.size(); ++i) {
    hash_ = (hash_ << 1) + kGear[static_cast<std::uint8_t>(data[i])];
    ++length_;
    if (length_ < sizes_.min) continue;
    const std::uint64_t mask = length_ < sizes_.average ? hard_mask_ : easy_mask_;
    if ((hash_ & mask) == 0 || length_ >= sizes_.max) {
      length_ = 0;
      hash_ = 0;
      return i + 1;
    }
  }
  return std::nullopt;
}

std::vector<std::int64_t> ChunkLengths(std::span<const std::byte> data, ChunkSizes sizes) {
  std::vector<std::int64_t> lengths;
  Chunker chunker(sizes);
  while (!data.empty()) {
    const std::size_t end = chunker.Next(data).value_or(data.size());
    lengths.push_back(static_cast<std::int64_t>(end));
    data = data.subspan(end);
  }
  return lengths;
}

}  // namespace qvn::release_tool
