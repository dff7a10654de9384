// The room for chunk lists: the largest release still gives a manifest that launchers read,
// and the room is used as fully as that limit allows.
#include "cmd/qvn-release/chunk_budget.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/crypto.h"
#include "update/manifest.h"
#include "update/release_json_writer.h"

namespace qvn::release_tool {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

update::Release Outline(std::int64_t exe, std::int64_t pck) {
  update::Release release;
  release.Schema = 1;
  release.Version = "999.999.9999";  // the widest fields a release can have
  release.Serial = std::numeric_limits<std::int64_t>::max();
  release.Revision = std::string(40, 'c');
  release.Expires = update::Timestamp{315537897599, 0};  // 9999-12-31T23:59:59Z
  release.Files = {{"game.exe", exe, "", {}}, {"game.pck", pck, "", {}}};
  return release;
}

// `release` with `counts` chunks per file. Widest: each chunk of 2 MiB, seven digits, for the
// document's size only; otherwise a valid release with chunks as even as the length allows.
update::Release WithChunks(update::Release release, const std::vector<std::size_t>& counts,
                           bool widest) {
  for (std::size_t i = 0; i < release.Files.size(); ++i) {
    update::File& file = release.Files[i];
    file.Hash = std::string(64, 'a');
    const auto count = static_cast<std::int64_t>(counts[i]);
    for (std::int64_t c = 0; c < count; ++c) {
      const std::int64_t bytes =
          widest ? update::kMaxChunkBytes : file.Bytes / count + (c < file.Bytes % count ? 1 : 0);
      file.Chunks.push_back({bytes, std::string(64, static_cast<char>('0' + c % 10))});
    }
  }
  return release;
}

TEST(ChunkBudget, TwoFilesOfTwoGiBShareTheDocumentAndItStaysUnderOneMiB) {
  const update::Release outline = Outline(update::kMaxFileBytes, update::kMaxFileBytes);
  auto budget = ChunkBudget(outline);
  ASSERT_TRUE(budget) << budget.error().message();
  ASSERT_EQ(budget->size(), 2u);
  EXPECT_LE((*budget)[0] - (*budget)[1], 1u) << "equal lengths, equal shares (and one left over)";
  EXPECT_LT((*budget)[0], update::kMaxChunksPerFile) << "the document is the tighter limit";
  EXPECT_GT((*budget)[0], 2048u);

  // The widest document of those counts fits; a signed one of them is one that launchers
  // accept...
  EXPECT_LE(SignedDocumentBytes(WithChunks(outline, *budget, true)).value(),
            update::kMaxManifestBytes);
  const update::Release widest = WithChunks(outline, *budget, false);
  auto seed = Ed25519NewSeed();
  ASSERT_TRUE(seed);
  auto payload = update::EncodeRelease(widest);
  ASSERT_TRUE(payload);
  auto signature = Ed25519Sign(*seed, std::as_bytes(std::span(*payload)));
  ASSERT_TRUE(signature);
  const std::string document =
      update::EncodeEnvelope({{payload->begin(), payload->end()}, *signature});
  EXPECT_LE(document.size(), update::kMaxManifestBytes);
  EXPECT_EQ(SignedDocumentBytes(widest).value(), document.size());
  auto key = Ed25519PublicKey(*seed);
  ASSERT_TRUE(key);
  auto read = update::ReadManifest(document, *key, /*check_expiry=*/true);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, widest);

  // ...and the room is used: one chunk more in either file no longer fits.
  for (std::size_t i = 0; i < 2; ++i) {
    std::vector<std::size_t> more = *budget;
    more[i] += 1;
    EXPECT_GT(SignedDocumentBytes(WithChunks(outline, more, true)).value(),
              update::kMaxManifestBytes)
        << "file " << i;
  }
}

TEST(ChunkBudget, GivesEachFileWhatTheSmallestChunksNeedWhileThereIsRoom) {
  struct Case {
    std::int64_t exe;
    std::int64_t pck;
    std::vector<std::size_t> budget;
  };
  for (const Case& c : {
           Case{1, 1, {1, 1}},
           Case{3 * kMiB, 100 * kMiB, {192, 4096}},
           Case{20 * kMiB, 1024 * kMiB, {1280, 4096}},
       }) {
    SCOPED_TRACE(std::to_string(c.exe) + " + " + std::to_string(c.pck));
    auto budget = ChunkBudget(Outline(c.exe, c.pck));
    ASSERT_TRUE(budget) << budget.error().message();
    EXPECT_EQ(*budget, c.budget);
  }
}

TEST(ChunkBudget, SharesTheRoomInProportionToTheFilesLengthsWhenItIsShort) {
  struct Case {
    std::int64_t exe;
    std::int64_t pck;
    double ratio;  // of the pck's chunks to the exe's
  };
  for (const Case& c :
       {Case{1024 * kMiB, 2048 * kMiB, 2.0}, Case{1536 * kMiB, 2048 * kMiB, 4.0 / 3}}) {
    SCOPED_TRACE(std::to_string(c.exe) + " + " + std::to_string(c.pck));
    const update::Release outline = Outline(c.exe, c.pck);
    auto budget = ChunkBudget(outline);
    ASSERT_TRUE(budget) << budget.error().message();
    EXPECT_LT((*budget)[1], update::kMaxChunksPerFile);
    EXPECT_NEAR(static_cast<double>((*budget)[1]) / static_cast<double>((*budget)[0]), c.ratio,
                0.01);
    EXPECT_LE(SignedDocumentBytes(WithChunks(outline, *budget, true)).value(),
              update::kMaxManifestBytes);
  }
  // A file at its limit of chunks leaves the rest of the room to the other.
  auto capped = ChunkBudget(Outline(512 * kMiB, 2048 * kMiB));
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ((*capped)[1], update::kMaxChunksPerFile);
  std::vector<std::size_t> more = *capped;
  more[0] += 1;
  EXPECT_GT(SignedDocumentBytes(WithChunks(Outline(512 * kMiB, 2048 * kMiB), more, true)).value(),
            update::kMaxManifestBytes);
}

}  // namespace
}  // namespace qvn::release_tool
