// Content-defined chunking: the size choice keeps every release limit, the cuts keep their
// bounds on any content, are the same however the bytes arrive, and survive edits.
#include "cmd/qvn-release/chunker.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <string_view>

#include "tests/support/test_bytes.h"
#include "update/release.h"

namespace qvn::release_tool {
namespace {

using testing::RandomBytes;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::int64_t kGiB = 1024 * kMiB;

std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

ChunkSizes SizesOf(std::string_view data) {
  return ChunkSizesFor(static_cast<std::int64_t>(data.size()), update::kMaxChunksPerFile);
}

// The sizes that earlier releases of the tool cut every file of up to 128 MiB with.
constexpr ChunkSizes kEarlierSizes{16 * 1024, 64 * 1024, 256 * 1024, 1};

std::vector<std::int64_t> Lengths(std::string_view data) {
  return ChunkLengths(Bytes(data), SizesOf(data));
}

// The chunks of `data` as their bytes, in order.
std::vector<std::string_view> Chunks(std::string_view data) {
  std::vector<std::string_view> chunks;
  std::size_t offset = 0;
  for (std::int64_t length : ChunkLengths(Bytes(data), SizesOf(data))) {
    chunks.push_back(data.substr(offset, static_cast<std::size_t>(length)));
    offset += static_cast<std::size_t>(length);
  }
  return chunks;
}

void ExpectWithinBounds(std::string_view data) {
  const ChunkSizes sizes = SizesOf(data);
  const std::vector<std::int64_t> lengths = Lengths(data);
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    sum += lengths[i];
    EXPECT_LE(lengths[i], sizes.max) << "chunk " << i;
    EXPECT_GE(lengths[i], i + 1 == lengths.size() ? 1 : sizes.min) << "chunk " << i;
  }
  EXPECT_EQ(sum, static_cast<std::int64_t>(data.size()));
  EXPECT_LE(lengths.size(), update::kMaxChunksPerFile);
}

TEST(ChunkSizesFor, KeepsEveryLimitFromOneByteToTwoGiB) {
  for (std::int64_t length : {std::int64_t{1}, std::int64_t{1000}, 64 * kKiB, 64 * kMiB, 128 * kMiB,
                              128 * kMiB + 1, 700 * kMiB + 3, kGiB, 2 * kGiB - 1, 2 * kGiB}) {
    for (std::size_t room : {std::size_t{4096}, std::size_t{2890}, std::size_t{2000}}) {
      SCOPED_TRACE(std::to_string(length) + " bytes in at most " + std::to_string(room));
      for (const ChunkSizes& sizes :
           {ChunkSizesFor(length, room), ChunkSizesWithinLimit(length, room)}) {
        EXPECT_LE(sizes.max, update::kMaxChunkBytes);
        EXPECT_LE(sizes.min, sizes.average);
        EXPECT_LE(sizes.average, sizes.max);
        EXPECT_GE(ExpectedChunkLength(sizes), kMinMeanChunk);
        if (length <= kEarlierSizesUpTo) EXPECT_GE(sizes.average, kEarlierAverage);
      }
      // Chunks of the expected length number a margin below the room, or the average is at the
      // floor...
      const ChunkSizes sizes = ChunkSizesFor(length, room);
      const double expected = static_cast<double>(length) / ExpectedChunkLength(sizes);
      EXPECT_LE(expected, 0.95 * static_cast<double>(room));
      // ...and no smaller: the next smaller step would not keep that margin, would give chunks
      // shorter than kMinMeanChunk on average, or would go below the earlier sizes.
      const ChunkSizes smaller = SizesAroundAverage(sizes.average - sizes.average / 17);
      const bool below_earlier = length <= kEarlierSizesUpTo && smaller.average < kEarlierAverage;
      const double smaller_mean = ExpectedChunkLength(smaller);
      EXPECT_TRUE(below_earlier || smaller_mean < kMinMeanChunk ||
                  static_cast<double>(length) / smaller_mean > 0.95 * static_cast<double>(room))
          << "a smaller average " << smaller.average << " would do";
      // Even if every cut came as early as allowed, the fallback stays within the room.
      EXPECT_GE(ChunkSizesWithinLimit(length, room).min * static_cast<std::int64_t>(room), length);
    }
  }
}

TEST(ChunkSizesFor, PicksTheseSizes) {
  struct Case {
    std::int64_t length;
    std::size_t room;
    ChunkSizes sizes;
  };
  for (const Case& c : {
           Case{1, 4096, {16 * kKiB, 64 * kKiB, 256 * kKiB}},
           Case{128 * kMiB, 4096, {16 * kKiB, 64 * kKiB, 256 * kKiB}},  // the earlier sizes
           // Longer files go below them, to the smallest average whose mean is 64 KiB or more
           // (67.4 KiB)...
           Case{128 * kMiB + 1, 4096, {13824, 54 * kKiB, 216 * kKiB}},
           // ...or the smallest that keeps the margin below the room.
           Case{256 * kMiB, 4096, {14 * kKiB, 56 * kKiB, 224 * kKiB}},
           Case{kGiB, 4096, {56 * kKiB, 224 * kKiB, 896 * kKiB}},
           Case{2 * kGiB, 2890, {160 * kKiB, 640 * kKiB, 2 * kMiB}},
       }) {
    SCOPED_TRACE(c.length);
    const ChunkSizes sizes = ChunkSizesFor(c.length, c.room);
    EXPECT_EQ(sizes.min, c.sizes.min);
    EXPECT_EQ(sizes.average, c.sizes.average);
    EXPECT_EQ(sizes.max, c.sizes.max);
    EXPECT_EQ(sizes.level, 1);
  }
  const ChunkSizes strict = ChunkSizesWithinLimit(2 * kGiB, 4096);
  EXPECT_EQ(strict.min, 512 * kKiB);
  EXPECT_EQ(strict.average, kMiB);
  EXPECT_EQ(strict.max, 2 * kMiB);
}

// The mean that the sizes are chosen by is the mean that content without structure gets, and
// level 2 keeps lengths closer to it than level 1.
TEST(ExpectedChunkLength, MatchesRandomContentAndLevelTwoIsTighter) {
  const std::string data = RandomBytes(48 * kMiB, 13);
  struct Spread {
    double mean;
    double deviation;
  };
  auto spread = [&](const ChunkSizes& sizes) {
    const auto lengths = ChunkLengths(Bytes(data), sizes);
    double sum = 0, squares = 0;
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {  // the last chunk is cut short
      sum += static_cast<double>(lengths[i]);
      squares += static_cast<double>(lengths[i]) * static_cast<double>(lengths[i]);
    }
    const double n = static_cast<double>(lengths.size() - 1);
    return Spread{sum / n, std::sqrt(squares / n - (sum / n) * (sum / n))};
  };
  constexpr ChunkSizes kLevelTwo{32 * kKiB, 64 * kKiB, 256 * kKiB, 2};
  for (const ChunkSizes& sizes : {SizesAroundAverage(64 * kKiB), SizesAroundAverage(100 * kKiB),
                                  SizesAroundAverage(300 * kKiB), kLevelTwo}) {
    SCOPED_TRACE(sizes.average);
    EXPECT_NEAR(spread(sizes).mean / ExpectedChunkLength(sizes), 1.0, 0.08);
  }
  const Spread two = spread(kLevelTwo);
  const Spread one = spread(SizesAroundAverage(64 * kKiB));
  EXPECT_LT(two.deviation / two.mean, 0.75 * one.deviation / one.mean);
}

TEST(Chunker, KeepsItsBoundsOnAnyContent) {
  const std::size_t length = 24 * kMiB;
  ExpectWithinBounds(RandomBytes(length, 1));
  ExpectWithinBounds(std::string(length, '\0'));  // no cut point: max-length chunks
  ExpectWithinBounds(std::string(length, '\x5a'));
  std::string pattern;  // the same 64 bytes over and over
  while (pattern.size() < length) pattern += RandomBytes(64, 2);
  ExpectWithinBounds(pattern);
  ExpectWithinBounds("x");
  EXPECT_EQ(Lengths("x"), std::vector<std::int64_t>{1});
  EXPECT_TRUE(Lengths("").empty());
}

TEST(Chunker, RandomContentGetsChunksNearTheAverage) {
  const std::string data = RandomBytes(32 * kMiB, 3);
  const auto lengths = Lengths(data);
  const std::int64_t average = static_cast<std::int64_t>(data.size() / lengths.size());
  const ChunkSizes sizes = SizesOf(data);
  EXPECT_GT(average, sizes.average / 2) << lengths.size() << " chunks";
  EXPECT_LT(average, sizes.average * 2) << lengths.size() << " chunks";
}

TEST(Chunker, SameBytesGiveTheSameCutsHoweverTheyArrive) {
  const std::string data = RandomBytes(6 * kMiB, 4);
  const std::vector<std::int64_t> whole = Lengths(data);
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{1000003}}) {
    SCOPED_TRACE(piece);
    Chunker chunker(SizesOf(data));
    std::vector<std::int64_t> lengths;
    std::int64_t current = 0;
    for (std::size_t offset = 0; offset < data.size(); offset += piece) {
      auto rest = Bytes(std::string_view(data).substr(offset, piece));
      while (!rest.empty()) {
        auto end = chunker.Next(rest);
        current += static_cast<std::int64_t>(end.value_or(rest.size()));
        if (end) {
          lengths.push_back(current);
          current = 0;
        }
        rest = rest.subspan(end.value_or(rest.size()));
      }
    }
    if (current > 0) lengths.push_back(current);
    EXPECT_EQ(lengths, whole);
  }
  EXPECT_EQ(Lengths(data), whole) << "a second run";
}

// The rule of chunker.h applied byte by byte, the slow way: the chunk ends after the byte that
// makes it L bytes long when L >= min and the gear hash of the 64 bytes up to it, read as a
// fraction of 2^64, is below 1 / (average * 2^level) while L < average and below
// 2^level / average from there on, or when L reaches max.
std::vector<std::int64_t> ReferenceLengths(std::string_view data, ChunkSizes sizes) {
  const long double scale = std::ldexp(1.0L, 64);
  const auto average = static_cast<long double>(sizes.average);
  const long double hard = scale / (average * std::ldexp(1.0L, sizes.level));
  const long double easy = std::min(scale, scale * std::ldexp(1.0L, sizes.level) / average);
  std::vector<std::int64_t> lengths;
  std::int64_t length = 0;
  for (std::size_t end = 1; end <= data.size(); ++end) {
    ++length;
    bool cut = length >= sizes.max;
    if (!cut && length >= sizes.min) {
      const std::uint64_t hash = GearHash(Bytes(data.substr(end - 64, 64)));
      // Thresholds are whole numbers: below t means below floor(t).
      cut = static_cast<long double>(hash) < std::floor(length < sizes.average ? hard : easy);
    }
    if (cut) {
      lengths.push_back(length);
      length = 0;
    }
  }
  if (length > 0) lengths.push_back(length);
  return lengths;
}

TEST(Chunker, CutsWhereTheRuleSaysUnderEverySizeChoice) {
  struct Case {
    const char* name;
    std::string data;
    ChunkSizes sizes;
  };
  const std::string random = RandomBytes(2 * kMiB, 8);
  std::string repeated;  // the same 64 bytes over and over: the hash repeats every 64 bytes
  while (repeated.size() < 512 * kKiB) repeated += RandomBytes(64, 12);
  for (const Case& c : {
           Case{"random, the sizes of a small file", random, SizesOf(random)},
           Case{"random, an average between powers of two", random, SizesAroundAverage(90001)},
           Case{"random, the earlier sizes", random, kEarlierSizes},
           Case{"random, the fallback sizes", random, ChunkSizesWithinLimit(2 * kGiB, 4096)},
           Case{"random, small chunks", random, {1 * kKiB, 4 * kKiB, 16 * kKiB}},
           Case{"random, max below the average", random, {1 * kKiB, 8 * kKiB, 6 * kKiB}},
           Case{"zeros: every chunk ends at max",
                std::string(kMiB, '\0'),
                {1 * kKiB, 4 * kKiB, 16 * kKiB}},
           Case{"repeated window", repeated, {1 * kKiB, 4 * kKiB, 16 * kKiB}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkLengths(Bytes(c.data), c.sizes), ReferenceLengths(c.data, c.sizes));
  }
}

// Players hold chunks cut by earlier releases of the tool: under the same sizes the cut points
// never change. These are the first lengths the tool has always cut from this content...
TEST(Chunker, CutsTheSameAsEveryEarlierReleaseOfTheTool) {
  const std::string data = RandomBytes(4 * kMiB, 9);
  const std::vector<std::int64_t> lengths = ChunkLengths(Bytes(data), kEarlierSizes);
  ASSERT_EQ(lengths.size(), 49u);
  EXPECT_EQ(std::vector<std::int64_t>(lengths.begin(), lengths.begin() + 10),
            (std::vector<std::int64_t>{86661, 18655, 75878, 109712, 48447, 75746, 68064, 88220,
                                       50891, 140608}));
  EXPECT_EQ(lengths[33], 256 * kKiB) << "a chunk that ends at max";
  EXPECT_EQ(lengths.back(), 83069);
}

// ...and files that earlier releases cut with those sizes (every file up to 128 MiB) keep
// their cut points under the sizes the tool picks now.
TEST(Chunker, FilesCutWithTheEarlierSmallestSizesKeepTheirCutPoints) {
  for (std::int64_t length : {std::int64_t{1}, 4 * kMiB, 128 * kMiB}) {
    const ChunkSizes sizes = ChunkSizesFor(length, update::kMaxChunksPerFile);
    EXPECT_EQ(sizes.min, kEarlierSizes.min);
    EXPECT_EQ(sizes.average, kEarlierSizes.average);
    EXPECT_EQ(sizes.max, kEarlierSizes.max);
    EXPECT_EQ(sizes.level, kEarlierSizes.level);
  }
  const std::string data = RandomBytes(4 * kMiB, 9);
  EXPECT_EQ(Lengths(data), ChunkLengths(Bytes(data), kEarlierSizes));
}

TEST(Chunker, AnEditInTheMiddleChangesOnlyTheChunksAroundIt) {
  const std::string original = RandomBytes(64 * kMiB, 5);
  const std::vector<std::string_view> before = Chunks(original);
  const std::set<std::string_view> held(before.begin(), before.end());
  const std::size_t middle = original.size() / 2 + 12345;
  struct Case {
    const char* name;
    std::string edited;
  };
  const std::string inserted = RandomBytes(100, 6);
  for (const Case& c : {
           Case{"100 bytes inserted",
                original.substr(0, middle) + inserted + original.substr(middle)},
           Case{"100 bytes deleted", original.substr(0, middle) + original.substr(middle + 100)},
           Case{"100 bytes overwritten",
                original.substr(0, middle) + inserted + original.substr(middle + 100)},
           Case{"1 byte inserted at the start", "!" + original},
       }) {
    SCOPED_TRACE(c.name);
    std::size_t changed = 0;
    for (std::string_view chunk : Chunks(c.edited)) changed += held.contains(chunk) ? 0 : 1;
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 3u) << "of " << before.size();
  }
}

}  // namespace
}  // namespace qvn::release_tool
