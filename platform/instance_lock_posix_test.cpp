// The POSIX lock's folder: only a real folder of this user's own, closed to other writers,
// may hold the lock file, since another account could otherwise pre-create or hold it.
#include "platform/instance_lock_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/path_text.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kName = "Quorvane-lock-test";

TEST(InstanceLockPosixTest, MissingFolderIsMadePrivateAndTheLockWorks) {
  TempDir parent;
  const fs::path folder = parent / "Quorvane-1000";
  auto first = TryLockInFolder(PathToUtf8(folder), kName);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "Quorvane-lock-test.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto second = TryLockInFolder(PathToUtf8(folder), kName);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(second->has_value()) << "the second taker is refused";
  (**first)();
}

TEST(InstanceLockPosixTest, RefusesFoldersAndFilesThatOthersControl) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> plant;
    const char* error_part;
  };
  const Case cases[] = {
      {"folder writable by others",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
       },
       "others may write in it"},
      {"folder writable by the group",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all);
       },
       "others may write in it"},
      {"folder owned by another user",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         // Only root can give a folder away; for anyone else it is theirs and the case passes
         // for the wrong reason, so it is skipped below.
         ASSERT_EQ(::chown(PathToUtf8(folder).c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
      {"folder is a link to a private folder",
       [](const fs::path& folder) {
         fs::create_directory(folder.string() + "-real");
         fs::permissions(folder.string() + "-real", fs::perms::owner_all);
         fs::create_directory_symlink(folder.string() + "-real", folder);
       },
       "Not a directory"},
      {"lock file is a link",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         fs::create_symlink(folder / "elsewhere", folder / "Quorvane-lock-test.lock");
       },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.error_part) == "belongs to another user" && ::getuid() != 0) continue;
    TempDir parent;
    const fs::path folder = parent / "Quorvane-1000";
    c.plant(folder);
    auto lock = TryLockInFolder(PathToUtf8(folder), kName);
    ASSERT_FALSE(lock.has_value());
    EXPECT_NE(lock.error().message().find(c.error_part), std::string::npos)
        << lock.error().message();
    EXPECT_FALSE(fs::exists(folder / "elsewhere")) << "nothing created through a link";
  }
}

}  // namespace
}  // namespace qvn
