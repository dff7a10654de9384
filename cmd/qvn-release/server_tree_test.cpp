// The server tree: where things lie, the published release read back, a release folder that
// appears whole and never replaces one, and latest.json replaced in one step.
#include "cmd/qvn-release/server_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"

namespace qvn::release_tool {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(testing::PathName(entry.path()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ServerTree, LaysOutTheProtocolsPaths) {
  const fs::path root = "srv";
  EXPECT_EQ(LatestManifestPath(root), root / "updates" / "friends" / "windows-x64" / "latest.json");
  EXPECT_EQ(ReleaseDirectory(root, "1.3.0"), root / "releases" / "v1.3.0");
}

TEST(ServerTree, ReadsThePublishedReleaseWithTheKey) {
  TempDir root("qvn server J\xC3\xB6rg");
  auto none = ReadPublished(root.path(), testing::TestPublicKey());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  const update::Release release = testing::ReleaseOf("1.2.0", 7, "exe", "pck", 2);
  const std::string document = testing::SignedManifest(release);
  ASSERT_TRUE(ReplaceLatest(root.path(), document));
  auto published = ReadPublished(root.path(), testing::TestPublicKey());
  ASSERT_TRUE(published) << published.error().message();
  ASSERT_TRUE(published->has_value());
  EXPECT_EQ((*published)->document, document);
  EXPECT_EQ((*published)->release, release);

  std::vector<std::uint8_t> other_key = testing::TestPublicKey();
  other_key[0] ^= 1;
  auto refused = ReadPublished(root.path(), other_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the published manifest " + PathToUtf8(LatestManifestPath(root.path())) +
                " does not verify with this key:\nrelease signature verification failed");
}

TEST(ServerTree, ReplacesLatestWholeAndLeavesNothingBeside) {
  TempDir root;
  ASSERT_TRUE(ReplaceLatest(root.path(), "first"));
  ASSERT_TRUE(ReplaceLatest(root.path(), "second, longer"));
  EXPECT_EQ(ReadBytes(LatestManifestPath(root.path())), "second, longer");
  EXPECT_EQ(Entries(LatestManifestPath(root.path()).parent_path()),
            std::vector<std::string>{"latest.json"});
}

TEST(ServerTree, CommitsAStagedReleaseOnceAndNeverOverAnother) {
  TempDir root;
  auto staging = CreateReleaseStaging(root.path());
  ASSERT_TRUE(staging) << staging.error().message();
  EXPECT_TRUE(testing::PathName(*staging).starts_with(".staging-"));
  WriteBytes(*staging / "game.exe", "new");
  ASSERT_TRUE(WriteReleaseManifest(*staging, "signed"));
  ASSERT_TRUE(CommitRelease(*staging, root.path(), "1.3.0"));
  EXPECT_EQ(ReadBytes(ReleaseDirectory(root.path(), "1.3.0") / "game.exe"), "new");
  EXPECT_EQ(ReadBytes(ReleaseDirectory(root.path(), "1.3.0") / "manifest.json"), "signed");
  EXPECT_EQ(Entries(root / "releases"), std::vector<std::string>{"v1.3.0"});

  // Another folder for the same version is refused, even when the existing one is empty.
  fs::remove(ReleaseDirectory(root.path(), "1.3.0") / "game.exe");
  fs::remove(ReleaseDirectory(root.path(), "1.3.0") / "manifest.json");
  auto again = CreateReleaseStaging(root.path());
  ASSERT_TRUE(again);
  WriteBytes(*again / "game.exe", "other");
  auto refused = CommitRelease(*again, root.path(), "1.3.0");
  ASSERT_FALSE(refused);
  // The kind by which publish tells a version taken meanwhile from other failures.
  EXPECT_EQ(refused.error().kind(), ErrorKind::kAlreadyExists) << refused.error().message();
  EXPECT_TRUE(fs::is_empty(ReleaseDirectory(root.path(), "1.3.0")));
}

// The published manifest is read without a look beforehand: only when the read finds nothing
// at the path, nor a folder on the way to it, was nothing published; anything else that cannot
// be read is an error, so that a publish never skips the serial check by mistake.
TEST(ServerTree, ReadsNothingPublishedOnlyWhenNothingIsThere) {
  struct Case {
    const char* name;
    // Prepares the tree; false when this system cannot make what the case needs.
    std::function<bool(const fs::path& root)> prepare;
    bool published_nothing;
  };
  auto latest_of = [](const fs::path& root) { return LatestManifestPath(root); };
  const Case cases[] = {
      {"an empty root", [](const fs::path&) { return true; }, true},
      {"a root that does not exist", [](const fs::path& root) { return fs::remove(root); }, true},
      {"its folder without latest.json",
       [&](const fs::path& root) { return fs::create_directories(latest_of(root).parent_path()); },
       true},
      {"latest.json removed after a publish",
       [&](const fs::path& root) {
         return ReplaceLatest(root, "signed").has_value() && fs::remove(latest_of(root));
       },
       true},
      {"latest.json a folder",
       [&](const fs::path& root) { return fs::create_directories(latest_of(root)); }, false},
      {"latest.json a link to nothing",
       [&](const fs::path& root) {
         std::error_code error;
         fs::create_directories(latest_of(root).parent_path());
         fs::create_symlink(root / "nowhere.json", latest_of(root), error);
         return !error;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir / "srv";
    fs::create_directory(root);
    if (!c.prepare(root)) continue;  // no symbolic links here
    auto read = ReadPublished(root, testing::TestPublicKey());
    if (c.published_nothing) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_FALSE(read->has_value());
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().message().starts_with("cannot read the published manifest " +
                                                     PathToUtf8(latest_of(root)) + ": "))
          << read.error().message();
    }
  }
}

}  // namespace
}  // namespace qvn::release_tool
