// The POSIX lock's folder: only a real folder of this user's own, closed to other writers,
// may hold the lock file, since another account could otherwise pre-create or hold it; and
// nothing planted in the lock's place is followed or waited on.
#include "platform/instance_lock_posix.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kName = "Quorvane-lock-test";
constexpr char kLockFile[] = "Quorvane-lock-test.lock";

// The two places the lock is taken in: a given folder (the session's runtime folder), and the
// folders made under a home.
struct Place {
  const char* name;
  std::function<fs::path(const fs::path& parent)> folder;  // where the lock file goes
  std::function<Result<std::optional<ReleaseLock>>(const fs::path& parent)> lock;
};

const Place kPlaces[] = {
    {"runtime folder", [](const fs::path& parent) { return parent / "Quorvane-1000"; },
     [](const fs::path& parent) {
       return TryLockInFolder(PathToUtf8(parent / "Quorvane-1000"), kName);
     }},
    {"under the home", [](const fs::path& home) { return home / ".local" / "state" / "quorvane"; },
     [](const fs::path& home) { return TryLockInHome(PathToUtf8(home), kName); }},
};

// Regular files under `root` named as the lock file or as a planted link's target, links not
// followed.
std::vector<fs::path> LockFilesMade(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path name = entry.path().filename();
    if ((name == kLockFile || name == "elsewhere") && entry.is_regular_file() &&
        !entry.is_symlink()) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(InstanceLockPosixTest, MissingFoldersAreMadePrivateAndTheLockWorks) {
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.name);
    TempDir parent;
    const fs::path folder = place.folder(parent.path());
    auto first = place.lock(parent.path());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(first->has_value());
    for (fs::path made = folder; made != parent.path(); made = made.parent_path()) {
      EXPECT_EQ(fs::symlink_status(made).permissions(), fs::perms::owner_all) << made;
    }
    EXPECT_EQ(fs::status(folder / kLockFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto second = place.lock(parent.path());
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_FALSE(second->has_value()) << "the second taker is refused";
    (**first)();
  }
}

TEST(InstanceLockPosixTest, RefusesWhatOthersControlOrPlantedNeverFollowingOrWaiting) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> plant;  // the lock folder's parent exists
    const char* error_part;
  };
  const auto private_folder = [](const fs::path& folder) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
  };
  const fs::path lock = kLockFile;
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
       [&](const fs::path& folder) {
         private_folder(folder);
         // Only root can give a folder away; for anyone else it is theirs and the case passes
         // for the wrong reason, so it is skipped below.
         ASSERT_EQ(::chown(PathToUtf8(folder).c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
      {"folder is a link to a private folder",
       [&](const fs::path& folder) {
         private_folder(folder.string() + "-real");
         fs::create_directory_symlink(folder.string() + "-real", folder);
       },
       "Not a directory"},
      {"the folder's parent is a link to a private folder",
       [&](const fs::path& folder) {
         const fs::path parent = folder.parent_path();
         fs::rename(parent, parent.string() + "-real");
         fs::create_directory_symlink(parent.string() + "-real", parent);
         private_folder(parent.string() + "-real/" + folder.filename().string());
       },
       "Not a directory"},
      {"lock file is a link",
       [&](const fs::path& folder) {
         private_folder(folder);
         fs::create_symlink(folder / "elsewhere", folder / lock);
       },
       "Too many levels of symbolic links"},
      {"lock file is a FIFO",
       [&](const fs::path& folder) {
         private_folder(folder);
         ASSERT_EQ(::mkfifo(PathToUtf8(folder / lock).c_str(), 0600), 0);
       },
       "not a regular file"},
      {"lock file is a link to a FIFO",
       [&](const fs::path& folder) {
         private_folder(folder);
         ASSERT_EQ(::mkfifo(PathToUtf8(folder / "elsewhere").c_str(), 0600), 0);
         fs::create_symlink(folder / "elsewhere", folder / lock);
       },
       "Too many levels of symbolic links"},
      {"lock file is a folder",
       [&](const fs::path& folder) {
         private_folder(folder);
         fs::create_directory(folder / lock);
       },
       "Is a directory"},
  };
  for (const Place& place : kPlaces) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(place.name) + ": " + c.name);
      if (std::string_view(c.error_part) == "belongs to another user" && ::getuid() != 0) continue;
      TempDir parent;
      const fs::path folder = place.folder(parent.path());
      // The runtime folder's parent is the test's own folder: nothing to plant there.
      if (std::string_view(c.name).starts_with("the folder's parent") &&
          folder.parent_path() == parent.path()) {
        continue;
      }
      fs::create_directories(folder.parent_path());
      c.plant(folder);
      // Returns at once, whatever is planted: nothing here may wait for a FIFO's other end.
      auto taken = place.lock(parent.path());
      ASSERT_FALSE(taken.has_value());
      EXPECT_NE(taken.error().message().find(c.error_part), std::string::npos)
          << taken.error().message();
      EXPECT_EQ(LockFilesMade(parent.path()), std::vector<fs::path>{})
          << "nothing is made through a link or in a refused folder";
    }
  }
}

// Without a runtime folder, another account may make the player's old lock folder in /tmp
// (/tmp/Quorvane-<uid>) first: the player takes the lock all the same, under the home. Run in
// a mount namespace with a /tmp and a home of its own, so that the machine's stay untouched,
// and the other account is a real one (setpriv).
constexpr char kInNamespace[] = "QVN_LOCK_TEST_IN_NAMESPACE";

TEST(InstanceLockPosixTest, AnotherAccountsFolderInTmpDoesNotStopThePlayer) {
  passwd* player = ::getpwuid(::getuid());
  ASSERT_NE(player, nullptr);
  const std::string home = player->pw_dir;
  const std::string old_folder = "/tmp/Quorvane-" + std::to_string(::getuid());
  if (std::getenv(kInNamespace) != nullptr) {
    ASSERT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    struct stat taken {};
    ASSERT_EQ(::stat(old_folder.c_str(), &taken), 0) << "the other account's folder is there";
    ASSERT_EQ(taken.st_uid, 65534u);
    auto first = TryLockSingleInstance("Local\\Quorvane-lock-test");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::path(home) / ".local/state/quorvane" / kLockFile));
    auto second = TryLockSingleInstance("Local\\Quorvane-lock-test");
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_FALSE(second->has_value());
    (**first)();
    EXPECT_TRUE(fs::is_empty(old_folder)) << "the other account's folder is left alone";
    return;
  }
  if (::getuid() != 0 || home == "/" || !fs::is_directory(home)) {
    GTEST_SKIP() << "needs root (for a mount namespace and a second account) and a home folder";
  }
  TempDir dir;
  const fs::path output = dir / "output.txt";
  ProcessOptions options;
  options.executable = "/usr/bin/unshare";
  options.arguments = {
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-ec",
      "mount -t tmpfs tmpfs /tmp; mount -t tmpfs -o mode=0700 tmpfs \"$1\"\n"
      "setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 0700 \"$2\"\n"
      "exec \"$3\" "
      "--gtest_filter=InstanceLockPosixTest.AnotherAccountsFolderInTmpDoesNotStopThePlayer"
      " 1>&2",
      "sh",
      home,
      old_folder,
      PathToUtf8(ExecutablePath().value())};
  for (const std::string& entry : Environment()) {
    if (EnvironmentName(entry) != "XDG_RUNTIME_DIR") options.environment.push_back(entry);
  }
  options.environment.push_back(std::string(kInNamespace) + "=1");
  options.standard_error_file = output;
  auto run = Process::Start(options, nullptr);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  const auto code = run->Wait(nullptr);
  ASSERT_TRUE(code.has_value());
  const std::string text = testing::ReadBytes(output);
  if (*code != 0 && text.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << text;
  }
  EXPECT_EQ(*code, 0u) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
}  // namespace qvn
