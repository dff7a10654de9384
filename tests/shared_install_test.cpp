// A shared install on Linux: another account that may write in versions/ (as every account of
// an install shared by a group must) attacks the player's update pass as it runs, as a real
// process of its own. It may rename and plant entries in versions/, but nothing it does may
// make the pass write anywhere but in the player's own new folders, or install bytes it put
// there. Runs as root (as CI does), to act as the other account.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "cmd/launcher/update_pass.h"
#include "platform/path_text.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/file_tree.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "tests/support/update_servers.h"

namespace qvn::launcher {
namespace {

using namespace std::chrono_literals;
using testing::ReadBytes;
using testing::TempDir;
using testing::UpdateServers;
using testing::WriteBytes;
namespace fs = std::filesystem;

constexpr uid_t kOtherAccount = 65534;  // nobody

// What the other account does to the staging folder once it sees it: returns how many of its
// changes the system allowed. Runs in the child, as the other account: system calls only.
using Attack = int (*)(int versions, const char* staging, const char* victim);

// Plants, where the pass will write its files, links to the player's file and a FIFO.
int PlantInside(int versions, const char* staging, const char* victim) {
  const int folder = ::openat(versions, staging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (folder < 0) return 0;
  int allowed = 0;
  allowed += ::symlinkat(victim, folder, "game.pck") == 0;
  allowed += ::symlinkat(victim, folder, "manifest.json") == 0;
  allowed += ::mkfifoat(folder, "game.exe", 0666) == 0;
  ::close(folder);
  return allowed;
}

// Renames the player's staging folder away and puts a folder of its own in its place, with a
// link to the player's file where the pass would write its pack.
int SwapFolder(int versions, const char* staging, const char* victim) {
  int allowed = ::renameat(versions, staging, versions, ".taken") == 0;
  allowed += ::mkdirat(versions, staging, 0777) == 0;
  const int folder = ::openat(versions, staging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (folder >= 0) {
    allowed += ::symlinkat(victim, folder, "game.pck") == 0;
    ::close(folder);
  }
  return allowed;
}

// Starts the other account: it watches versions/ and attacks the first staging folder made
// there. Returns its pid; `report` receives a byte when it watches, then the attack's count.
pid_t StartOtherAccount(const fs::path& versions, const fs::path& victim, Attack attack,
                        int report) {
  const std::string versions_text = PathToUtf8(versions);
  const std::string victim_text = PathToUtf8(victim);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherAccount, kOtherAccount, kOtherAccount) ||
      ::setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0) {
    ::_exit(2);
  }
  const int watch = ::inotify_init1(IN_CLOEXEC);
  const int folder = ::open(versions_text.c_str(), O_RDONLY | O_DIRECTORY);
  if (watch < 0 || folder < 0 ||
      ::inotify_add_watch(watch, versions_text.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
    ::_exit(3);
  }
  [[maybe_unused]] auto ready = ::write(report, "r", 1);
  alignas(inotify_event) char events[4096];
  while (true) {
    const ssize_t got = ::read(watch, events, sizeof events);
    if (got <= 0) ::_exit(4);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0 || std::strncmp(event->name, kStagingPrefix, 9) != 0) continue;
      const char count = static_cast<char>(attack(folder, event->name, victim_text.c_str()));
      [[maybe_unused]] auto reported = ::write(report, &count, 1);
      ::_exit(0);
    }
  }
}

class SharedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    game_ = ReadBytes(testing::FakeGamePath());
    old_pck_ = testing::PatternPack(300000, 3);
    new_pck_ = old_pck_.substr(0, 200000) + testing::PatternPack(120000, 5);
    build_ = {testing::WriteBuild(versions(), "1.2.0", 7, game_, old_pck_, 50000), {}};
    build_.release = testing::ReleaseOf("1.2.0", 7, game_, old_pck_, 50000);
    auto release = testing::ReleaseOf("1.3.0", 8, game_, new_pck_, 50000);
    testing::PublishRelease(UpdateServers::Get().root(), "1.3.0", game_, new_pck_,
                            testing::SignedManifest(release));
    // A folder every account may write in, as a shared install's versions/ is; the other
    // account can reach it.
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(versions(), fs::perms(0777));
    fs::create_directories(dir_ / "tmp");
    WriteBytes(victim(), "the player's own file");
    fs::permissions(victim(), fs::perms(0600));
  }

  fs::path versions() const { return dir_ / "versions"; }
  fs::path victim() const { return dir_ / "private"; }

  // One pass with the other account attacking it; returns how many of its changes the system
  // allowed.
  int PassUnderAttack(Attack attack) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t other = StartOtherAccount(versions(), victim(), attack, report[1]);
    ::close(report[1]);
    char ready = 0;
    EXPECT_EQ(::read(report[0], &ready, 1), 1) << "the other account watches";

    UpdateSettings settings;
    settings.base_url = UpdateServers::Get().nginx().base_url();
    settings.http.ca_file = PathToUtf8(UpdateServers::Get().pki().ca_file());
    settings.world.environment = Environment();
    settings.world.temporary_directory = dir_ / "tmp";
    Signal signal(120s);
    // The loosest umask: what the pass makes must still be the player's alone to change.
    const mode_t umask_before = ::umask(0);
    stageUpdate(signal, versions(), dir_ / "update-status.txt", testing::TestPublicKey(), build_,
                settings);
    ::umask(umask_before);

    char allowed = -1;
    EXPECT_EQ(::read(report[0], &allowed, 1), 1) << "the other account saw the staging folder";
    ::close(report[0]);
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return allowed;
  }

  TempDir dir_;
  std::string game_, old_pck_, new_pck_;
  installed build_;
};

TEST_F(SharedInstallTest, NothingCanBePlantedInTheStagingFolder) {
  EXPECT_EQ(PassUnderAttack(&PlantInside), 0);
  EXPECT_EQ(ReadBytes(victim()), "the player's own file");
  EXPECT_EQ(ReadBytes(dir_ / "update-status.txt"), ReadyMessage("1.3.0"));
  const fs::path installed = versions() / "v1.3.0";
  EXPECT_EQ(ReadBytes(installed / "game.pck"), new_pck_);
  EXPECT_EQ(ReadBytes(installed / "game.exe"), game_);
  // Under umask 000 too, nobody but the player may change the new build.
  for (const fs::path& path :
       {installed, installed / "game.exe", installed / "game.pck", installed / "manifest.json"}) {
    const auto perms = fs::symlink_status(path).permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << path;
  }
}

TEST_F(SharedInstallTest, AStagingFolderSwappedForAnothersIsNeitherWrittenNorInstalled) {
  EXPECT_EQ(PassUnderAttack(&SwapFolder), 3) << "the other account may rename in versions/";
  EXPECT_EQ(ReadBytes(victim()), "the player's own file");
  // The pass wrote only into its own folder (now under the other account's name for it); the
  // folder put in its place was not filled, and the pass does not report it as ready.
  EXPECT_NE(ReadBytes(dir_ / "update-status.txt"), ReadyMessage("1.3.0"));
  for (const fs::path& folder : {versions() / "v1.3.0", versions() / ".taken"}) {
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (fs::symlink_status(entry.path()).type() == fs::file_type::symlink) {
        EXPECT_EQ(fs::read_symlink(entry.path()), victim()) << "only the other account's link";
      }
    }
  }
}

}  // namespace
}  // namespace qvn::launcher
