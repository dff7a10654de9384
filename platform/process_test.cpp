#include "platform/process.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <thread>

#include "platform/directory_handle.h"
#include "platform/environment.h"
#include "platform/file.h"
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
  // Windows takes another spelling of the name for the same variable; POSIX keeps it apart.
  EXPECT_EQ(record.Values("qvn_test_var"), kPlatformNameCase == NameCase::kSensitive
                                               ? std::vector<std::string>{"old"}
                                               : std::vector<std::string>{});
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
  auto process = Process::Start(
      GameOptions(dir, {"QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(dir / "never")}), &child);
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
  auto process = Process::Start(
      GameOptions(dir, {"QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(dir / "never")}), &signal);
  ASSERT_TRUE(process.has_value());
  auto code = process->Wait(&signal);
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().kind(), ErrorKind::kDeadlineExceeded);
}

// Kill scopes: kGroup takes what the child left behind with it, on a clean end and on the
// signal alike; kNever is never killed, not even when its Process goes.
TEST(ProcessTest, GroupScopeLeavesNothingOfTheChildRunning) {
  struct Case {
    const char* name;
    const char* sleep_ms;  // the child's own run
    bool cancel;
  };
  const Case cases[] = {{"clean end", "300", false}, {"killed by the signal", "60000", true}};
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir / "pids");
    ProcessOptions options = GameOptions(
        dir, {"QVN_FAKE_GAME_PID_DIR=" + PathToUtf8(dir / "pids"), "QVN_FAKE_GAME_START_HELPER=1",
              std::string("QVN_FAKE_GAME_SLEEP_MS=") + c.sleep_ms});
    options.kill_scope = KillScope::kGroup;
    Signal signal(1h);
    auto process = Process::Start(options, &signal);
    ASSERT_TRUE(process.has_value()) << process.error().message();
    // The helper is up once both files are there.
    for (int i = 0; i < 500 && std::distance(std::filesystem::directory_iterator(dir / "pids"),
                                             std::filesystem::directory_iterator()) < 2;
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (c.cancel) signal.Cancel();
    auto code = process->Wait(&signal);
    EXPECT_EQ(code.has_value(), !c.cancel) << c.name;
    EXPECT_EQ(testing::StillRunning(dir / "pids"), std::vector<long>{}) << c.name;
  }
}

TEST(ProcessTest, NeverScopeLeavesThePlayersGameRunning) {
  TempDir dir;
  std::filesystem::create_directory(dir / "pids");
  ProcessOptions options = GameOptions(dir, {"QVN_FAKE_GAME_PID_DIR=" + PathToUtf8(dir / "pids"),
                                             "QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(dir / "quit")});
  options.kill_scope = KillScope::kNever;
  {
    Signal signal(1h);
    auto process = Process::Start(options, &signal);
    ASSERT_TRUE(process.has_value()) << process.error().message();
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "record.json"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    signal.Cancel();
    EXPECT_EQ(process->Wait(&signal).error().kind(), ErrorKind::kCancelled);
  }  // the Process goes, the game stays
  EXPECT_EQ(testing::StillRunning(dir / "pids", 0ms).size(), 1u) << "the game was killed";
  testing::WriteBytes(dir / "quit", "");
  // It ends by itself and removes its file at its normal exit.
  for (int i = 0; i < 500 && !std::filesystem::is_empty(dir / "pids"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "pids"));
}

#ifndef _WIN32

// The program run is the open file that was checked, and the working directory the open folder,
// whatever their names lead to by the time of the start.
TEST(ProcessTest, StartsTheOpenFileInTheOpenFolderWhateverTheirNamesBecame) {
  struct Case {
    const char* name;
    bool script;
  };
  for (const Case& c : {Case{"native program", false}, Case{"#! script", true}}) {
    TempDir dir;
    std::filesystem::create_directory(dir / "build");
    const auto program = dir / "build" / "game.exe";
    if (c.script) {
      testing::WriteBytes(program,
                          "#!/bin/sh\nexec '" + PathToUtf8(testing::FakeGamePath()) + "' \"$@\"\n");
    } else {
      std::filesystem::copy_file(testing::FakeGamePath(), program);
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto file = FileHandle::OpenRegular(program);
    auto folder = DirectoryHandle::Open(dir / "build");
    ASSERT_TRUE(file.has_value() && folder.has_value());
    // After the check: the folder moves aside, and an unchecked program takes the old names.
    std::filesystem::rename(dir / "build", dir / "moved");
    std::filesystem::create_directory(dir / "build");
    testing::WriteBytes(program, "#!/bin/sh\necho ran > '" + PathToUtf8(dir / "unchecked") + "'\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    ProcessOptions options = GameOptions(dir, {});
    options.executable = program;
    options.arguments = {PathToUtf8(program), "--map", "two words"};
    options.executable_file = &*file;
    options.working_directory = dir / "build";
    options.working_directory_handle = &*folder;
    auto process = Process::Start(options, nullptr);
    ASSERT_TRUE(process.has_value()) << c.name << ": " << process.error().message();
    EXPECT_EQ(process->Wait(nullptr).value(), 0u) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "unchecked")) << c.name;
    auto record = testing::ReadGameRecord(dir / "record.json");
    EXPECT_EQ(std::filesystem::path(record.cwd), dir / "moved") << c.name;
    EXPECT_EQ(std::vector<std::string>(record.args.end() - 2, record.args.end()),
              (std::vector<std::string>{"--map", "two words"}))
        << c.name;
    // A script's interpreter reads it through the one descriptor that stays open.
    if (c.script) {
      ASSERT_EQ(record.fds.size(), 4u) << c.name;
      EXPECT_EQ(record.fds[3].substr(record.fds[3].find('=') + 1),
                PathToUtf8(dir / "moved" / "game.exe"));
    } else {
      EXPECT_EQ(record.DescriptorNumbers(), (std::vector<int>{0, 1, 2})) << c.name;
    }
  }
}

TEST(ProcessTest, ChildInheritsOnlyItsStandardStreams) {
  TempDir dir;
  // Descriptors that are not close-on-exec, as a library's socket may be.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked_file, 0);
  ASSERT_GE(leaked_socket, 0);
  for (KillScope scope : {KillScope::kChild, KillScope::kGroup, KillScope::kNever}) {
    ProcessOptions options = GameOptions(dir, {});
    options.kill_scope = scope;
    auto process = Process::Start(options, nullptr);
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(process->Wait(nullptr).value(), 0u);
    auto record = testing::ReadGameRecord(dir / "record.json");
    EXPECT_EQ(record.DescriptorNumbers(), (std::vector<int>{0, 1, 2}))
        << ::testing::PrintToString(record.fds);
  }
  ::close(leaked_file);
  ::close(leaked_socket);
}

TEST(ProcessTest, StartFromAnOpenFileReportsTheSystemsReason) {
  TempDir dir;
  testing::WriteBytes(dir / "game.exe", "not executable");
  auto file = FileHandle::OpenRegular(dir / "game.exe");
  ASSERT_TRUE(file.has_value());
  ProcessOptions options = GameOptions(dir, {});
  options.executable = dir / "game.exe";
  options.executable_file = &*file;
  auto process = Process::Start(options, nullptr);
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error().message(),
            "start " + PathToUtf8(dir / "game.exe") + ": Permission denied");
}

// With no descriptor left for a pidfd or a wake-up pipe, the wait still returns the exit code:
// it never ends early, which would let a destructor kill the player's game. Run in a forked
// child, whose descriptor limit can be lowered without harm to this test program.
TEST(ProcessTest, WaitWithoutDescriptorsLeftStillReturnsTheExitCode) {
  TempDir dir;
  for (bool with_signal : {false, true}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto process = Process::Start(
          GameOptions(dir, {"QVN_FAKE_GAME_EXIT=7", "QVN_FAKE_GAME_SLEEP_MS=200"}), nullptr);
      if (!process) ::_exit(100);
      rlimit none{0, 0};
      if (::getrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(101);
      none.rlim_cur = 0;
      if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(102);
      if (::pipe(std::array<int, 2>{}.data()) == 0) ::_exit(103);  // the limit must bite
      Signal signal(1h);
      auto code = process->Wait(with_signal ? &signal : nullptr);
      ::_exit(code ? static_cast<int>(*code) : 104);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << (with_signal ? "with a signal" : "without a signal");
  }
}

#endif

}  // namespace
}  // namespace qvn
