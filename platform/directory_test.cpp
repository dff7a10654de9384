#include "platform/directory.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>

#include "platform/directory_handle.h"
#include "platform/file.h"
#include "tests/support/file_times.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(DirectoryTest, UniqueDirectoriesCarryThePrefixAndDiffer) {
  TempDir dir;
  auto first = CreateUniqueDirectory(dir.path(), ".staging-");
  auto second = CreateUniqueDirectory(dir.path(), ".staging-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_TRUE(testing::PathName(*first).starts_with(".staging-"));
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_FALSE(CreateUniqueDirectory(dir / "missing", "x-").has_value());
}

#ifndef _WIN32
// A private directory is the owner's alone whatever the umask; a shared one gets what the umask
// leaves of 0777, as any directory the user makes (or unpacks from an archive) would.
TEST(DirectoryTest, UniqueDirectoryModesFollowTheUmaskWhenShared) {
  TempDir dir;
  const mode_t saved = ::umask(022);  // single-threaded here: no other thread creates files
  for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
    ::umask(mask);
    auto owner = CreateUniqueDirectory(dir.path(), "o-", DirectoryAccess::kOwner);
    auto shared = CreateUniqueDirectory(dir.path(), "s-", DirectoryAccess::kShared);
    ASSERT_TRUE(owner && shared);
    EXPECT_EQ(fs::status(*owner).permissions(), fs::perms::owner_all) << mask;
    EXPECT_EQ(static_cast<mode_t>(fs::status(*shared).permissions()), 0777 & ~mask) << mask;
  }
  ::umask(saved);
}
#endif

TEST(DirectoryTest, SyncFileFlushesAnExistingFileOnly) {
  TempDir dir;
  WriteBytes(dir / "game.pck", "data");
  EXPECT_TRUE(SyncFile(dir / "game.pck"));
  EXPECT_EQ(ReadBytes(dir / "game.pck"), "data");
  auto missing = SyncFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);
}

// Leftovers older than the age go with their content; young ones, other names, files and
// links of the prefix's name stay, and nothing is removed through a link.
TEST(DirectoryTest, StaleDirectoriesGoAndEverythingElseStays) {
  TempDir dir;
  constexpr auto kAge = 2100s;
  auto plant = [&](const char* name, std::chrono::seconds age) {
    fs::create_directories(dir / name / "deep");
    WriteBytes(dir / name / "deep" / "game.pck", "partial");
    testing::SetLastChangeBack(dir / name / "deep", age);
    testing::SetLastChangeBack(dir / name, age);
  };
  plant(".staging-old", kAge + 60s);
  plant(".staging-older", 30 * 24h);
  plant(".staging-young", kAge - 60s);
  plant(".staging-future", -1h);
  plant("v1.2.0", 30 * 24h);
  plant("outside", 30 * 24h);
  WriteBytes(dir / ".staging-file", "x");
  testing::SetLastChangeBack(dir / ".staging-file", 30 * 24h);
  std::error_code no_links;  // Windows may refuse links to a user without the privilege
  fs::create_directory_symlink(dir / "outside", dir / ".staging-link", no_links);
  if (!no_links) testing::SetLastChangeBack(dir / ".staging-link", 30 * 24h);

  RemoveStaleDirectories(dir.path(), ".staging-", kAge);
  EXPECT_FALSE(fs::exists(dir / ".staging-old"));
  EXPECT_FALSE(fs::exists(dir / ".staging-older"));
  for (const char* stays : {".staging-young/deep/game.pck", ".staging-future/deep/game.pck",
                            "v1.2.0/deep/game.pck", "outside/deep/game.pck", ".staging-file"}) {
    EXPECT_TRUE(fs::exists(dir / stays)) << stays;
  }
  if (!no_links) {
    EXPECT_TRUE(fs::is_symlink(dir / ".staging-link"));
  }
  RemoveStaleDirectories(dir / "missing", ".staging-", kAge);  // no folder: nothing happens
}

TEST(DirectoryTest, RenameNeverReplacesAnEmptyOrFullTarget) {
  TempDir dir;
  auto make_source = [&] {
    fs::create_directories(dir / "staging");
    WriteBytes(dir / "staging" / "game.exe", "new");
  };
  make_source();
  fs::create_directories(dir / "v1.3.0");  // empty
  EXPECT_FALSE(RenameDirectoryNoReplace(dir / "staging", dir / "v1.3.0"));
  EXPECT_TRUE(fs::is_empty(dir / "v1.3.0"));

  WriteBytes(dir / "v1.3.0" / "game.exe", "old");  // with content
  EXPECT_FALSE(RenameDirectoryNoReplace(dir / "staging", dir / "v1.3.0"));
  EXPECT_EQ(ReadBytes(dir / "v1.3.0" / "game.exe"), "old");

  WriteBytes(dir / "v1.4.0", "a file");  // a file of that name
  EXPECT_FALSE(RenameDirectoryNoReplace(dir / "staging", dir / "v1.4.0"));

  ASSERT_TRUE(RenameDirectoryNoReplace(dir / "staging", dir / "v1.5.0"));
  EXPECT_EQ(ReadBytes(dir / "v1.5.0" / "game.exe"), "new");
  EXPECT_FALSE(fs::exists(dir / "staging"));
}

TEST(DirectoryTest, RemoveTreeRemovesEverythingButFollowsNoLink) {
  TempDir dir;
  fs::create_directories(dir / "tree" / "deep");
  WriteBytes(dir / "tree" / "deep" / "f", "x");
  fs::create_directories(dir / "outside");
  WriteBytes(dir / "outside" / "keep", "x");
  std::error_code error;
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "link", error);
  fs::create_symlink(dir / "outside" / "keep", dir / "tree" / "deep" / "file-link", error);
  RemoveTree(dir / "tree");
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
  // A link in the tree's own place goes as itself.
  fs::create_directory_symlink(dir / "outside", dir / "tree", error);
  RemoveTree(dir / "tree");
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
  RemoveTree(dir / "tree");  // nothing there: no error, no crash
}

// A folder made to be filled is the one this process made: a folder renamed into its name
// later is caught when it is renamed into place, and the rename still never replaces anything.
TEST(DirectoryTest, AHeldFolderIsRenamedOnlyAsItselfAndNeverOverAnything) {
  TempDir dir;
  auto made = DirectoryHandle::CreateUnique(dir.path(), ".staging-", 0755);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(testing::PathName(made->path()).starts_with(".staging-"));
  EXPECT_EQ(made->OwnedByCurrentUser().value_or(false), true);
  ASSERT_TRUE(WriteNewFileIn(*made, "game.pck", "pack", 0644));

  fs::create_directory(dir / "taken");
  auto refused = made->RenameNoReplace(dir / "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kAlreadyExists);
  ASSERT_TRUE(made->RenameNoReplace(dir / "v1.3.0"));
  EXPECT_EQ(made->path(), dir / "v1.3.0");
  EXPECT_EQ(ReadBytes(dir / "v1.3.0" / "game.pck"), "pack");

#ifndef _WIN32
  // POSIX lets anyone who may write in the parent rename the folder away and put another in
  // its place (Windows: the held folder cannot be renamed at all).
  auto held = DirectoryHandle::CreateUnique(dir.path(), ".staging-", 0755);
  ASSERT_TRUE(held.has_value());
  const fs::path name = held->path();
  fs::rename(name, dir / "moved");
  fs::create_directory(name);
  auto replaced = held->RenameNoReplace(dir / "v1.4.0");
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().message().find("replaced"), std::string::npos);
  EXPECT_TRUE(WriteNewFileIn(*held, "still-mine", "x", 0644));
  EXPECT_TRUE(fs::exists(dir / "moved" / "still-mine")) << "the handle keeps its own folder";
#endif
}

TEST(DirectoryTest, SyncDirectoryAcceptsOnlyADirectory) {
  TempDir dir;
  WriteBytes(dir / "file", "x");
  EXPECT_TRUE(SyncDirectory(dir.path()));
#ifndef _WIN32
  for (const char* name : {"missing", "file"}) {
    auto synced = SyncDirectory(dir / name);
    ASSERT_FALSE(synced) << name;
    EXPECT_NE(synced.error().message().find(name), std::string::npos) << synced.error().message();
  }
#endif
}

}  // namespace
}  // namespace qvn
