// Content-defined chunking: the size choice keeps every release limit, the cuts keep their
// bounds on any content, are the same however the bytes arrive, and survive edits.
#include "cmd/qvn-release/chunker.h"

#include <gtest/gtest.h>

#include <bit>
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
  return ChunkSizesFor(static_cast<std::int64_t>(data.size()));
}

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
    SCOPED_TRACE(length);
    for (const ChunkSizes& sizes : {ChunkSizesFor(length), ChunkSizesWithinLimit(length)}) {
      EXPECT_LE(sizes.max, update::kMaxChunkBytes);
      EXPECT_LE(sizes.min, sizes.average);
      EXPECT_LT(sizes.average, sizes.max);
      EXPECT_TRUE(std::has_single_bit(static_cast<std::uint64_t>(sizes.average)));
      EXPECT_GE(sizes.average, kMinAverageChunk);
      EXPECT_GE(sizes.average, (length + 4095) / 4096);
    }
    // Chunks of the average length would number at most half the limit...
    EXPECT_GE(ChunkSizesFor(length).average * 2048, length);
    // ...and even if every cut came as early as allowed, the fallback stays within it.
    EXPECT_GE(
        ChunkSizesWithinLimit(length).min * static_cast<std::int64_t>(update::kMaxChunksPerFile),
        length);
  }
}

TEST(ChunkSizesFor, PicksTheseSizes) {
  struct Case {
    std::int64_t length;
    ChunkSizes sizes;
  };
  for (const Case& c : {Case{1, {16 * kKiB, 64 * kKiB, 256 * kKiB}},
                        Case{64 * kMiB + 100, {16 * kKiB, 64 * kKiB, 256 * kKiB}},
                        Case{128 * kMiB, {16 * kKiB, 64 * kKiB, 256 * kKiB}},
                        Case{128 * kMiB + 1, {32 * kKiB, 128 * kKiB, 512 * kKiB}},
                        Case{kGiB, {128 * kKiB, 512 * kKiB, 2 * kMiB}},
                        Case{2 * kGiB, {256 * kKiB, kMiB, 2 * kMiB}}}) {
    SCOPED_TRACE(c.length);
    const ChunkSizes sizes = ChunkSizesFor(c.length);
    EXPECT_EQ(sizes.min, c.sizes.min);
    EXPECT_EQ(sizes.average, c.sizes.average);
    EXPECT_EQ(sizes.max, c.sizes.max);
  }
  const ChunkSizes strict = ChunkSizesWithinLimit(2 * kGiB);
  EXPECT_EQ(strict.min, 512 * kKiB);
  EXPECT_EQ(strict.average, kMiB);
  EXPECT_EQ(strict.max, 2 * kMiB);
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
// makes it L bytes long when L >= min and the gear hash of the 64 bytes up to it has the top
// bits zero (one more of them while L < average), or when L reaches max.
std::vector<std::int64_t> ReferenceLengths(std::string_view data, ChunkSizes sizes) {
  const int bits = std::countr_zero(static_cast<std::uint64_t>(sizes.average));
  const std::uint64_t hard = ~std::uint64_t{0} << (64 - (bits + 1));
  const std::uint64_t easy = ~std::uint64_t{0} << (64 - (bits - 1));
  std::vector<std::int64_t> lengths;
  std::int64_t length = 0;
  for (std::size_t end = 1; end <= data.size(); ++end) {
    ++length;
    bool cut = length >= sizes.max;
    if (!cut && length >= sizes.min) {
      const std::uint64_t hash = GearHash(Bytes(data.substr(end - 64, 64)));
      cut = (hash & (length < sizes.average ? hard : easy)) == 0;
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
           Case{"random, the sizes of a small file", random, ChunkSizesFor(random.size())},
           Case{"random, the fallback sizes", random, ChunkSizesWithinLimit(2 * kGiB)},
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

// Players hold chunks cut by earlier releases of the tool: the cut points never change. These
// are the first lengths the tool has always cut from this content.
TEST(Chunker, CutsTheSameAsEveryEarlierReleaseOfTheTool) {
  const std::string data = RandomBytes(4 * kMiB, 9);
  const std::vector<std::int64_t> lengths = Lengths(data);
  ASSERT_EQ(lengths.size(), 49u);
  EXPECT_EQ(std::vector<std::int64_t>(lengths.begin(), lengths.begin() + 10),
            (std::vector<std::int64_t>{86661, 18655, 75878, 109712, 48447, 75746, 68064, 88220,
                                       50891, 140608}));
  EXPECT_EQ(lengths[33], 256 * kKiB) << "a chunk that ends at max";
  EXPECT_EQ(lengths.back(), 83069);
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
