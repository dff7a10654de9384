// The gear hash: each byte shifts the hash left by one and adds a fixed random word for the
// byte's value, so bit 63 depends on exactly the last 64 bytes and the high bits compared with
// a cut threshold are a function of the content around the cut, not of where the chunk began.
// A threshold of 2^(64-k) is the test "the top k bits are zero" that earlier releases of the
// tool made with power-of-two averages: their cuts are the ones these thresholds give.
#include "cmd/qvn-release/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "update/release.h"

namespace qvn::release_tool {
namespace {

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

// Averages come in this many steps per doubling.
constexpr int kStepsPerDoubling = 16;

// The share of the expected number of chunks kept free below a file's limit: the number of
// content-defined cuts varies from file to file (on content without structure, one standard
// deviation is about 0.8% at 4000 chunks: the lengths' coefficient of variation, 0.49, over
// the count's square root), and a file with more chunks than its limit is cut a second time
// with far larger chunks.
constexpr double kCountMargin = 0.05;

// Where the search for an average starts when no earlier sizes hold it back: a power of two
// (so on the grid) whose sizes' mean lies below kMinMeanChunk.
constexpr std::int64_t kFinestGridStart = kMinMeanChunk / 2;

// q + q^2 + ... + q^n.
long double GeometricSum(long double q, std::int64_t n) {
  if (n <= 0 || q <= 0) return 0;
  return q * (1 - std::pow(q, static_cast<long double>(n))) / (1 - q);
}

// The next average of the grid above `average`.
std::int64_t NextStep(std::int64_t average) {
  const auto octave =
      static_cast<std::int64_t>(std::bit_floor(static_cast<std::uint64_t>(average)));
  return average + std::max<std::int64_t>(1, octave / kStepsPerDoubling);
}

}  // namespace

ChunkSizes SizesAroundAverage(std::int64_t average) {
  ChunkSizes sizes;
  sizes.average = average;
  sizes.min = average / 4;
  sizes.max = std::min(update::kMaxChunkBytes, 4 * average);
  sizes.level = 1;
  return sizes;
}

CutThresholds ThresholdsOf(const ChunkSizes& sizes) {
  __extension__ typedef unsigned __int128 Wide;  // 2^64 and beyond, exactly
  const Wide one = Wide{1} << 64;
  const auto average = static_cast<Wide>(std::max<std::int64_t>(1, sizes.average));
  const Wide hard = (one >> sizes.level) / average;
  const Wide easy = (one << sizes.level) / average;
  const Wide top = ~std::uint64_t{0};
  return {static_cast<std::uint64_t>(std::min(hard, top)),
          static_cast<std::uint64_t>(std::min(easy, top))};
}

double ExpectedChunkLength(const ChunkSizes& sizes) {
  const CutThresholds thresholds = ThresholdsOf(sizes);
  const long double scale = std::ldexp(1.0L, 64);
  const long double keep_hard = 1 - static_cast<long double>(thresholds.hard) / scale;
  const long double keep_easy = 1 - static_cast<long double>(thresholds.easy) / scale;
  // Lengths tested with each threshold, as Chunker::Next tests them; at `max` the chunk ends.
  const std::int64_t hard = std::min(sizes.average, sizes.max) - sizes.min;
  const std::int64_t easy = sizes.max - std::max(sizes.min, sizes.average);
  // The mean is the sum over l of the chance that the chunk is longer than l.
  const long double mean =
      static_cast<long double>(sizes.min) + GeometricSum(keep_hard, hard) +
      std::pow(keep_hard, static_cast<long double>(std::max<std::int64_t>(0, hard))) *
          GeometricSum(keep_easy, easy);
  return static_cast<double>(mean);
}

ChunkSizes ChunkSizesFor(std::int64_t length, std::size_t max_chunks) {
  const double target = static_cast<double>(max_chunks) * (1 - kCountMargin);
  auto fits = [&](std::int64_t average) {
    const double mean = ExpectedChunkLength(SizesAroundAverage(average));
    return mean >= kMinMeanChunk && static_cast<double>(length) / mean <= target;
  };
  // Both starts lie on the grid, so every search steps through the same averages.
  std::int64_t average = length <= kEarlierSizesUpTo ? kEarlierAverage : kFinestGridStart;
  while (average < update::kMaxChunkBytes && !fits(average)) average = NextStep(average);
  return SizesAroundAverage(std::min(average, update::kMaxChunkBytes));
}

ChunkSizes ChunkSizesWithinLimit(std::int64_t length, std::size_t max_chunks) {
  const auto count = static_cast<std::int64_t>(std::max<std::size_t>(1, max_chunks));
  const std::int64_t floor = std::max<std::int64_t>(1, (length + count - 1) / count);
  ChunkSizes sizes =
      SizesAroundAverage(std::min(update::kMaxChunkBytes, std::max(kEarlierAverage, 2 * floor)));
  sizes.min = std::min(sizes.max, std::max(sizes.min, floor));
  return sizes;
}

std::uint64_t GearHash(std::span<const std::byte> window) {
  std::uint64_t hash = 0;
  for (std::byte byte : window) hash = (hash << 1) + kGear[static_cast<std::uint8_t>(byte)];
  return hash;
}

Chunker::Chunker(ChunkSizes sizes) : sizes_(sizes), thresholds_(ThresholdsOf(sizes)) {}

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
  // byte that makes the chunk L bytes long is tested from L = min on, with the hard threshold
  // while L < average and the easy one after; at L = max (or `min`, if larger) the chunk ends
  // whatever the hash.
  std::uint64_t hash = hash_;
  // Hashes bytes until the chunk is `upto` bytes long or the data ends; with a threshold, stops
  // after the first byte whose hash is below it and returns true.
  auto stretch = [&](std::int64_t upto, std::optional<std::uint64_t> threshold) {
    const std::int64_t stop = i + std::clamp<std::int64_t>(upto - length_, 0, size - i);
    const std::int64_t from = i;
    bool cut = false;
    if (!threshold) {
      for (; i < stop; ++i) hash = (hash << 1) + kGear[bytes[i]];
    } else {
      const std::uint64_t below = *threshold;
      while (i < stop) {
        hash = (hash << 1) + kGear[bytes[i++]];
        if (hash < below) {
          cut = true;
          break;
        }
      }
    }
    length_ += i - from;
    return cut;
  };
  const bool found = stretch(sizes_.min - 1, std::nullopt) ||
                     stretch(std::min(sizes_.average, sizes_.max) - 1, thresholds_.hard) ||
                     stretch(sizes_.max - 1, thresholds_.easy);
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
