/*
 * Checks the length-and-hash functions against real files in a fresh temporary directory and
 * against pieces in memory. Content makes the bytes, RecordOf turns them into the record they
 * should match, and Scratch puts them on disk, often altered, before the check runs. The expected
 * hashes are mostly computed from the same bytes in memory, so streaming from disk is compared
 * with hashing in one go. The tests also pin down how much of an open file is read and which error
 * comes back.
 */
#include "update/integrity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto.h"
#include "platform/file.h"
#include "tests/support/special_files.h"
#include "update/hex.h"

namespace qvn::update {
namespace {

// A view, not a copy: the text must outlive the span. A temporary string passed here lasts only
// until the end of the full expression.
std::span<const std::byte> AsBytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// A fresh directory for one test, removed with its content at the end.
class Scratch {
 public:
  Scratch() {
    // Sets apart directories made within one process even if the clock has not moved between them;
    // the time in the name sets apart separate runs.
    static std::atomic<int> counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("qvn-integrity-" + std::to_string(Now().seconds) + "-" + std::to_string(Now().nanos) +
             "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path Write(const char* name, const std::string& content) const {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned. Binary mode keeps newlines untranslated and the length exact;
    // truncation lets a loop write the same name again.
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << content;
    return path_ / name;
  }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Content that differs at every offset, so a skipped or repeated block changes the hash.
std::string Content(std::size_t size) {
  std::string content(size, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all full 1 MiB blocks identical. The i /
  // 4093 term shifts the pattern along the file, so blocks read in the wrong order change the
  // hash.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 4093);
  return content;
}

// The record that `content` satisfies, with an empty chunk list.
File RecordOf(const char* name, const std::string& content) {
  return File{name, static_cast<std::int64_t>(content.size()), HashText(AsBytes(content)), {}};
}

TEST(HashFile, StreamsWholeFilesAcrossBufferBoundaries) {
  const Scratch scratch;
  // The size of HashFile's buffer. The sizes below lie just under, at and just over it; exactly 1
  // MiB fills the buffer once and then needs an empty read to end, and 2 MiB + 12345 needs at
  // least three reads.
  const std::size_t mib = 1024 * 1024;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 2 * mib + 12345}) {
    SCOPED_TRACE(size);
    const std::string content = Content(size);
    auto hashed = HashFile(scratch.Write("data.bin", content));
    ASSERT_TRUE(hashed.has_value()) << hashed.error().message();
    EXPECT_EQ(hashed->count, static_cast<std::int64_t>(size));
    EXPECT_EQ(hashed->hash, HexEncode(Sha256Of(AsBytes(content))));
  }
  auto empty = HashFile(scratch.Write("empty.bin", ""));
  ASSERT_TRUE(empty.has_value());
  // A digest written out, unlike the expectations above, which come from the same hashing code as
  // the result.
  EXPECT_EQ(empty->hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CheckFile, MissingFileGivesThePlatformOpenError) {
  const Scratch scratch;
  const auto path = scratch / "game.pck";
  // The platform's own error for this path serves as the expectation, so both functions must pass
  // it on unchanged.
  const auto expected = FileHandle::OpenForRead(path);
  ASSERT_FALSE(expected.has_value());

  auto hashed = HashFile(path);
  ASSERT_FALSE(hashed.has_value());
  EXPECT_EQ(hashed.error().message(), expected.error().message());

  auto checked = CheckFile(path, RecordOf("game.pck", "x"));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), expected.error().message());
  // An absent file must not be reported as a damaged one.
  EXPECT_NE(checked.error().message(), "game.pck failed its length or hash check");
}

TEST(CheckFile, ComparesLengthAndHashAndNamesTheRecord) {
  const Scratch scratch;
  const std::string content = Content(5000);
  const File record = RecordOf("game.pck", content);

  std::string changed = content;
  // Flips one bit in the middle: the length still fits, so only the hash can tell.
  changed[2500] ^= 1;
  File upper = record;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper.Hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  File chunked_wrongly = record;
  chunked_wrongly.Chunks = {{1, "not a hash"}};  // chunks are not looked at

  // The record says 5000 bytes. Files of 5001, 4999 and 0 bytes are refused by size; the changed
  // bit and the uppercase hash pass the size comparison and are refused only once the file has
  // been hashed.
  const struct {
    const char* name;
    std::string on_disk;
    File record;
    bool passes;
  } cases[] = {
      {"exact", content, record, true},
      {"chunks are not looked at", content, chunked_wrongly, true},
      {"one byte longer", content + "\n", record, false},
      {"one byte longer, content matching the first Bytes", content + content.substr(0, 1), record,
       false},
      {"one byte shorter", content.substr(0, 4999), record, false},
      {"same length, one bit changed", changed, record, false},
      {"empty file", "", record, false},
      {"hash in uppercase", content, upper, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path's own name differs from the record's: the error names the record.
    const auto checked = CheckFile(scratch.Write("on-disk.bin", c.on_disk), c.record);
    if (c.passes) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(), "game.pck failed its length or hash check");
    }
  }
}

TEST(CheckFile, RefusesWhatIsNoRegularFileAtOnce) {
  const std::string content = Content(100);
  for (const auto& special : testing::SpecialFiles()) {
    // A new directory for each kind, so that nothing left by one gets in the way of the next.
    const Scratch scratch;
    std::filesystem::create_directory(scratch / "build");
    const auto path = scratch / "build" / "game.pck";
    std::ofstream(path, std::ios::binary) << content;
    // A kind that cannot be made where the test runs is skipped, not counted as a failure.
    if (!testing::MakeSpecialFile(path, special.kind)) continue;
    EXPECT_FALSE(CheckFile(path, RecordOf("game.pck", content))) << special.name;
    EXPECT_FALSE(HashFile(path)) << special.name;
  }
}

TEST(CheckOpenFile, WrongSizeFailsBeforeAnyRead) {
  const Scratch scratch;
  const std::string content = Content(5000);
  // The file has 5004 bytes against the record's 5000, and its first 5000 match, so the size alone
  // decides.
  auto handle = FileHandle::OpenRegular(scratch.Write("game.pck", content + "more"));
  ASSERT_TRUE(handle.has_value());
  auto checked = CheckOpenFile(*handle, RecordOf("game.pck", content));
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "game.pck failed its length or hash check");
  // Reading goes on from the handle's current position: if the check had read anything, these four
  // bytes would not be the first four of the file.
  std::string first(4, '\0');
  ASSERT_EQ(handle->Read(std::as_writable_bytes(std::span(first))).value(), 4u);
  EXPECT_EQ(first, content.substr(0, 4)) << "the check must not have read anything";

  // The same check on a file of the right size goes on to hash it and passes.
  auto exact = FileHandle::OpenRegular(scratch.Write("game.exe", content));
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(CheckOpenFile(*exact, RecordOf("game.exe", content)));
}

TEST(HashOpenFile, ReadsAtMostOneBytePastItsLimit) {
  const Scratch scratch;
  const std::string content = Content(3 * 1024 * 1024);
  // Each limit is below the file's 3 MiB, so the count ends at the limit plus one: 1, 1001 and
  // 1048577. The last fills the 1 MiB buffer and then needs one more byte from a further read.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{1000}, std::int64_t{1024 * 1024}}) {
    SCOPED_TRACE(limit);
    auto handle = FileHandle::OpenRegular(scratch.Write("game.pck", content));
    ASSERT_TRUE(handle.has_value());
    auto hashed = HashOpenFile(*handle, limit);
    ASSERT_TRUE(hashed.has_value());
    EXPECT_EQ(hashed->count, limit + 1);
    const auto read = static_cast<std::size_t>(limit + 1);
    // The hash covers the extra byte too, not just the bytes up to the limit.
    EXPECT_EQ(hashed->hash, HexEncode(Sha256Of(AsBytes(content).first(read))));
  }
}

TEST(Matches, LengthAndHashMustBothAgree) {
  const std::string piece = Content(2048);
  const Chunk chunk{2048, HashText(AsBytes(piece))};
  EXPECT_TRUE(matches(AsBytes(piece), chunk));

  // One byte longer: false even though the first Bytes bytes hash to the chunk's hash.
  EXPECT_FALSE(matches(AsBytes(piece + "x"), chunk));
  // A piece cut short by one byte fails on length before its hash is computed.
  EXPECT_FALSE(matches(AsBytes(piece).first(2047), chunk));
  std::string changed = piece;
  // One flipped bit keeps the length at 2048, so the hash comparison must catch it.
  changed[0] ^= 0x40;
  EXPECT_FALSE(matches(AsBytes(changed), chunk));

  // Hash text is compared exactly, and HashText writes lowercase, so an uppercase record does not
  // match even the right bytes.
  Chunk upper = chunk;
  for (char& c : upper.Hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(matches(AsBytes(piece), upper));
  EXPECT_FALSE(matches(AsBytes(piece), Chunk{2048, ""}));
}

}  // namespace
}  // namespace qvn::update
