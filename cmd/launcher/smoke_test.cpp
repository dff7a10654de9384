#include "cmd/launcher/smoke.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace qvn::launcher {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

// Check directories that smoke runs left in `temporary_directory`.
std::vector<fs::path> CheckDirectories(const fs::path& temporary_directory) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(temporary_directory)) {
    if (testing::PathName(entry.path()).starts_with("qvn-update-check-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// A staged build holding the stand-in game; the stand-in's behaviour comes from variables of
// the environment the test hands the smoke run, this process's own plus the case's.
class SmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A temporary directory of this test's own, so that other programs' smoke runs (tests run
    // side by side) cannot be mistaken for a check directory left behind here.
    world_.environment = Environment();
    world_.temporary_directory = private_tmp_.path();
    fs::copy_file(testing::FakeGamePath(), staged_ / "game.exe");
    WriteBytes(staged_ / "game.pck", "pack bytes");
    release_ = testing::ReleaseOf("1.3.0", 8, ReadWholeFile(staged_ / "game.exe", 1 << 30).value(),
                                  "pack bytes");
    Set("QVN_FAKE_GAME_SMOKE_RECORD", PathToUtf8(staged_ / "smoke-record.json"));
    for (const char* name :
         {"QVN_FAKE_GAME_SMOKE_LOG", "QVN_FAKE_GAME_SMOKE_EXIT", "QVN_FAKE_GAME_SMOKE_SLEEP_MS",
          "QVN_FAKE_GAME_START_HELPER", "QVN_FAKE_GAME_HELPER_REPORT", "QVN_FAKE_GAME_PID_DIR"}) {
      Set(name, "");
    }
  }
  void TearDown() override {
    EXPECT_EQ(CheckDirectories(private_tmp_.path()), std::vector<fs::path>{})
        << "the check directory must be gone";
  }
  // Gives the smoke run's environment `name`=`value` in place of any entry of that name (as
  // the platform compares names); an empty value leaves the variable out.
  void Set(const char* name, const std::string& value) {
    std::erase_if(world_.environment, [&](const std::string& entry) {
      return SameEnvironmentName(EnvironmentName(entry), name);
    });
    if (!value.empty()) world_.environment.push_back(std::string(name) + "=" + value);
  }
  // The staged build checked as staging leaves it, then smoke-tested from those handles.
  Status Smoke(Signal& signal) {
    auto build = OpenAndCheck(staged_.path(), release_);
    if (!build) return Fail(build.error());
    return smoke(signal, *build, world_);
  }
  testing::GameRecord Record() { return testing::ReadGameRecord(staged_ / "smoke-record.json"); }

  TempDir private_tmp_{"qvn-smoke-tmp"};
  PassWorld world_;
  TempDir staged_{"qvn-staged"};
  update::Release release_;  // what the staged files are checked against
};

TEST_F(SmokeTest, CleanRunPassesWithItsOwnDataFoldersAndTheFiveArguments) {
  Set("AppData", "/player/roaming");
  Set("qvn_telemetry_disabled", "0");
  // Open in this process and inheritable (fopen sets no close-on-exec flag), as a library's
  // socket may be: the smoke run must not get it.
  std::FILE* leaked = std::fopen(PathToUtf8(staged_ / "game.pck").c_str(), "rb");
  ASSERT_NE(leaked, nullptr);
  ASSERT_TRUE(Smoke(*std::make_unique<Signal>(60s)));
  std::fclose(leaked);

  auto record = Record();
  ASSERT_EQ(record.args.size(), 6u);
  EXPECT_EQ(record.args[1], "--headless");
  EXPECT_EQ(record.args[2], "--log-file");
  EXPECT_TRUE(testing::PathName(PathFromUtf8(record.args[3])) == "engine.log");
  const std::string check = PathToUtf8(PathFromUtf8(record.args[3]).parent_path());
  EXPECT_TRUE(testing::PathName(PathFromUtf8(check)).starts_with("qvn-update-check-"));
  EXPECT_EQ(record.args[4], "--quit-after");
  EXPECT_EQ(record.args[5], "10");
  EXPECT_EQ(PathFromUtf8(record.cwd), staged_.path());
  EXPECT_EQ(record.Values("APPDATA"), std::vector<std::string>{check});
  // Windows takes another spelling of the name for the same variable; POSIX keeps it apart.
  EXPECT_EQ(record.Values("AppData"), kPlatformNameCase == NameCase::kSensitive
                                          ? std::vector<std::string>{"/player/roaming"}
                                          : std::vector<std::string>{})
      << "one APPDATA only on Windows, whatever its case";
  EXPECT_EQ(record.Values("LOCALAPPDATA"), std::vector<std::string>{check});
  EXPECT_EQ(record.Values("QVN_TELEMETRY_DISABLED"), std::vector<std::string>{"1"});
  EXPECT_TRUE(record.Values("QVN_UPDATE_STATUS").empty());
  if (!record.fds.empty()) {  // Linux lists them
    EXPECT_EQ(record.DescriptorNumbers(), (std::vector<int>{0, 1, 2}))
        << ::testing::PrintToString(record.fds);
  }
}

TEST_F(SmokeTest, JudgesTheRunByItsExitStatusAndItsLog) {
  struct Case {
    const char* name;
    const char* log;
    const char* exit_code;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"marker mid-log", "starting\nERROR: no GPU found\nbye\n", "", kStartupErrorMessage},
      {"marker in the very last bytes", "all good until ERROR:", "", kStartupErrorMessage},
      {"other cases are not the marker", "error: x\nError: y\nERROR : z\n", "", nullptr},
      {"exit status 1, log not read", "clean", "1", "exit status 1"},
  };
  for (const Case& c : cases) {
    Set("QVN_FAKE_GAME_SMOKE_LOG", c.log);
    Set("QVN_FAKE_GAME_SMOKE_EXIT", c.exit_code);
    Signal signal(60s);
    Status result = Smoke(signal);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(SmokeTest, NoLogIsAnError) {
  Set("QVN_FAKE_GAME_SMOKE_LOG", "<none>");
  Signal signal(60s);
  EXPECT_FALSE(Smoke(signal));
}

TEST_F(SmokeTest, MissingGameFailsToStart) {
  fs::remove(staged_ / "game.exe");
  Signal signal(60s);
  Status result = Smoke(signal);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("game.exe"), std::string::npos);
}

TEST_F(SmokeTest, CancelledSignalRefusesTheStart) {
  Signal signal(60s);
  signal.Cancel();
  Status result = Smoke(signal);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(fs::exists(staged_ / "smoke-record.json")) << "the game must not have run";
}

TEST_F(SmokeTest, PlayerQuittingKillsTheSmokeRunAtOnce) {
  Set("QVN_FAKE_GAME_SMOKE_SLEEP_MS", "60000");
  Signal pass(1h);
  std::jthread player_quits([&] {
    std::this_thread::sleep_for(500ms);
    pass.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  Status result = Smoke(pass);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "killed, not waited for";
}

// A staged game that starts a helper, or that ignores the smoke arguments and runs on: when
// smoke returns, nothing of it runs, whether it ended cleanly or was killed. The game starts its
// helper as one that tries to get away (a session of its own on POSIX; out of the job on
// Windows) and reports both ids once the helper runs, before its own run goes on.
TEST_F(SmokeTest, NothingOfTheRunOutlivesIt) {
  struct Case {
    const char* name;
    const char* sleep_ms;
    bool player_quits;
  };
  const Case cases[] = {{"clean end, helper left behind", "300", false},
                        {"runs on until the player quits", "60000", true}};
  for (const Case& c : cases) {
    TempDir pids("qvn-smoke-pids");
    const fs::path report = staged_ / "helper-report";
    WriteBytes(report, "");
    Set("QVN_FAKE_GAME_PID_DIR", PathToUtf8(pids.path()));
    Set("QVN_FAKE_GAME_START_HELPER", testing::kWindows ? "breakaway" : "session");
    Set("QVN_FAKE_GAME_HELPER_REPORT", PathToUtf8(report));
    Set("QVN_FAKE_GAME_SMOKE_SLEEP_MS", c.sleep_ms);
    Signal pass(1h);
    // Made only when the player quits: a thread that has ended but is not joined when the smoke
    // run forks would be reported as leaked by the sanitizer in the child.
    std::jthread player_quits;
    if (c.player_quits) {
      player_quits = std::jthread([&] {
        // The player quits once the game and its helper are up.
        for (int i = 0; i < 3000 && testing::ReadBytes(report).empty(); ++i) {
          std::this_thread::sleep_for(10ms);
        }
        pass.Cancel();
      });
    }
    Status result = Smoke(pass);
    if (player_quits.joinable()) player_quits.join();
    EXPECT_EQ(result.has_value(), !c.player_quits)
        << c.name << (result ? std::string() : ": " + result.error().message());
    // The game's id, then its helper's.
    std::istringstream fields(testing::ReadBytes(report));
    long game = 0, helper = 0;
    ASSERT_TRUE(fields >> game >> helper) << c.name << ": the helper never started";
    EXPECT_EQ(testing::StillRunning(pids.path()), std::vector<long>{}) << c.name;
    EXPECT_FALSE(testing::ProcessRuns(game)) << c.name << ": the game";
    EXPECT_FALSE(testing::ProcessRuns(helper)) << c.name << ": the helper";
  }
}

TEST_F(SmokeTest, StagedFilesThatFailTheirCheckAreNotRun) {
  WriteBytes(staged_ / "game.pck", "pack bytes, changed");
  Signal signal(60s);
  Status result = Smoke(signal);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "game.pck failed its length or hash check");
  EXPECT_FALSE(fs::exists(staged_ / "smoke-record.json")) << "the game must not have run";
}

TEST(LogReportsErrorTest, FindsTheMarkerAnywhereInALargeLog) {
  TempDir dir;
  constexpr std::size_t kRead = 64 * 1024;  // the search's buffer size
  struct Case {
    const char* name;
    std::string log;
    bool reports;
  };
  const Case cases[] = {
      {"large clean log", std::string(5 * kRead + 3, 'x') + "ERROR", false},
      {"split after one byte", std::string(kRead - 1, 'x') + "ERROR: gpu", true},
      {"split before the colon", std::string(kRead - 5, 'x') + "ERROR:", true},
      {"at the start of a later read", std::string(3 * kRead, 'x') + "ERROR:", true},
      {"near-miss across the boundary", std::string(kRead - 3, 'x') + "ERR" + "OR-:", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    WriteBytes(dir / "engine.log", c.log);
    auto reports = LogReportsError(dir / "engine.log");
    ASSERT_TRUE(reports.has_value()) << c.name;
    EXPECT_EQ(*reports, c.reports) << c.name;
  }
  EXPECT_FALSE(LogReportsError(dir / "missing.log").has_value()) << "a missing log is an error";
}

}  // namespace
}  // namespace qvn::launcher
