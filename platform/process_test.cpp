#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/path_text.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::FakeGamePath;
using testing::TempDir;

ProcessOptions GameOptions(const TempDir& dir, std::vector<std::string> extra_env) {
  ProcessOptions options;
  options.executable = FakeGamePath();
  options.arguments = {PathToUtf8(options.executable)};
  options.working_directory = dir.path();
  options.environment = Environment();
  options.environment.push_back("QVN_FAKE_GAME_RECORD=" + PathToUtf8(dir / "record.json"));
  for (auto& entry : extra_env) options.environment.push_back(std::move(entry));
  return options;
}

TEST(ProcessTest, ChildGetsArgumentsWorkingDirectoryAndMergedEnvironment) {
  TempDir dir("qvn proc J\xC3\xB6rg \xE2\x82\xAC");
  ProcessOptions options = GameOptions(dir, {"qvn_test_var=old", "QVN_TEST_VAR=new"});
  options.arguments.insert(options.arguments.end(),
                           {"--name", "Player One", "", "quote\"d", "back\\slash\\", "\xC3\xA4"});
  auto process = Process::Start(options, nullptr);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  auto code = process->Wait(nullptr);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0u);

  auto record = testing::ReadGameRecord(dir / "record.json");
  EXPECT_EQ(record.args, options.arguments);
  EXPECT_EQ(std::filesystem::path(PathFromUtf8(record.cwd)), dir.path());
  EXPECT_EQ(record.Values("QVN_TEST_VAR"), std::vector<std::string>{"new"});
  EXPECT_TRUE(record.Values("qvn_test_var").empty());
}

TEST(ProcessTest, WaitReportsTheExitCode) {
  TempDir dir;
  auto process = Process::Start(GameOptions(dir, {"QVN_FAKE_GAME_EXIT=7"}), nullptr);
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(process->Wait(nullptr).value(), 7u);
}

TEST(ProcessTest, MissingExecutableFailsToStartNamingIt) {
  TempDir dir;
  ProcessOptions options = GameOptions(dir, {});
  options.executable = dir / "game.exe";
  auto process = Process::Start(options, nullptr);
  ASSERT_FALSE(process.has_value());
  EXPECT_NE(process.error().message().find("game.exe"), std::string::npos);
}

TEST(ProcessTest, FiredSignalRefusesTheStart) {
  TempDir dir;
  Signal signal(1h);
  signal.Cancel();
  auto process = Process::Start(GameOptions(dir, {}), &signal);
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error().kind(), ErrorKind::kCancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "record.json")) << "the game must not have run";
}

TEST(ProcessTest, CancelKillsARunningChildAtOnce) {
  TempDir dir;
  Signal root(1h);
  Signal child(root, 1h);
  auto process =
      Process::Start(GameOptions(dir, {"QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(dir / "never")}),
                     &child);
  ASSERT_TRUE(process.has_value());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    root.Cancel();
  });
  auto code = process->Wait(&child);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().kind(), ErrorKind::kCancelled);
}

TEST(ProcessTest, DeadlineKillsARunningChild) {
  TempDir dir;
  Signal signal(300ms);
  auto process =
      Process::Start(GameOptions(dir, {"QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(dir / "never")}),
                     &signal);
  ASSERT_TRUE(process.has_value());
  auto code = process->Wait(&signal);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().kind(), ErrorKind::kDeadlineExceeded);
}

}  // namespace
}  // namespace qvn
