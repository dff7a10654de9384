// The server tree: where things lie, the published release read back, a release folder that
// appears whole and never replaces one, latest.json replaced in one step, and the tree read back
// as upload sends it.
#include "cmd/qvn-release/server_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/signed_build.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"
#include "update/server_layout.h"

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

// A version folder committed as publish and publish-launcher commit theirs: the files (each
// holding its own name), then manifest.json holding `manifest`, renamed into place whole.
bool Commit(const fs::path& root, const char* kind_folder, const std::string& version,
            const std::vector<std::string>& names, const std::string& manifest) {
  auto staging = CreateStagingIn(root / kind_folder);
  if (!staging) return false;
  for (const std::string& name : names) WriteBytes(*staging / name, name);
  return WriteReleaseManifest(*staging, manifest).has_value() &&
         CommitVersionFolder(*staging, root / kind_folder / ("v" + version)).has_value();
}

bool GameRelease(const fs::path& root, const std::string& version, const std::string& manifest) {
  return Commit(root, update::kReleasesFolder, version, {"game.exe", "game.pck"}, manifest);
}

bool LauncherRelease(const fs::path& root, const std::string& version, const std::string& manifest,
                     const std::vector<std::string>& names = {"launcher.exe"}) {
  return Commit(root, update::kLaunchersFolder, version, names, manifest);
}

bool LauncherJson(const fs::path& root, const std::string& document) {
  return ReplaceDocument(update::LauncherManifestFile(root), document).has_value();
}

// One game release, v1.2.0, that latest.json names.
bool GameTree(const fs::path& root) {
  return GameRelease(root, "1.2.0", "game 1.2.0") && ReplaceLatest(root, "game 1.2.0");
}

const std::vector<std::string> kGameFiles = {"releases/v1.2.0/game.exe", "releases/v1.2.0/game.pck",
                                             "releases/v1.2.0/manifest.json"};
constexpr char kLatest[] = "updates/friends/windows-x64/latest.json";
constexpr char kLauncherJson[] = "updates/friends/windows-x64/launcher.json";

// Upload reads game releases, launcher releases or both, each folder's manifest.json after the
// files it names and launcher.json after latest.json, and refuses a tree whose documents are not
// the manifests of its folders, or that holds no release of either kind.
TEST(ServerTree, ReadsTheTreeAsUploadSendsIt) {
  using Expected = std::function<std::string(const fs::path& root)>;
  struct Case {
    const char* name;
    // Lays out the tree; false when this system cannot make what the case needs.
    std::function<bool(const fs::path& root)> prepare;
    std::vector<std::string> files;
    std::vector<std::string> documents;
    Expected refusal;  // set: the start of the error
  };
  const Expected no_launcher_folder = [](const fs::path& root) {
    return PathToUtf8(update::LauncherManifestFile(root)) +
           " is not the manifest.json of any launcher release folder: upload the tree "
           "publish-launcher wrote";
  };
  const Expected no_game_releases = [](const fs::path& root) {
    return "cannot read " + PathToUtf8(root / "releases") + ": ";
  };
  const Case cases[] = {
      {"game releases only", GameTree, kGameFiles, {kLatest}, {}},
      {"launcher releases only, a folder's manifest.json after every file beside it",
       [](const fs::path& root) {
         return LauncherRelease(root, "1.4.0", "launcher 1.4.0", {"launcher.exe", "notes.txt"}) &&
                LauncherJson(root, "launcher 1.4.0");
       },
       {"launchers/v1.4.0/launcher.exe", "launchers/v1.4.0/notes.txt",
        "launchers/v1.4.0/manifest.json"},
       {kLauncherJson},
       {}},
      {"both, launcher.json naming the older of two Linux launchers",
       [](const fs::path& root) {
         return GameTree(root) && LauncherRelease(root, "1.4.0", "launcher 1.4.0", {"launcher"}) &&
                LauncherRelease(root, "1.5.0", "launcher 1.5.0", {"launcher"}) &&
                LauncherJson(root, "launcher 1.4.0");
       },
       {"releases/v1.2.0/game.exe", "releases/v1.2.0/game.pck", "releases/v1.2.0/manifest.json",
        "launchers/v1.4.0/launcher", "launchers/v1.4.0/manifest.json", "launchers/v1.5.0/launcher",
        "launchers/v1.5.0/manifest.json"},
       {kLatest, kLauncherJson},
       {}},
      {"game releases and the staging of a first publish-launcher that was killed",
       [](const fs::path& root) {
         auto staging = CreateStagingIn(root / "launchers");
         if (!staging) return false;
         WriteBytes(*staging / "launcher.exe", "half");
         return GameTree(root);
       },
       kGameFiles,
       {kLatest},
       {}},
      {"launcher.json holding a game release's manifest",
       [](const fs::path& root) {
         return GameTree(root) && LauncherRelease(root, "1.4.0", "launcher 1.4.0") &&
                LauncherJson(root, "game 1.2.0");
       },
       {},
       {},
       no_launcher_folder},
      {"launcher.json with no launcher folder",
       [](const fs::path& root) { return GameTree(root) && LauncherJson(root, "launcher 1.4.0"); },
       {},
       {},
       no_launcher_folder},
      {"launcher.json of a launcher release whose folder is not there",
       [](const fs::path& root) {
         return LauncherRelease(root, "1.4.0", "launcher 1.4.0") &&
                LauncherJson(root, "launcher 1.5.0");
       },
       {},
       {},
       no_launcher_folder},
      {"launcher.json a link to the kept manifest",
       [](const fs::path& root) {
         std::error_code error;
         const fs::path document = update::LauncherManifestFile(root);
         fs::create_directories(document.parent_path());
         fs::create_symlink(root / "launchers" / "v1.4.0" / "manifest.json", document, error);
         return LauncherRelease(root, "1.4.0", "launcher 1.4.0") && !error;
       },
       {},
       {},
       [](const fs::path& root) {
         return "cannot read " + PathToUtf8(update::LauncherManifestFile(root)) + ": ";
       }},
      {"a launcher folder without launcher.json",
       [](const fs::path& root) {
         return GameTree(root) && LauncherRelease(root, "1.4.0", "launcher 1.4.0");
       },
       {},
       {},
       [](const fs::path& root) {
         return "cannot read " + PathToUtf8(update::LauncherManifestFile(root)) + ": ";
       }},
      {"a file beside the launcher folders",
       [](const fs::path& root) {
         if (!LauncherRelease(root, "1.4.0", "launcher 1.4.0")) return false;
         WriteBytes(root / "launchers" / "launcher.exe", "stray");
         return LauncherJson(root, "launcher 1.4.0");
       },
       {},
       {},
       [](const fs::path& root) {
         return PathToUtf8(root / "launchers" / "launcher.exe") +
                " is not a folder: a launcher release is a folder";
       }},
      {"an empty root", [](const fs::path&) { return true; }, {}, {}, no_game_releases},
      {"only the launchers' staging",
       [](const fs::path& root) { return CreateStagingIn(root / "launchers").has_value(); },
       {},
       {},
       no_game_releases},
      {"an empty releases folder",
       [](const fs::path& root) { return fs::create_directories(root / "releases"); },
       {},
       {},
       [](const fs::path& root) { return PathToUtf8(root / "releases") + " holds no release"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("qvn tree J\xC3\xB6rg");
    if (!c.prepare(root.path())) continue;  // no symbolic links here
    auto tree = ReadPublishedTree(root.path());
    if (c.refusal) {
      ASSERT_FALSE(tree);
      EXPECT_TRUE(tree.error().message().starts_with(c.refusal(root.path())))
          << tree.error().message();
      continue;
    }
    ASSERT_TRUE(tree) << tree.error().message();
    auto paths = [&](const std::vector<TreeFile>& files) {
      std::vector<std::string> listed;
      for (const TreeFile& file : files) {
        EXPECT_EQ(file.file, root.path() / PathFromUtf8(file.path)) << file.path;
        listed.push_back(file.path);
      }
      return listed;
    };
    EXPECT_EQ(paths(tree->files), c.files);
    EXPECT_EQ(paths(tree->documents), c.documents);
  }
}

// Anything but a regular file in a launcher folder is refused, as in a release folder.
TEST(ServerTree, RefusesWhatIsNotARegularFileInALauncherFolder) {
  for (const testing::SpecialFileCase& special : testing::SpecialFiles()) {
    SCOPED_TRACE(special.name);
    TempDir root;
    ASSERT_TRUE(GameTree(root.path()));
    ASSERT_TRUE(LauncherRelease(root.path(), "1.4.0", "launcher 1.4.0"));
    ASSERT_TRUE(LauncherJson(root.path(), "launcher 1.4.0"));
    const fs::path program = root / "launchers" / "v1.4.0" / "launcher.exe";
    if (!testing::MakeSpecialFile(program, special.kind)) continue;
    if (special.kind == testing::SpecialFile::kLinkToCopy) {
      // The copy was made beside the launcher folders, where it would be refused first as a
      // stray file: it moves out of the tree, and the link follows it.
      const fs::path copy = root / "launcher.exe.copy";
      fs::rename(root / "launchers" / "launcher.exe.copy", copy);
      fs::remove(program);
      fs::create_symlink(copy, program);
    }
    auto tree = ReadPublishedTree(root.path());
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message(), PathToUtf8(program) +
                                          " is not a regular file: a launcher release folder holds "
                                          "files only");
  }
}

}  // namespace
}  // namespace qvn::release_tool
