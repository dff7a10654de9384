#include "platform/directory.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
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
  RemoveTree(dir / "tree");
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
  RemoveTree(dir / "tree");  // nothing there: no error, no crash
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
