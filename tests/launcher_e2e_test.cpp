// The built launcher, copied into a temporary launcher folder beside signed builds of the
// stand-in game, started as a real process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/launcher/update_pass.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "platform/signal.h"
#include "tests/support/blocking_read.h"
#include "tests/support/fake_game.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::kWindows;
using testing::LauncherFolder;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

TEST(LauncherTest, StartsTheBuildWithThePlayersArgumentsAndTheStatusVariable) {
  LauncherFolder folder;
  auto build = folder.AddBuild("1.2.0", 7);
  WriteBytes(folder.status_file(), "v1.1.0 is ready. Reopen Quorvane to apply it.");

  auto result = folder.Launch({"--map", "two words"}, {"qvn_update_status=/elsewhere"});
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.message, "");

  auto record = folder.Record();
  EXPECT_EQ(record.args,
            (std::vector<std::string>{PathToUtf8(build / "game.exe"), "--map", "two words"}));
  EXPECT_EQ(PathFromUtf8(record.cwd), build);
  EXPECT_EQ(record.Values("QVN_UPDATE_STATUS"),
            std::vector<std::string>{PathToUtf8(folder.status_file())});
  // Windows takes another spelling of the name for the same variable; POSIX keeps it apart.
  EXPECT_EQ(record.Values("qvn_update_status"), kPlatformNameCase == NameCase::kSensitive
                                                    ? std::vector<std::string>{"/elsewhere"}
                                                    : std::vector<std::string>{});
  EXPECT_EQ(record.Values("QVN_FAKE_GAME_RECORD").size(), 1u) << "inherited variables pass";
  EXPECT_EQ(ReadBytes(folder.status_file()), "");
}

TEST(LauncherTest, WithoutArgumentsTheGameGetsOnlyItsPath) {
  LauncherFolder folder;
  auto build = folder.AddBuild("1.2.0", 7);
  EXPECT_EQ(folder.Launch().exit_code, 0u);
  EXPECT_EQ(folder.Record().args, std::vector<std::string>{PathToUtf8(build / "game.exe")});
}

TEST(LauncherTest, PlaysTheHighestSerialThatVerifies) {
  LauncherFolder folder;
  auto older = folder.AddBuild("1.2.0", 7);
  auto newer = folder.AddBuild("1.3.0", 8);
  folder.Launch();
  EXPECT_EQ(PathFromUtf8(folder.Record().cwd), newer);

  WriteBytes(newer / "game.pck", "damaged");
  std::filesystem::remove(folder.record());
  folder.Launch();
  EXPECT_EQ(PathFromUtf8(folder.Record().cwd), older);
}

TEST(LauncherTest, GameExitCodeBecomesTheMessage) {
  LauncherFolder folder;
  folder.AddBuild("1.2.0", 7);
  auto result = folder.Launch({}, {"QVN_FAKE_GAME_EXIT=1"});
  EXPECT_EQ(result.exit_code, 0u) << "the launcher always exits with 0";
  if (!kWindows) {
    EXPECT_EQ(result.message, "exit status 1");
  }
}

TEST(LauncherTest, MissingKeyRefusesBeforeTouchingAnything) {
  LauncherFolder folder("launcher-no-key" QVN_EXE_SUFFIX);
  folder.AddBuild("1.2.0", 7);
  WriteBytes(folder.status_file(), "kept");
  auto result = folder.Launch();
  EXPECT_EQ(result.exit_code, 0u);
  if (!kWindows) {
    EXPECT_EQ(result.message,
              "This launcher has no release verification key. Please download a fresh ZIP.");
    EXPECT_FALSE(std::filesystem::exists(folder.lock_file())) << "no lock may be taken";
  }
  EXPECT_FALSE(folder.GameRan());
  EXPECT_EQ(ReadBytes(folder.status_file()), "kept");
}

TEST(LauncherTest, BuildChoiceFailuresLeaveTheStatusFileAlone) {
  struct Case {
    const char* name;
    bool make_versions;
    const char* message;
  };
  const Case cases[] = {
      {"no versions directory", false, "Extract the entire ZIP before opening Quorvane."},
      {"no build that verifies", true,
       "No complete verified build was found. Extract a fresh ZIP from the download page."},
  };
  for (const Case& c : cases) {
    LauncherFolder folder;
    if (c.make_versions) std::filesystem::create_directories(folder.versions() / "v1.0.0");
    WriteBytes(folder.status_file(), "kept");
    auto result = folder.Launch();
    EXPECT_EQ(result.exit_code, 0u) << c.name;
    if (!kWindows) {
      EXPECT_EQ(result.message, c.message) << c.name;
    }
    EXPECT_FALSE(folder.GameRan()) << c.name;
    EXPECT_EQ(ReadBytes(folder.status_file()), "kept") << c.name;
  }
}

TEST(LauncherTest, UnwritableStatusFileDoesNotStopTheGame) {
  LauncherFolder folder;
  folder.AddBuild("1.2.0", 7);
  // A directory in its place fails the write even for root.
  std::filesystem::create_directory(folder.status_file());
  auto result = folder.Launch();
  EXPECT_EQ(result.message, "");
  EXPECT_TRUE(folder.GameRan());
}

TEST(LauncherTest, GameThatCannotStartShowsTheStartError) {
  if (kWindows) GTEST_SKIP() << "execute permission is a POSIX notion";
  LauncherFolder folder;
  auto build = folder.AddBuild("1.2.0", 7);
  std::filesystem::permissions(
      build / "game.exe", std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  auto result = folder.Launch();
  EXPECT_NE(result.message.find("game.exe"), std::string::npos) << result.message;
  EXPECT_EQ(ReadBytes(folder.status_file()), "");
}

TEST(LauncherTest, SecondLauncherIsRefusedWhileTheFirstGameRuns) {
  LauncherFolder folder;
  folder.AddBuild("1.2.0", 7);
  const auto release_game = folder.dir() / "quit-now";
  auto first_options = folder.Options({}, {"QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(release_game)});
  first_options.standard_error_file = folder.dir() / "first-stderr.txt";
  auto first = Process::Start(first_options, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  for (int i = 0; i < 500 && !folder.GameRan(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(folder.GameRan());
  std::filesystem::remove(folder.record());

  auto second = folder.Launch();
  EXPECT_EQ(second.exit_code, 0u);
  if (!kWindows) {
    EXPECT_EQ(second.message, "The Quorvane playtest is already open.");
  }
  EXPECT_FALSE(folder.GameRan()) << "the second launcher must not start a game";

  WriteBytes(release_game, "");
  EXPECT_EQ(first->Wait(nullptr).value(), 0u);
  EXPECT_EQ(ReadBytes(first_options.standard_error_file), "");

  // Once the first launcher has ended, the lock is free again.
  EXPECT_EQ(folder.Launch().message, "");
  EXPECT_TRUE(folder.GameRan());
}

TEST(LauncherTest, EndsWithoutAnUpdatePassThatDoesNotEnd) {
  struct Case {
    const char* game_exit;
    const char* message;
  };
  for (const Case& c : {Case{"0", ""}, Case{"1", "exit status 1"}}) {
    LauncherFolder folder;
    folder.AddBuild("1.2.0", 7);
    // The test launcher's pass task reads from it after the pass and stays there, in a system
    // call that the launcher's signal cannot end; the game ends once the task is held.
    testing::BlockingRead hold(folder.dir().path(), "hold");
    const auto held = folder.dir() / "held";
    // Far beyond the exit deadline: only a launcher that waits for its pass gets here.
    Signal give_up(60s);
    auto result = folder.Launch(
        {},
        {"QVN_TEST_PASS_HOLD=" + PathToUtf8(hold.path()), "QVN_TEST_PASS_HELD=" + PathToUtf8(held),
         "QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(held),
         std::string("QVN_FAKE_GAME_EXIT=") + c.game_exit},
        &give_up);
    EXPECT_EQ(result.exit_code, 0u) << c.game_exit;
    if (!kWindows) {
      EXPECT_EQ(result.message, c.message) << "the box is shown all the same";
    }
    EXPECT_TRUE(folder.GameRan());
    EXPECT_TRUE(std::filesystem::exists(held)) << "the launcher ended before its pass";

    // The lock went with the launcher: the next one plays.
    std::filesystem::remove(folder.record());
    EXPECT_EQ(folder.Launch().message, "") << c.game_exit;
    EXPECT_TRUE(folder.GameRan()) << c.game_exit;
  }
}

TEST(LauncherTest, EndsWithoutAnUpdatePassBlockedOnAFifoInItsDownloadCache) {
  if (kWindows) GTEST_SKIP() << "FIFOs are POSIX";
  testing::LauncherUpdateServer server;
  LauncherFolder folder;
  const std::string pack = testing::PatternPack(600000, 31);
  folder.AddBuild("1.2.0", 7, pack);
  const std::string next_pack = pack.substr(0, 400000) + testing::PatternPack(250000, 17);
  testing::PublishRelease(
      server.root(), "1.3.0", folder.game(), next_pack,
      testing::SignedManifest(testing::ReleaseOf("1.3.0", 8, folder.game(), next_pack, 65536)));
  // Files the pass reads from the cache as it starts the staging: whoever may write versions/
  // can put FIFOs there, whose open would wait for a writer that never comes. The pass opens
  // them without waiting and refuses them; either way the launcher ends with the game.
  const auto cache = folder.versions() / launcher::kDownloadCacheName;
  std::filesystem::create_directory(cache);
  for (const char* name : {"release", "index"}) {
    ASSERT_TRUE(testing::MakeSpecialFile(cache / name, testing::SpecialFile::kFifo)) << name;
  }

  Signal give_up(60s);
  auto result = folder.Launch(
      {}, {"QVN_FAKE_GAME_FOLLOW_STATUS=60", "QVN_FAKE_GAME_QUIT_ON_STATUS=Preparing"}, &give_up);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.message, "");
  const auto seen = folder.Record().status_seen;
  ASSERT_FALSE(seen.empty()) << "the game saw no status";
  EXPECT_EQ(seen.back(), "Preparing v1.3.0 in the background");

  // The lock went with the launcher: the next one plays, and its pass meets the FIFOs again.
  std::filesystem::remove(folder.record());
  EXPECT_EQ(folder.Launch({}, {}, &give_up).message, "");
  EXPECT_TRUE(folder.GameRan());
}

}  // namespace
}  // namespace qvn
