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
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const auto size = static_cast<std::int64_t>(data.size());
  std::int64_t i = 0;
  // No cut can come before `min` bytes: skip to where the hash must start so that at `min` it
  // covers a whole window.
  const std::int64_t warm = std::max<std::int64_t>(0, sizes_.min - kWindow);
  if (length_ < warm) {
    i = std::min(warm - length_, size);
    length_ += i;
  }
  // The rest runs in stretches of one rule each, a tight loop per stretch, rather than testing
  // the length against every bound at every byte: this loop sees every byte published. The
  // byte that makes the chunk L bytes long is tested from L = min on, with the hard mask while
  // L < average and the easy one after; at L = max (or `min`, if larger) the chunk ends whatever
  // the hash.
  std::uint64_t hash = hash_;
  // Hashes bytes until the chunk is `upto` bytes long or the data ends; with a mask, stops
  // after the first byte whose hash has the masked bits zero and returns true.
  auto stretch = [&](std::int64_t upto, std::optional<std::uint64_t> mask) {
    const std::int64_t stop = i + std::clamp<std::int64_t>(upto - length_, 0, size - i);
    const std::int64_t from = i;
    bool cut = false;
    if (!mask) {
      for (; i < stop; ++i) hash = (hash << 1) + kGear[bytes[i]];
    } else {
      const std::uint64_t bits = *mask;
      while (i < stop) {
        hash = (hash << 1) + kGear[bytes[i++]];
        if ((hash & bits) == 0) {
          cut = true;
          break;
        }
      }
    }
    length_ += i - from;
    return cut;
  };
  const bool found = stretch(sizes_.min - 1, std::nullopt) ||
                     stretch(std::min(sizes_.average, sizes_.max) - 1, hard_mask_) ||
                     stretch(sizes_.max - 1, easy_mask_);
  if (!found) {
    if (i == size) {
      hash_ = hash;
      return std::nullopt;
    }
    ++i;  // every stretch ran to its end: this byte makes the chunk `max` bytes long
  }
  length_ = 0;
  hash_ = 0;
  return static_cast<std::size_t>(i);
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
