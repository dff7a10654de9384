/*
 * Runs validate() over a table of releases, each made by applying one mutation to a fresh valid
 * release, and compares the outcome with the expected error text. Because the message tells which
 * check refused the release, entries with two faults also pin the order of the checks: metadata,
 * paths, then each file's inventory, chunks and chunk sum. Limits are tested on both sides, with
 * the last accepted value next to the first refused one. A second test calls the version and hash
 * patterns directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "update/patterns.h"
#include "update/release.h"
#include "update/test_signer.h"

namespace qvn::update {
namespace {

// These must equal the texts in validate.cpp character for character, since the comparison is
// exact; rewording a message there means changing it here.
constexpr char kMetadata[] = "invalid release metadata";
constexpr char kPaths[] = "unexpected release paths";
constexpr char kInventory[] = "invalid file inventory";
constexpr char kChunk[] = "invalid chunk in the file inventory";
constexpr char kChunkSum[] = "chunk lengths differ from the file length";

// Stands in wherever a case needs a well-formed chunk hash: 64 characters, lowercase hex.
const std::string kHash(64, 'e');
// Has the right length and hex digits, so letter case is the sole reason for the pattern to refuse
// it.
const std::string kUpperHash = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// One row of the table. The mutation edits the valid release in place, and the name is what a
// failure report shows.
struct Case {
  const char* name;
  std::function<void(Release&)> mutate;
  const char* error;  // nullptr: valid
};

// Takes a std::string rather than a C string so that a version with an embedded NUL arrives whole;
// as a C string, "1.2.3\0" would shrink to the valid "1.2.3".
void SetVersion(Release& r, std::string version) { r.Version = std::move(version); }

// game.pck cut into `count` chunks of `bytes` each, the file length matching.
void ChunkPack(Release& r, std::size_t count, std::int64_t bytes) {
  r.Files[1].Chunks.assign(count, Chunk{bytes, kHash});
  // Keeping the length equal to the chunk total satisfies the sum check, so the outcome depends on
  // the chunk count and chunk size alone: 3 chunks of 2097152 make a file of 6291456 bytes.
  r.Files[1].Bytes = static_cast<std::int64_t>(count) * bytes;
}

// Rows follow the order of the checks in validate(). A row meant to test a single rule must leave
// the rest of the release valid, or an earlier check may answer in its place.
const Case kCases[] = {
    {"the base release", [](Release&) {}, nullptr},
    {"revision is not looked at", [](Release& r) { r.Revision = "\n not a commit \xff"; }, nullptr},

    {"schema 2", [](Release& r) { r.Schema = 2; }, kMetadata},
    {"schema 0", [](Release& r) { r.Schema = 0; }, kMetadata},
    {"serial 1", [](Release& r) { r.Serial = 1; }, nullptr},
    {"serial 0", [](Release& r) { r.Serial = 0; }, kMetadata},
    {"negative serial", [](Release& r) { r.Serial = -7; }, kMetadata},
    {"zero expiry instant", [](Release& r) { r.Expires = Timestamp{}; }, kMetadata},
    {"expiry long past is not judged here",
     [](Release& r) {
       // One second after the zero instant is enough to count as an expiry; validate() tests
       // IsZero() and does not consult the clock.
       r.Expires = Timestamp{1, 0};
     },
     nullptr},

    {"version 999.999.9999", [](Release& r) { SetVersion(r, "999.999.9999"); }, nullptr},
    {"version 01.002.0003", [](Release& r) { SetVersion(r, "01.002.0003"); }, nullptr},
    {"version 0.0.0", [](Release& r) { SetVersion(r, "0.0.0"); }, nullptr},
    {"version 1.2", [](Release& r) { SetVersion(r, "1.2"); }, kMetadata},
    {"version 1.2.3.4", [](Release& r) { SetVersion(r, "1.2.3.4"); }, kMetadata},
    {"version 1000.0.0", [](Release& r) { SetVersion(r, "1000.0.0"); }, kMetadata},
    {"version 1.1000.0", [](Release& r) { SetVersion(r, "1.1000.0"); }, kMetadata},
    {"version 1.2.12345", [](Release& r) { SetVersion(r, "1.2.12345"); }, kMetadata},
    {"version with a trailing space", [](Release& r) { SetVersion(r, "1.2.3 "); }, kMetadata},
    {"version with a trailing line break", [](Release& r) { SetVersion(r, "1.2.3\n"); }, kMetadata},
    {"version with a leading v", [](Release& r) { SetVersion(r, "v1.2.3"); }, kMetadata},
    {"version with an empty group", [](Release& r) { SetVersion(r, "1..3"); }, kMetadata},
    {"version empty", [](Release& r) { SetVersion(r, ""); }, kMetadata},
    {"version with a NUL after it", [](Release& r) { SetVersion(r, std::string("1.2.3\0", 6)); },
     kMetadata},
    {"version with non-ASCII digits",
     [](Release& r) { SetVersion(r, "1.2.\xd9\xa3"); },  // ARABIC-INDIC DIGIT THREE
     kMetadata},

    {"three files, counted before names", [](Release& r) { r.Files.push_back(r.Files[0]); },
     kMetadata},
    {"one file", [](Release& r) { r.Files.pop_back(); }, kMetadata},
    {"no files", [](Release& r) { r.Files.clear(); }, kMetadata},
    {"metadata comes before paths",
     [](Release& r) {
       // Both faults are present, schema and file order, and the metadata message must win.
       r.Schema = 3;
       std::swap(r.Files[0], r.Files[1]);
     },
     kMetadata},

    {"files in the wrong order", [](Release& r) { std::swap(r.Files[0], r.Files[1]); }, kPaths},
    {"name differing in letter case", [](Release& r) { r.Files[0].Name = "Game.exe"; }, kPaths},
    {"second name differing in letter case", [](Release& r) { r.Files[1].Name = "game.PCK"; },
     kPaths},
    {"name with a directory", [](Release& r) { r.Files[1].Name = "data/game.pck"; }, kPaths},
    {"paths come before the inventory",
     [](Release& r) {
       // The empty first file would fail the inventory check, but both names are compared before
       // any file is looked into.
       r.Files[1].Name = "game.dat";
       r.Files[0].Bytes = 0;
     },
     kPaths},

    {"file of 2 GiB without chunks",
     [](Release& r) {
       // The base release's chunks add up to 5000 bytes, so they have to go or the sum check would
       // refuse the new length. 2147483648 is the largest length accepted.
       r.Files[1].Chunks.clear();
       r.Files[1].Bytes = 2147483648;
     },
     nullptr},
    {"file of 2 GiB and one byte",
     [](Release& r) {
       r.Files[1].Chunks.clear();
       r.Files[1].Bytes = 2147483649;
     },
     kInventory},
    {"file of 0 bytes", [](Release& r) { r.Files[0].Bytes = 0; }, kInventory},
    {"file of negative length", [](Release& r) { r.Files[0].Bytes = -1000; }, kInventory},
    {"file hash in uppercase", [](Release& r) { r.Files[0].Hash = kUpperHash; }, kInventory},
    {"file hash one digit short", [](Release& r) { r.Files[0].Hash.pop_back(); }, kInventory},
    {"file hash one digit long", [](Release& r) { r.Files[0].Hash += "0"; }, kInventory},
    {"file hash with a non-hex letter", [](Release& r) { r.Files[0].Hash[10] = 'g'; }, kInventory},
    {"file hash empty", [](Release& r) { r.Files[1].Hash.clear(); }, kInventory},
    {"4096 chunks", [](Release& r) { ChunkPack(r, 4096, 1); }, nullptr},
    {"4097 chunks", [](Release& r) { ChunkPack(r, 4097, 1); }, kInventory},

    {"chunk of 2 MiB", [](Release& r) { ChunkPack(r, 3, 2097152); }, nullptr},
    {"chunk of 2 MiB and one byte", [](Release& r) { ChunkPack(r, 1, 2097153); }, kChunk},
    {"chunk of 0 bytes",
     [](Release& r) {
       // A chunk of 0 bytes leaves the sum at 5000, still equal to the file length, so nothing but
       // the chunk's own length check can refuse it.
       r.Files[1].Chunks.push_back({0, kHash});
     },
     kChunk},
    {"chunk of negative length", [](Release& r) { r.Files[1].Chunks[0].Bytes = -2048; }, kChunk},
    {"chunk hash in uppercase", [](Release& r) { r.Files[1].Chunks[2].Hash = kUpperHash; }, kChunk},
    {"file checks come before its chunks",
     [](Release& r) {
       // The file's hash is tested before the loop over its chunks begins, so the bad chunk is
       // never reached.
       r.Files[1].Hash = kUpperHash;
       r.Files[1].Chunks[0].Bytes = 0;
     },
     kInventory},
    {"chunk checks come before the sum",
     [](Release& r) {
       // The bad hash returns from inside the loop, before the total is compared with the file
       // length of 1.
       r.Files[1].Chunks[2].Hash = "x";
       r.Files[1].Bytes = 1;
     },
     kChunk},

    {"chunk lengths short of the file", [](Release& r) { r.Files[1].Chunks[2].Bytes = 903; },
     kChunkSum},
    {"chunk lengths beyond the file", [](Release& r) { r.Files[1].Bytes = 4999; }, kChunkSum},
    {"file without chunks skips the sum",
     [](Release& r) {
       // With no chunks the sum is 0, which differs from 123; the release passes because the
       // comparison is skipped for an empty list.
       r.Files[1].Chunks.clear();
       r.Files[1].Bytes = 123;
     },
     nullptr},
    {"the first file is checked whole before the second",
     [](Release& r) {
       r.Files[0].Chunks = {{400, kHash}, {500, kHash}};  // 900 of 1000 bytes
       // This length alone would give the inventory error. Getting the chunk sum error shows that
       // validation stops at the first file's fault.
       r.Files[1].Bytes = 2147483649;
     },
     kChunkSum},
    {"the second file's chunks are checked too",
     [](Release& r) { r.Files[1].Chunks[1].Hash = kUpperHash; }, kChunk},
};

TEST(Validate, Rules) {
  // Each row starts from a new ValidRelease(), so no mutation carries over to the next row.
  for (const Case& c : kCases) {
    // Adds the row's name to any failure reported in this pass of the loop, as the rows share the
    // same assertion lines.
    SCOPED_TRACE(c.name);
    Release release = testing::ValidRelease();
    c.mutate(release);
    const Status status = validate(release);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
    } else {
      // error() may be read only when the status holds one, hence ASSERT. It ends the whole test,
      // so later rows do not run after a faulty release is accepted.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST(Validate, PatternsAcceptExactlyTheirSets) {
  EXPECT_TRUE(versionPattern.Matches("1.22.333"));
  // The pattern has to cover the entire text: a valid version with one more dot before or after it
  // is refused.
  EXPECT_FALSE(versionPattern.Matches("1.22.333."));
  EXPECT_FALSE(versionPattern.Matches(".1.22.333"));
  // Groups are digits alone; a sign that a number parser might take is refused.
  EXPECT_FALSE(versionPattern.Matches("1.2.-3"));
  EXPECT_FALSE(versionPattern.Matches("1.2.+3"));
  EXPECT_TRUE(
      sha256Pattern.Matches("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Differs from the accepted hash above in its last letter only, which shows that the check
  // reaches the final character.
  EXPECT_FALSE(
      sha256Pattern.Matches("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeF"));
  // 63 digits and a line break make 64 characters, so a test of length alone would accept this.
  // The next line has the full 64 digits and a line break after them, which an end anchor in some
  // regex dialects lets through.
  EXPECT_FALSE(sha256Pattern.Matches(std::string(63, 'a') + "\n"));
  EXPECT_FALSE(sha256Pattern.Matches(std::string(64, 'a') + "\n"));
}

}  // namespace
}  // namespace qvn::update
