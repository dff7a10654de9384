// The download prediction on records alone: Stage's strategy rules, case by case.
#include "update/download_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/signed_build.h"

namespace qvn::update {
namespace {

// A chunk whose hash text stands for its content tag; only (Bytes, Hash) pairs matter here.
Chunk C(std::int64_t bytes, char tag) { return {bytes, std::string(64, tag)}; }

// The file's length is the sum of its chunks, or 1000 when there are none, so that a whole
// download of an unchunked file still has a length to count. The file hash is chosen apart from
// the chunks: a case can give two files equal hashes and different chunk lists, or the reverse.
File F(const std::string& name, char hash_tag, std::vector<Chunk> chunks) {
  std::int64_t bytes = 0;
  for (const Chunk& chunk : chunks) bytes += chunk.Bytes;
  return {name, bytes == 0 ? 1000 : bytes, std::string(64, hash_tag), std::move(chunks)};
}

// Only the file list matters to the plan; the files made by ReleaseOf are replaced.
Release R(std::vector<File> files) {
  Release release = testing::ReleaseOf("1.0.0", 1, "x", "x");
  release.Files = std::move(files);
  return release;
}

// What the plan must say of one file; fetched is in bytes, and fetched_chunks stays 0 unless the
// file is rebuilt.
struct Expected {
  Strategy strategy;
  std::int64_t fetched;
  std::size_t fetched_chunks;
};

// files[i] is the expectation for next.Files[i], since the plan keeps the next release's order.
struct Case {
  const char* name;
  Release current;
  Release next;
  std::vector<Expected> files;
};

TEST(PlanDownload, FollowsStagesRules) {
  // Stands unchanged at the front of most cases, where it is copied and adds nothing, so the total
  // comes from game.pck alone.
  const File exe = F("game.exe", 'e', {C(100, '1'), C(200, '2')});
  // In the second case the old chunks are (10, a), (20, b), (30, c); of the new ones only (25, x)
  // is absent, so 25 of 65 bytes are fetched. In the repeated case (40, z) is absent and occurs
  // twice: 80 bytes in two ranges. In the last, the names are swapped: the first pair shares hash
  // p and is copied, and the second finds chunks 1 and 2 in the old game.exe and fetches only the
  // 5 bytes of n.
  const std::vector<Case> cases = {
      {"unchanged files are copied, whatever their chunks say",
       R({exe, F("game.pck", 'p', {C(10, 'a')})}),
       R({F("game.exe", 'e', {C(300, '9')}), F("game.pck", 'p', {C(10, 'b')})}),
       {{Strategy::kCopy, 0, 0}, {Strategy::kCopy, 0, 0}}},
      {"a changed file fetches only the chunks the old one lacks",
       R({exe, F("game.pck", 'p', {C(10, 'a'), C(20, 'b'), C(30, 'c')})}),
       R({exe, F("game.pck", 'q', {C(10, 'a'), C(25, 'x'), C(30, 'c')})}),
       {{Strategy::kCopy, 0, 0}, {Strategy::kRebuild, 25, 1}}},
      {"a chunk is found anywhere in the old file, not only at its offset",
       R({exe, F("game.pck", 'p', {C(10, 'a'), C(20, 'b'), C(30, 'c')})}),
       R({exe, F("game.pck", 'q', {C(30, 'c'), C(10, 'a'), C(20, 'b'), C(10, 'a')})}),
       {{Strategy::kCopy, 0, 0}, {Strategy::kRebuild, 0, 0}}},
      {"a chunk is matched by length and hash together",
       R({exe, F("game.pck", 'p', {C(10, 'a'), C(20, 'b')})}),
       R({exe, F("game.pck", 'q', {C(11, 'a'), C(20, 'b')})}),
       {{Strategy::kCopy, 0, 0}, {Strategy::kRebuild, 11, 1}}},
      {"each occurrence of a missing chunk is fetched again",
       R({exe, F("game.pck", 'p', {C(10, 'a')})}),
       R({exe, F("game.pck", 'q', {C(40, 'z'), C(10, 'a'), C(40, 'z')})}),
       {{Strategy::kCopy, 0, 0}, {Strategy::kRebuild, 80, 2}}},
      {"an old file without chunks means a whole download",
       R({exe, F("game.pck", 'p', {})}),
       R({exe, F("game.pck", 'q', {C(10, 'a'), C(20, 'b')})}),
       {{Strategy::kCopy, 0, 0}, {Strategy::kWhole, 30, 0}}},
      {"a new file without chunks means a whole download",
       R({exe, F("game.pck", 'p', {C(10, 'a')})}),
       R({exe, F("game.pck", 'q', {})}),
       {{Strategy::kCopy, 0, 0}, {Strategy::kWhole, 1000, 0}}},
      {"a file without a partner is downloaded whole",
       R({exe}),
       R({exe, F("game.pck", 'q', {C(10, 'a'), C(20, 'b')})}),
       {{Strategy::kCopy, 0, 0}, {Strategy::kWhole, 30, 0}}},
      {"files pair by position, not by name",
       R({F("game.pck", 'p', {C(10, 'a'), C(20, 'b')}), exe}),
       R({F("game.exe", 'p', {C(10, 'a'), C(20, 'b')}),
          F("game.pck", 'q', {C(100, '1'), C(200, '2'), C(5, 'n')})}),
       {{Strategy::kCopy, 0, 0}, {Strategy::kRebuild, 5, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadPlan plan = PlanDownload(c.current, c.next);
    // Stops the test on a wrong size, because the loop indexes both lists together.
    ASSERT_EQ(plan.files.size(), c.files.size());
    std::int64_t total = 0;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      SCOPED_TRACE(i);
      // The name comes from the next release even when the partner at that position is called
      // something else.
      EXPECT_EQ(plan.files[i].name, c.next.Files[i].Name);
      EXPECT_EQ(plan.files[i].strategy, c.files[i].strategy);
      EXPECT_EQ(plan.files[i].fetched_bytes, c.files[i].fetched);
      EXPECT_EQ(plan.files[i].fetched_chunks, c.files[i].fetched_chunks);
      // Length and chunk count describe the next file whatever the strategy, so a copied file
      // reports them too, though it fetches nothing.
      EXPECT_EQ(plan.files[i].file_bytes, c.next.Files[i].Bytes);
      EXPECT_EQ(plan.files[i].chunks, c.next.Files[i].Chunks.size());
      total += c.files[i].fetched;
    }
    // The release's total must equal the sum of the per-file expectations.
    EXPECT_EQ(plan.fetched_bytes(), total);
  }
}

TEST(PlanDownload, SaysWhereEachRebuiltChunkComesFrom) {
  // 'a' lies twice in the installed file: the last occurrence (offset 30) is the source.
  const Release current = R({F("game.pck", 'p', {C(10, 'a'), C(20, 'b'), C(10, 'a'), C(30, 'c')})});
  // The installed chunks start at offsets 0, 10, 30 and 40. So c comes from 40, a from 30 and b
  // from 10, while n is not installed and is marked kFetched at both of its places, which makes
  // two fetched chunks.
  const Release next =
      R({F("game.pck", 'q', {C(30, 'c'), C(10, 'a'), C(7, 'n'), C(20, 'b'), C(7, 'n')})});
  const DownloadPlan plan = PlanDownload(current, next);
  ASSERT_EQ(plan.files.size(), 1u);
  EXPECT_EQ(plan.files[0].sources, (std::vector<std::int64_t>{40, 30, kFetched, 10, kFetched}));
  EXPECT_EQ(plan.files[0].fetched_chunks, 2u);

  // An empty release has no file at position 0, so game.pck is paired with an empty entry that has
  // no chunks to build from. Sources are filled for a rebuild only and stay empty here.
  const DownloadPlan whole = PlanDownload(Release{}, next);
  EXPECT_EQ(whole.files[0].strategy, Strategy::kWhole) << "no installed build";
  EXPECT_TRUE(whole.files[0].sources.empty());
}

TEST(PlanDownload, NamesItsStrategies) {
  // Compares the characters, not the pointers.
  EXPECT_STREQ(StrategyName(Strategy::kCopy), "copy");
  EXPECT_STREQ(StrategyName(Strategy::kRebuild), "rebuild");
  EXPECT_STREQ(StrategyName(Strategy::kWhole), "whole download");
}

}  // namespace
}  // namespace qvn::update
