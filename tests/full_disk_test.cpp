// A full disk under the built launcher: its versions directory is a small tmpfs with room for
// the installed build and a little more, and the update server offers a release that does not
// fit. The update ends with the failure text and takes its staging directory away, and the
// installed build stays intact and playable. Needs the right to mount (tests run as root);
// skipped where that is refused.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "tests/support/build_checks.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"

namespace qvn {
namespace {

using testing::LauncherFolder;
using testing::ReadBytes;
namespace fs = std::filesystem;

constexpr char kFailure[] = "The update could not be staged. The installed build is ready to play.";

std::string Pattern(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * seed + i / 311) % 241);
  return bytes;
}

// A tmpfs mounted at a directory for the lifetime of this object.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& at, std::int64_t bytes) : at_(at) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  std::int64_t Free() const {
    struct statvfs stats {};
    if (::statvfs(at_.c_str(), &stats) != 0) return -1;
    return static_cast<std::int64_t>(stats.f_bavail) * static_cast<std::int64_t>(stats.f_frsize);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

std::vector<std::string> Entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(testing::PathName(entry.path()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Case {
  const char* name;
  bool installed_chunks;  // game.pck rebuilt from chunks, or downloaded whole
};

class FullDiskTest : public ::testing::TestWithParam<Case> {};

TEST_P(FullDiskTest, UpdateThatDoesNotFitFailsCleanlyAndTheInstalledBuildPlays) {
  testing::LauncherUpdateServer server;
  LauncherFolder folder;
  const std::string old_pck = Pattern(200 * 1024, 5);
  // 16 MiB that share their first 100 KiB with the installed pack: more than the free room left
  // beside the installed build (the stand-in game is several MiB in a debug build).
  const std::string new_pck = old_pck.substr(0, 100 * 1024) + Pattern(16 * 1024 * 1024, 9);
  testing::PublishRelease(
      server.root(), "1.3.0", folder.game(), new_pck,
      testing::SignedManifest(testing::ReleaseOf("1.3.0", 8, folder.game(), new_pck, 64 * 1024)));

  // Room for the installed build, a copy of game.exe and 1 MiB: the new pack cannot fit.
  const auto game_bytes = static_cast<std::int64_t>(folder.game().size());
  fs::create_directories(folder.versions());
  TmpfsMount tmpfs(folder.versions(), 2 * game_bytes + 2 * 1024 * 1024);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.error();
  const fs::path build = folder.AddBuild("1.2.0", 7, old_pck);
  if (GetParam().installed_chunks) {
    testing::WriteBytes(
        build / "manifest.json",
        testing::SignedManifest(testing::ReleaseOf("1.2.0", 7, folder.game(), old_pck, 64 * 1024)));
  }
  const std::int64_t free_before = tmpfs.Free();
  ASSERT_GT(free_before, game_bytes);
  ASSERT_LT(free_before, static_cast<std::int64_t>(new_pck.size()));

  // The smoke runs' check directories go to a folder of the test's own.
  testing::TempDir temporary("qvn-launcher-tmp");
  const std::string tmpdir = "TMPDIR=" + PathToUtf8(temporary.path());
  for (int launch = 1; launch <= 2; ++launch) {
    const std::string when = std::string(GetParam().name) + ", launch " + std::to_string(launch);
    fs::remove(folder.record());
    auto result = folder.Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=60", tmpdir});
    EXPECT_EQ(result.message, "") << when;
    EXPECT_EQ(PathFromUtf8(folder.Record().cwd), build) << when << ": the installed build plays";
    EXPECT_EQ(ReadBytes(folder.status_file()), kFailure) << when;
    EXPECT_EQ(Entries(folder.versions()), std::vector<std::string>{"v1.2.0"})
        << when << ": the staging directory is gone";
    EXPECT_EQ(testing::ExpectEveryVersionDirectoryVerifies(folder.versions(), when),
              std::vector<std::string>{"v1.2.0"});
    EXPECT_EQ(tmpfs.Free(), free_before) << when << ": every staged byte was given back";
  }
}

// Room for the new release beside the installed build, but not for the download cache too: the
// cache gives way and the release is installed as it would be without one.
TEST(FullDiskCacheTest, TheCacheGivesWayToAnUpdateThatFitsWithoutIt) {
  testing::LauncherUpdateServer server;
  LauncherFolder folder;
  const std::string old_pck = Pattern(200 * 1024, 5);
  const std::string new_pck = Pattern(16 * 1024 * 1024, 9);
  testing::PublishRelease(
      server.root(), "1.3.0", folder.game(), new_pck,
      testing::SignedManifest(testing::ReleaseOf("1.3.0", 8, folder.game(), new_pck)));

  const auto game_bytes = static_cast<std::int64_t>(folder.game().size());
  const auto pck_bytes = static_cast<std::int64_t>(new_pck.size());
  fs::create_directories(folder.versions());
  // Two builds and 4 MiB to spare, where the cache would take 16 MiB more.
  TmpfsMount tmpfs(folder.versions(), 2 * game_bytes + pck_bytes + 4 * 1024 * 1024);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.error();
  folder.AddBuild("1.2.0", 7, old_pck);
  ASSERT_LT(tmpfs.Free(), game_bytes + 2 * pck_bytes);

  testing::TempDir temporary("qvn-launcher-tmp");
  auto result = folder.Launch(
      {}, {"QVN_FAKE_GAME_FOLLOW_STATUS=60", "TMPDIR=" + PathToUtf8(temporary.path())});
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(ReadBytes(folder.status_file()), "v1.3.0 is ready. Reopen Quorvane to apply it.");
  EXPECT_EQ(Entries(folder.versions()), (std::vector<std::string>{"v1.2.0", "v1.3.0"}))
      << "no cache left on the full disk";
  EXPECT_EQ(testing::ExpectEveryVersionDirectoryVerifies(folder.versions(), "after the update"),
            (std::vector<std::string>{"v1.2.0", "v1.3.0"}));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FullDiskTest,
                         ::testing::Values(Case{"rebuild", true}, Case{"whole", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvn
