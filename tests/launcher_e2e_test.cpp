// The built launcher, copied into a temporary launcher folder beside signed builds of the
// stand-in game, started as a real process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::filesystem::path BinaryBesideTests(const std::string& name) {
  return ExecutablePath().value().parent_path() / PathFromUtf8(name);
}

struct LaunchResult {
  std::uint32_t exit_code = 0;
  std::string message;  // what the launcher put in its error box (POSIX: its standard error)
};

// A launcher folder: the launcher, its versions directory, and the stand-in game's files.
class LauncherFolder {
 public:
  explicit LauncherFolder(const std::string& launcher_binary = "launcher-test-key" QVN_EXE_SUFFIX)
      : dir_("qvn launcher J\xC3\xB6rg \xE2\x82\xAC"), runtime_("qvn-runtime") {
    launcher_ = dir_ / ("launcher" QVN_EXE_SUFFIX);
    std::filesystem::copy_file(BinaryBesideTests(launcher_binary), launcher_);
    game_ = ReadBytes(testing::FakeGamePath());
  }

  std::filesystem::path versions() const { return dir_ / "versions"; }
  std::filesystem::path status_file() const { return dir_ / "update-status.txt"; }
  std::filesystem::path record() const { return dir_ / "record.json"; }
  std::filesystem::path lock_file() const {
    return runtime_ / "Quorvane-public-playtest.lock";
  }

  std::filesystem::path AddBuild(const std::string& version, std::int64_t serial,
                                 const std::string& pck = "pack bytes") {
    return testing::WriteBuild(versions(), version, serial, game_, pck);
  }

  ProcessOptions Options(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& extra_env) const {
    ProcessOptions options;
    options.executable = launcher_;
    options.arguments = {PathToUtf8(launcher_)};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.working_directory = runtime_.path();  // never the launcher folder
    options.environment = Environment();
    options.environment.push_back("XDG_RUNTIME_DIR=" + PathToUtf8(runtime_.path()));
    options.environment.push_back("QVN_FAKE_GAME_RECORD=" + PathToUtf8(record()));
    options.environment.insert(options.environment.end(), extra_env.begin(), extra_env.end());
    options.standard_error_file = runtime_ / "stderr.txt";
    return options;
  }

  LaunchResult Launch(const std::vector<std::string>& arguments = {},
                      const std::vector<std::string>& extra_env = {}) const {
    auto options = Options(arguments, extra_env);
    auto process = Process::Start(options, nullptr);
    EXPECT_TRUE(process.has_value()) << process.error().message();
    if (!process) return {};
    auto code = process->Wait(nullptr);
    EXPECT_TRUE(code.has_value());
    std::string message = ReadBytes(options.standard_error_file);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return {code.value_or(255), message};
  }

  testing::GameRecord Record() const { return testing::ReadGameRecord(record()); }
  bool GameRan() const { return std::filesystem::exists(record()); }

  const TempDir& dir() const { return dir_; }
  const std::string& game() const { return game_; }

 private:
  TempDir dir_;
  TempDir runtime_;
  std::filesystem::path launcher_;
  std::string game_;
};

TEST(LauncherTest, StartsTheBuildWithThePlayersArgumentsAndTheStatusVariable) {
  LauncherFolder folder;
  auto build = folder.AddBuild("1.2.0", 7);
  WriteBytes(folder.status_file(), "v1.1.0 is ready. Reopen Quorvane to apply it.");

  auto result = folder.Launch({"--map", "two words"}, {"qvn_update_status=/elsewhere"});
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.message, "");

  auto record = folder.Record();
  EXPECT_EQ(record.args, (std::vector<std::string>{PathToUtf8(build / "game.exe"), "--map",
                                                    "two words"}));
  EXPECT_EQ(PathFromUtf8(record.cwd), build);
  EXPECT_EQ(record.Values("QVN_UPDATE_STATUS"),
            std::vector<std::string>{PathToUtf8(folder.status_file())});
  EXPECT_TRUE(record.Values("qvn_update_status").empty());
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
  std::filesystem::permissions(build / "game.exe", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::group_read);
  auto result = folder.Launch();
  EXPECT_NE(result.message.find("game.exe"), std::string::npos) << result.message;
  EXPECT_EQ(ReadBytes(folder.status_file()), "");
}

TEST(LauncherTest, SecondLauncherIsRefusedWhileTheFirstGameRuns) {
  LauncherFolder folder;
  folder.AddBuild("1.2.0", 7);
  const auto release_game = folder.dir() / "quit-now";
  auto first_options =
      folder.Options({}, {"QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(release_game)});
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

}  // namespace
}  // namespace qvn
