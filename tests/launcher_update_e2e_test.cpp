// The whole update through the built launcher: nginx serves signed releases over HTTPS on the
// loopback port compiled into the tests' launcher, the stand-in game plays the installed build
// and follows the status file, and the next launch plays what the update installed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/background_priority.h"
#include "platform/path_text.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "tests/support/thread_priority.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::LauncherFolder;
using testing::PatternPack;
using testing::ReadBytes;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kReady[] = "v1.3.0 is ready. Reopen Quorvane to apply it.";
constexpr char kPreparing[] = "Preparing v1.3.0 in the background";
constexpr char kFailure[] = "The update could not be staged. The installed build is ready to play.";

class LauncherUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_pck_ = PatternPack(600000, 31);
    new_pck_ = old_pck_.substr(0, 400000) + PatternPack(250000, 17);
    folder_.AddBuild("1.2.0", 7, old_pck_);
  }

  // Publishes 1.3.0 with serial 8: the same game.exe, a pack changed at its end.
  std::string Publish() {
    auto release = testing::ReleaseOf("1.3.0", 8, folder_.game(), new_pck_, 65536);
    std::string manifest = testing::SignedManifest(release);
    testing::PublishRelease(server_->root(), "1.3.0", folder_.game(), new_pck_, manifest);
    return manifest;
  }

  std::vector<std::string> VersionEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.versions())) {
      names.push_back(testing::PathName(entry.path()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<testing::LauncherUpdateServer> server_ =
      std::make_unique<testing::LauncherUpdateServer>();
  LauncherFolder folder_;
  std::string old_pck_, new_pck_;
};

TEST_F(LauncherUpdateTest, NewerReleaseIsInstalledWhileThePlayerPlaysAndPlayedNextTime) {
  const std::string manifest = Publish();
  // The smoke run, and so the ready text, waits until the player's game has seen the first
  // text: the game sees both, whatever the speed of the pass.
  TempDir marks("qvn-status-marks");
  const std::string mark = PathToUtf8(marks / "first-status-seen");
  auto first =
      folder_.Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120", "QVN_FAKE_GAME_STATUS_MARK=" + mark,
                          "QVN_FAKE_GAME_SMOKE_WAIT_FOR=" + mark});
  EXPECT_EQ(first.message, "");

  // The game saw the status go from empty to preparing, then to ready, in that order, and
  // nothing else.
  auto seen = folder_.Record().status_seen;
  std::erase(seen, std::string());
  EXPECT_EQ(seen, (std::vector<std::string>{kPreparing, kReady}));
  EXPECT_EQ(ReadBytes(folder_.status_file()), kReady);
  EXPECT_EQ(VersionEntries(), (std::vector<std::string>{"v1.2.0", "v1.3.0"}));
  const fs::path installed = folder_.versions() / "v1.3.0";
  EXPECT_EQ(ReadBytes(installed / "manifest.json"), manifest);
  EXPECT_EQ(ReadBytes(installed / "game.pck"), new_pck_);

  // The next launch plays the new build, finds nothing newer and leaves the status empty.
  fs::remove(folder_.record());
  auto second = folder_.Launch();
  EXPECT_EQ(second.message, "");
  EXPECT_EQ(PathFromUtf8(folder_.Record().cwd), installed);
  EXPECT_EQ(ReadBytes(folder_.status_file()), "");
}

// The pass and its smoke run yield to the player's game, which keeps the priority of the
// launcher that started it: the launcher starts it from its own thread, never the pass's.
TEST_F(LauncherUpdateTest, ThePassAndTheSmokeRunYieldAndTheGameDoesNot) {
  Publish();
  TempDir records("qvn-priority-records");
  auto result =
      folder_.Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120",
                          "QVN_FAKE_GAME_SMOKE_RECORD=" + PathToUtf8(records / "smoke.json"),
                          "QVN_TEST_PASS_PRIORITY=" + PathToUtf8(records / "pass.json")});
  EXPECT_EQ(result.message, "");
  ASSERT_EQ(ReadBytes(folder_.status_file()), kReady);

  const testing::ThreadPriority own = testing::CallingThreadPriority();
  const testing::ThreadPriority game = folder_.Record().priority;
  const testing::ThreadPriority smoke = testing::ReadGameRecord(records / "smoke.json").priority;
  const testing::ThreadPriority pass =
      testing::ThreadPriorityFromJson(nlohmann::json::parse(ReadBytes(records / "pass.json")));
  EXPECT_EQ(game, own);
#ifdef _WIN32
  EXPECT_EQ(smoke.priority_class, static_cast<unsigned long>(BELOW_NORMAL_PRIORITY_CLASS));
  EXPECT_LT(pass.thread_priority, own.thread_priority) << pass;
#else
  EXPECT_EQ(smoke, (testing::ThreadPriority{kBackgroundNice, SCHED_OTHER, IOPRIO_CLASS_NONE, 0}));
  EXPECT_EQ(pass, (testing::ThreadPriority{kBackgroundNice, SCHED_OTHER, IOPRIO_CLASS_IDLE, 0}));
#endif
}

TEST_F(LauncherUpdateTest, QuittingTheGameDuringADownloadStopsItAndCleansUp) {
  // A server that sends 64 KiB a second: the pack's changed part takes seconds to arrive.
  server_.reset();
  server_ =
      std::make_unique<testing::LauncherUpdateServer>(testing::LauncherUpdateServer::kSlowRate);
  Publish();
  auto started = std::chrono::steady_clock::now();
  auto result = folder_.Launch(
      {}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120", "QVN_FAKE_GAME_QUIT_ON_STATUS=Preparing"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the download was stopped";
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(folder_.Record().status_seen.back(), kPreparing);
  EXPECT_EQ(ReadBytes(folder_.status_file()), kFailure) << "written before the launcher ended";
  // The partial build is only set aside on the way out (its removal would hold the exit up);
  // what arrived is kept for the next launch.
  auto entries = VersionEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].starts_with(".discarded-")) << entries[0];
  EXPECT_EQ(entries[1], ".download-cache");
  EXPECT_EQ(entries[2], "v1.2.0");

  // The next launch, on a quick line, finishes the update and leaves no cache behind.
  server_.reset();
  server_ = std::make_unique<testing::LauncherUpdateServer>();
  Publish();
  fs::remove(folder_.record());
  auto next = folder_.Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120"});
  EXPECT_EQ(next.message, "");
  EXPECT_EQ(ReadBytes(folder_.status_file()), kReady);
  EXPECT_EQ(VersionEntries(), (std::vector<std::string>{"v1.2.0", "v1.3.0"}))
      << "the folder set aside is removed by the next pass";
}

TEST_F(LauncherUpdateTest, GameExitCodeIsShownAfterTheUpdatePassHasEnded) {
  Publish();
  auto result = folder_.Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120", "QVN_FAKE_GAME_EXIT=3"});
  if (!testing::kWindows) {
    EXPECT_EQ(result.message, "exit status 3");
  }
  EXPECT_EQ(ReadBytes(folder_.status_file()), kReady);
}

}  // namespace
}  // namespace qvn
