// A file's entry made in one pass: the same length and hash as HashFile, chunks that the
// chunker picks and that hash to their bytes, an exact copy, and the 2 GiB limit.
#include "cmd/qvn-release/file_inventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "cmd/qvn-release/chunker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "update/integrity.h"

namespace qvn::release_tool {
namespace {

using testing::RandomBytes;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// A sparse file of `length` zero bytes: no disk space, no time to write.
void MakeSparse(const fs::path& path, std::int64_t length) {
  WriteBytes(path, "");
  fs::resize_file(path, static_cast<std::uintmax_t>(length));
}

TEST(DescribeFile, ListsLengthHashAndChunksOfTheContentAndCopiesIt) {
  TempDir dir;
  // Blocks are read much smaller than this: the content spans many, with chunks across them.
  const std::string content = RandomBytes(9 * 1024 * 1024 + 17, 7);
  WriteBytes(dir / "game.pck", content);
  std::vector<std::int64_t> progress;
  auto file = DescribeFile(dir / "game.pck", "game.pck", dir / "copy",
                           [&](std::int64_t done) { progress.push_back(done); });
  ASSERT_TRUE(file) << file.error().message();

  EXPECT_EQ(file->Name, "game.pck");
  EXPECT_EQ(file->Bytes, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(file->Hash, update::HashText(Bytes(content)));
  const std::vector<std::int64_t> lengths = ChunkLengths(
      Bytes(content),
      ChunkSizesFor(static_cast<std::int64_t>(content.size()), update::kMaxChunksPerFile));
  ASSERT_EQ(file->Chunks.size(), lengths.size());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const auto length = static_cast<std::size_t>(lengths[i]);
    EXPECT_EQ(file->Chunks[i].Bytes, lengths[i]);
    EXPECT_EQ(file->Chunks[i].Hash, update::HashText(Bytes(content).subspan(offset, length)));
    offset += length;
  }
  EXPECT_EQ(ReadBytes(dir / "copy"), content);
  EXPECT_TRUE(update::CheckFile(dir / "copy", *file));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), file->Bytes);
}

TEST(DescribeFile, OneByteIsOneChunk) {
  TempDir dir;
  WriteBytes(dir / "game.exe", "x");
  auto file = DescribeFile(dir / "game.exe", "game.exe", {});
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Bytes, 1);
  ASSERT_EQ(file->Chunks.size(), 1u);
  EXPECT_EQ(file->Chunks[0], (update::Chunk{1, update::HashText(Bytes("x"))}));
}

TEST(DescribeFile, AFileOfExactlyTwoGiBKeepsEveryLimitAndOneByteMoreIsRefused) {
  TempDir dir;
  MakeSparse(dir / "game.pck", update::kMaxFileBytes);
  auto file = DescribeFile(dir / "game.pck", "game.pck", {});
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Bytes, update::kMaxFileBytes);
  EXPECT_LE(file->Chunks.size(), update::kMaxChunksPerFile);
  update::Release release{1, "1.0.0", 1, "", {1, 0}, {*file, *file}, ""};
  release.Files[0].Name = "game.exe";
  EXPECT_TRUE(update::validate(release)) << "lengths, counts and the chunk sum";

  MakeSparse(dir / "big.pck", update::kMaxFileBytes + 1);
  auto big = DescribeFile(dir / "big.pck", "game.pck", {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            PathToUtf8(dir / "big.pck") + " is larger than 2147483648 bytes");
}

// Content whose every 64-byte window ends in a cut point: each chunk ends at `min`, which for
// 16 MiB under ChunkSizesFor's sizes for at most 250 chunks (min 16 KiB) would make 1024 chunks.
TEST(DescribeFile, ContentThatCutsEverywhereStaysWithinTheChunkLimit) {
  // A window after which the hash has its top 18 bits zero: a cut under both tests of a 64 KiB
  // average. Found by a search from a fixed seed, so the same one every run.
  std::mt19937_64 random(11);
  std::string window(64, '\0');
  do {
    for (std::size_t i = 0; i < window.size(); i += 8) {
      const std::uint64_t word = random();
      for (std::size_t j = 0; j < 8; ++j) window[i + j] = static_cast<char>(word >> (8 * j));
    }
  } while ((GearHash(Bytes(window)) >> 46) != 0);
  std::string content;
  const std::size_t length = 16 * 1024 * 1024;
  const std::size_t room = 250;
  content.reserve(length);
  while (content.size() < length) content += window;
  content.resize(length);
  ASSERT_EQ(ChunkLengths(Bytes(content), ChunkSizesFor(length, room)).size(), 1024u);

  TempDir dir;
  WriteBytes(dir / "game.pck", content);
  auto file = DescribeFile(dir / "game.pck", "game.pck", dir / "copy", {}, room);
  ASSERT_TRUE(file) << file.error().message();
  const std::vector<std::int64_t> within =
      ChunkLengths(Bytes(content), ChunkSizesWithinLimit(length, room));
  ASSERT_EQ(file->Chunks.size(), within.size());
  EXPECT_LE(file->Chunks.size(), room);
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < within.size(); ++i) {
    EXPECT_EQ(file->Chunks[i].Bytes, within[i]);
    sum += within[i];
  }
  EXPECT_EQ(sum, file->Bytes);
  EXPECT_EQ(file->Chunks.front().Hash,
            update::HashText(Bytes(content).first(static_cast<std::size_t>(within[0]))));
  EXPECT_TRUE(update::CheckFile(dir / "copy", *file));
}

// Copies that cannot be made or do not read back: the pass stops with the platform's error
// for that copy, and every helper thread ends. The devices stand in for a full disk and for
// storage that loses what is written to it.
TEST(DescribeFile, ACopyThatFailsOrDoesNotReadBackStopsThePass) {
  if (!fs::exists("/dev/full") || !fs::exists("/dev/null")) GTEST_SKIP() << "no such devices";
  TempDir dir;
  WriteBytes(dir / "game.pck", RandomBytes(3 * 1024 * 1024, 9));
  struct Case {
    const char* copy;
    const char* error;
  };
  for (const Case& c : {Case{"/dev/full", "write /dev/full: "},
                        Case{"/dev/null", "read /dev/null: unexpected end of file"}}) {
    SCOPED_TRACE(c.copy);
    auto file = DescribeFile(dir / "game.pck", "game.pck", c.copy);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message().rfind(c.error, 0), 0u) << file.error().message();
  }
}

TEST(DescribeFile, AMissingFileGivesThePlatformsError) {
  TempDir dir;
  auto file = DescribeFile(dir / "absent", "game.exe", dir / "copy");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message().find("absent"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "copy")) << "nothing is created for a file that cannot be read";
}

}  // namespace
}  // namespace qvn::release_tool
