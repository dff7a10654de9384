#include "platform/process.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include "platform/process_fork_posix.h"
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/directory_handle.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/self.h"
#include "platform/standard_output.h"
#include "tests/support/fake_game.h"
#include "tests/support/reporting_child.h"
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

// The program's own exit code, whichever way it was started (a smoke run's through what
// watches over it).
TEST(ProcessTest, WaitReportsTheExitCode) {
  TempDir dir;
  for (KillScope scope : {KillScope::kChild, KillScope::kGroup, KillScope::kNever}) {
    ProcessOptions options = GameOptions(dir, {"QVN_FAKE_GAME_EXIT=7"});
    options.kill_scope = scope;
    auto process = Process::Start(options, nullptr);
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(process->Wait(nullptr).value(), 7u) << "scope " << static_cast<int>(scope);
  }
}

TEST(ProcessTest, MissingExecutableFailsToStartNamingIt) {
  TempDir dir;
  for (KillScope scope : {KillScope::kChild, KillScope::kGroup}) {
    ProcessOptions options = GameOptions(dir, {});
    options.executable = dir / "game.exe";
    options.kill_scope = scope;
    auto process = Process::Start(options, nullptr);
    ASSERT_FALSE(process.has_value());
    EXPECT_NE(process.error().message().find("game.exe"), std::string::npos)
        << process.error().message();
  }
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
// signal alike; kNever is never killed, not even when its Process goes. The game runs until
// both it and its helper have made their files (the helper started), then ends by itself or
// is ended by the signal.
TEST(ProcessTest, GroupScopeLeavesNothingOfTheChildRunning) {
  for (const bool cancel : {false, true}) {
    const char* name = cancel ? "killed by the signal" : "clean end";
    TempDir dir;
    std::filesystem::create_directory(dir / "pids");
    ProcessOptions options = GameOptions(
        dir, {"QVN_FAKE_GAME_PID_DIR=" + PathToUtf8(dir / "pids"), "QVN_FAKE_GAME_START_HELPER=1",
              "QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(dir / "quit")});
    options.kill_scope = KillScope::kGroup;
    Signal signal(1h);
    auto process = Process::Start(options, &signal);
    ASSERT_TRUE(process.has_value()) << process.error().message();
    std::vector<long> ids;
    for (int i = 0; i < 3000 && ids.size() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
      ids.clear();
      for (const auto& entry : std::filesystem::directory_iterator(dir / "pids")) {
        ids.push_back(std::stol(testing::PathName(entry.path())));
      }
    }
    EXPECT_EQ(ids.size(), 2u) << name << ": the game and its helper did not both start";
    if (cancel) {
      signal.Cancel();
    } else {
      testing::WriteBytes(dir / "quit", "");
    }
    auto code = process->Wait(&signal);
    EXPECT_EQ(code.has_value(), !cancel) << name;
    EXPECT_EQ(testing::StillRunning(dir / "pids"), std::vector<long>{}) << name;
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

// ---- A child's reports on its standard output ------------------------------------------------

constexpr KillScope kAllScopes[] = {KillScope::kChild, KillScope::kGroup, KillScope::kNever};

std::string ScopeName(KillScope scope) {
  switch (scope) {
    case KillScope::kChild:
      return "kChild";
    case KillScope::kGroup:
      return "kGroup";
    case KillScope::kNever:
      return "kNever";
  }
  return "?";
}

// The reporting child with these steps (tests/fixtures/reporting_child.cpp), reporting here.
ProcessOptions ReportingChild(const TempDir& dir, KillScope scope, std::vector<std::string> steps) {
  ProcessOptions options;
  options.executable = testing::ReportingChildPath();
  options.arguments = {PathToUtf8(options.executable)};
  options.arguments.insert(options.arguments.end(), steps.begin(), steps.end());
  options.working_directory = dir.path();
  options.environment = Environment();
  options.output_to_parent = true;
  options.kill_scope = scope;
  return options;
}

// Reads until at least `size` bytes came (the pieces may be cut anywhere), each piece within
// ReadOutput's limit. An end or a failure first ends the read with what came.
std::string ReadAtLeast(Process& process, std::size_t size, Signal* signal) {
  std::string all;
  while (all.size() < size) {
    auto piece = process.ReadOutput(signal);
    EXPECT_TRUE(piece.has_value()) << piece.error().message();
    if (!piece || piece->empty()) break;
    EXPECT_LE(piece->size(), 4096u);
    all += *piece;
  }
  return all;
}

// Everything up to the end, or a failure. The signal's limit only turns an end that never
// comes into a failure rather than a test that never ends.
Result<std::string> ReadToEnd(Process& process) {
  Signal limit(2min);
  std::string all;
  while (true) {
    auto piece = process.ReadOutput(&limit);
    if (!piece) return piece;
    if (piece->empty()) return all;
    EXPECT_LE(piece->size(), 4096u);
    all += *piece;
  }
}

// Two reports apart in time arrive whole and in order, then the end, which stays the end; the
// waits without a signal and with one that does not fire see the same.
TEST(ProcessOutputTest, ReportsArriveInOrderThenTheEnd) {
  for (KillScope scope : kAllScopes) {
    for (const bool with_signal : {false, true}) {
      const std::string name = ScopeName(scope) + (with_signal ? ", with a signal" : "");
      TempDir dir;
      Signal signal(1h);
      Signal* wait_signal = with_signal ? &signal : nullptr;
      auto process = Process::Start(
          ReportingChild(
              dir, scope,
              {"write:game started\n", "await:" + PathToUtf8(dir / "go"), "write:done\n"}),
          nullptr);
      ASSERT_TRUE(process.has_value()) << name << ": " << process.error().message();
      EXPECT_EQ(ReadAtLeast(*process, 13, wait_signal), "game started\n") << name;
      testing::WriteBytes(dir / "go", "");
      EXPECT_EQ(ReadAtLeast(*process, 5, wait_signal), "done\n") << name;
      for (int again = 0; again < 2; ++again) {
        auto end = process->ReadOutput(wait_signal);
        ASSERT_TRUE(end.has_value()) << name << ": " << end.error().message();
        EXPECT_EQ(*end, "") << name;
      }
      EXPECT_EQ(process->Wait(nullptr).value(), 0u) << name;
    }
  }
}

// Whatever way the child ends, its output ends with it, after everything it wrote; a long
// report comes whole, in pieces of at most 4096 bytes, in order.
TEST(ProcessOutputTest, OutputEndsWithTheChildWhicheverWayItEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string output;
    bool crashes;
  };
  const Case cases[] = {
      {"exits", {"write:game started\n", "write:done\n"}, "game started\ndone\n", false},
      {"crashes", {"write:game started\n", "crash"}, "game started\n", true},
      {"silent", {}, "", false},
      {"long report", {"pattern:300000"}, testing::PatternText(300000), false},
  };
  for (const Case& c : cases) {
    for (KillScope scope : kAllScopes) {
      const std::string name = std::string(c.name) + ", " + ScopeName(scope);
      TempDir dir;
      auto process = Process::Start(ReportingChild(dir, scope, c.steps), nullptr);
      ASSERT_TRUE(process.has_value()) << name << ": " << process.error().message();
      auto output = ReadToEnd(*process);
      ASSERT_TRUE(output.has_value()) << name << ": " << output.error().message();
      EXPECT_TRUE(*output == c.output) << name << ": " << output->size() << " bytes";
      auto code = process->Wait(nullptr);
      ASSERT_TRUE(code.has_value()) << name << ": " << code.error().message();
      EXPECT_EQ(*code != 0, c.crashes) << name << ": exit code " << *code;
    }
  }
}

// What the child started with the default output (the null device) and left running holds
// nothing of the pipe: the output ends when the child does. A smoke run's helper is gone by
// then; elsewhere it still runs.
TEST(ProcessOutputTest, OutputEndsWithTheChildThoughItsOwnChildRuns) {
  for (KillScope scope : kAllScopes) {
    const std::string name = ScopeName(scope);
    TempDir dir;
    std::filesystem::create_directory(dir / "pids");
    auto process = Process::Start(
        ReportingChild(dir, scope, {"spawn:" + PathToUtf8(dir / "pids"), "write:spawned\n"}),
        nullptr);
    ASSERT_TRUE(process.has_value()) << name << ": " << process.error().message();
    auto output = ReadToEnd(*process);
    ASSERT_TRUE(output.has_value()) << name << ": " << output.error().message();
    EXPECT_EQ(*output, "spawned\n") << name;
    EXPECT_EQ(process->Wait(nullptr).value(), 0u) << name;
    // The helper waits for its release, which comes only now.
    const std::size_t left = testing::StillRunning(dir / "pids", 0ms).size();
    EXPECT_EQ(left, scope == KillScope::kGroup ? 0u : 1u) << name;
    testing::WriteBytes(dir / "pids.release", "");
    for (int i = 0; i < 1000 && !testing::StillRunning(dir / "pids", 0ms).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(testing::StillRunning(dir / "pids", 0ms), std::vector<long>{}) << name;
  }
}

// A read whose signal fires first (at its deadline, or cancelled while the read waits) fails
// with the signal's reason and leaves the child running: what it writes later still comes.
TEST(ProcessOutputTest, ASignalEndsTheReadButNotTheChild) {
  for (KillScope scope : kAllScopes) {
    const std::string name = ScopeName(scope);
    TempDir dir;
    auto process = Process::Start(
        ReportingChild(dir, scope,
                       {"write:game started\n", "await:" + PathToUtf8(dir / "go"), "write:done\n"}),
        nullptr);
    ASSERT_TRUE(process.has_value()) << name << ": " << process.error().message();
    EXPECT_EQ(ReadAtLeast(*process, 13, nullptr), "game started\n") << name;

    Signal deadline(50ms);
    auto timed_out = process->ReadOutput(&deadline);
    ASSERT_FALSE(timed_out.has_value()) << name << ": read " << *timed_out;
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::kDeadlineExceeded) << name;

    Signal root(1h);
    Signal cancelled(root, 1h);
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      root.Cancel();
    });
    auto stopped = process->ReadOutput(&cancelled);
    ASSERT_FALSE(stopped.has_value()) << name << ": read " << *stopped;
    EXPECT_EQ(stopped.error().kind(), ErrorKind::kCancelled) << name;
    canceller.join();

    testing::WriteBytes(dir / "go", "");
    auto rest = ReadToEnd(*process);
    ASSERT_TRUE(rest.has_value()) << name << ": " << rest.error().message();
    EXPECT_EQ(*rest, "done\n") << name;
    EXPECT_EQ(process->Wait(nullptr).value(), 0u) << name;
  }
}

// A child whose output does not come here: ReadOutput refuses, and the child's writes go to
// the null device without failing.
TEST(ProcessOutputTest, WithoutOutputToParentThereIsNothingToRead) {
  TempDir dir;
  ProcessOptions options = ReportingChild(dir, KillScope::kChild, {"write:game started\n"});
  options.output_to_parent = false;
  auto process = Process::Start(options, nullptr);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  EXPECT_FALSE(process->ReadOutput(nullptr).has_value());
  EXPECT_EQ(process->Wait(nullptr).value(), 0u);
}

// A child that writes once its reader has gone is told so by an error, and lives on.
TEST(ProcessOutputTest, AWriteAfterTheReaderHasGoneFails) {
  TempDir dir;
  {
    ProcessOptions options = ReportingChild(
        dir, KillScope::kNever,
        {"await:" + PathToUtf8(dir / "go"), "write-result:" + PathToUtf8(dir / "result")});
    // Elsewhere than the test's folder, which Windows could not remove while the child runs.
    options.working_directory = testing::ReportingChildPath().parent_path();
    auto process = Process::Start(options, nullptr);
    ASSERT_TRUE(process.has_value()) << process.error().message();
  }  // the Process goes with the reading end; the child stays
  testing::WriteBytes(dir / "go", "");
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "result.done"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string result = testing::ReadBytes(dir / "result");
  EXPECT_TRUE(result.starts_with("failed: write standard output")) << result;
}

// Without a standard output a write fails rather than writes somewhere else. Run in a forked
// child on POSIX, whose descriptor 1 can be closed without harm here.
TEST(ProcessOutputTest, AWriteWithoutStandardOutputFails) {
#ifdef _WIN32
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, nullptr));
  const Status wrote = WriteStandardOutput("x");
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, saved));
  EXPECT_FALSE(wrote.has_value());
#else
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(STDOUT_FILENO);
    ::_exit(WriteStandardOutput("x").has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
  EXPECT_TRUE(WriteStandardOutput("").has_value()) << "nothing to write, nothing to fail";
}

#ifdef _WIN32

// A smoke run's job lets no process leave it: a helper that asks CreateProcess to break away
// from the job is refused, and, started in the job instead (as a program that falls back
// would), is gone once Wait has returned after the game's end. Wine 8 refuses the breakaway as
// Windows does, but reads the job's limits as all zero, so there only the refusal shows that
// the limits allow no breakaway.
TEST(ProcessTest, GroupScopeJobAllowsNoBreakaway) {
  TempDir dir;
  testing::WriteBytes(dir / "report", "");
  ProcessOptions options =
      GameOptions(dir, {"QVN_FAKE_GAME_START_HELPER=breakaway",
                        "QVN_FAKE_GAME_HELPER_REPORT=" + PathToUtf8(dir / "report")});
  options.kill_scope = KillScope::kGroup;
  auto process = Process::Start(options, nullptr);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  auto code = process->Wait(nullptr);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0u);

  // The game's id, the helper's, the refusal's error code, whether the helper is in a job,
  // the job's limit flags.
  const std::string report = testing::ReadBytes(dir / "report");
  std::istringstream fields(report);
  unsigned long game = 0, helper = 0, refusal = 0, in_job = 0, flags = 0;
  ASSERT_TRUE(fields >> game >> helper >> refusal >> in_job >> flags) << report;
  EXPECT_EQ(refusal, static_cast<unsigned long>(ERROR_ACCESS_DENIED)) << report;
  EXPECT_EQ(in_job, 1u) << report;
  EXPECT_EQ(flags & (JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK), 0u);
  EXPECT_FALSE(testing::ProcessRuns(static_cast<long>(helper))) << "the helper outlived the run";
}

#else

// The program run is the open file that was checked, and the working directory the open folder,
// whatever their names lead to by the time of the start.
TEST(ProcessTest, StartsTheOpenFileInTheOpenFolderWhateverTheirNamesBecame) {
  struct Case {
    const char* name;
    bool script;
  };
  for (const auto& [c, scope] :
       {std::pair{Case{"native program", false}, KillScope::kChild},
        std::pair{Case{"#! script", true}, KillScope::kChild},
        std::pair{Case{"native program, smoke run", false}, KillScope::kGroup},
        std::pair{Case{"#! script, smoke run", true}, KillScope::kGroup}}) {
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
    options.kill_scope = scope;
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

// The ids a stand-in game reports once its helper runs: its own, then the helper's.
std::vector<pid_t> ParseIds(const std::string& line) {
  std::istringstream in(line);
  std::vector<pid_t> ids;
  for (pid_t id = 0; in >> id;) ids.push_back(id);
  return ids;
}

// A FIFO that a stand-in game writes its helper report to, read here as the report arrives.
class ReportFifo {
 public:
  explicit ReportFifo(const std::filesystem::path& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Open for reading and writing: it never signals an end while writers come and go.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~ReportFifo() { ::close(fd_); }
  const std::filesystem::path& path() const { return path_; }

  // The ids of the report, once it has come (a few seconds at most, or none).
  std::vector<pid_t> Read() const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return {};
    char text[128];
    ssize_t got = ::read(fd_, text, sizeof text);
    return got > 0 ? ParseIds(std::string(text, static_cast<std::size_t>(got)))
                   : std::vector<pid_t>{};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Whether the process has ended and been reaped: no process has this id any more.
bool Gone(pid_t id) { return ::kill(id, 0) != 0 && errno == ESRCH; }

// The children of every thread of this program.
std::set<pid_t> ChildrenOfThisProgram() {
  std::set<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream list(testing::ReadBytes(task.path() / "children"));
    for (pid_t id = 0; list >> id;) children.insert(id);
  }
  return children;
}

// While it lives this test program is a child subreaper, so a process of a run that outlived
// the run's supervisor is handed to it rather than to init: it can be found, and is ended.
class SubreaperScope {
 public:
  SubreaperScope() : before_(ChildrenOfThisProgram()) {
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  ~SubreaperScope() {
    for (int round = 0; round < 1000; ++round) {
      std::vector<pid_t> escaped = Escaped();
      if (escaped.empty()) break;
      for (pid_t id : escaped) ::kill(id, SIGKILL);
      for (pid_t id : escaped) ::waitpid(id, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // Children that were not there before.
  std::vector<pid_t> Escaped() const {
    std::vector<pid_t> escaped;
    for (pid_t id : ChildrenOfThisProgram()) {
      if (!before_.contains(id)) escaped.push_back(id);
    }
    return escaped;
  }

 private:
  std::set<pid_t> before_;
};

// Helpers that leave the run's session or process group, as a daemon or a crash reporter may,
// and a helper that keeps forking: when Wait returns, on the program's own end and on a fired
// signal alike, neither the program nor any process it started runs or waits to be reaped.
TEST(ProcessTest, GroupScopeEndsHelpersWhereverTheyWent) {
  for (const char* helper : {"child", "session", "group", "chain"}) {
    for (bool cancel : {false, true}) {
      const std::string name = std::string(helper) + (cancel ? ", signal fired" : ", clean end");
      SubreaperScope subreaper;
      TempDir dir;
      ReportFifo report(dir / "report");
      std::vector<std::string> env = {std::string("QVN_FAKE_GAME_START_HELPER=") + helper,
                                      "QVN_FAKE_GAME_HELPER_REPORT=" + PathToUtf8(report.path())};
      if (cancel) env.push_back("QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(dir / "never"));
      ProcessOptions options = GameOptions(dir, env);
      options.kill_scope = KillScope::kGroup;
      Signal signal(1h);
      auto process = Process::Start(options, &signal);
      ASSERT_TRUE(process.has_value()) << name << ": " << process.error().message();
      const std::vector<pid_t> ids = report.Read();
      ASSERT_EQ(ids.size(), 2u) << name << ": the helper never reported";
      if (cancel) signal.Cancel();
      auto code = process->Wait(&signal);
      EXPECT_EQ(code.has_value(), !cancel) << name;
      EXPECT_TRUE(Gone(ids[0])) << name << ": the program";
      EXPECT_TRUE(Gone(ids[1])) << name << ": the helper";
      EXPECT_EQ(subreaper.Escaped(), std::vector<pid_t>{}) << name;
    }
  }
}

// A launcher that dies during the run, killed so that no destructor runs: the run goes too.
TEST(ProcessTest, GroupScopeRunEndsWhenTheLauncherDies) {
  SubreaperScope subreaper;
  TempDir dir;
  ReportFifo report(dir / "report");
  ProcessOptions options =
      GameOptions(dir, {"QVN_FAKE_GAME_START_HELPER=session",
                        "QVN_FAKE_GAME_HELPER_REPORT=" + PathToUtf8(report.path()),
                        "QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(dir / "never")});
  options.kill_scope = KillScope::kGroup;
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    auto process = Process::Start(options, nullptr);
    if (process) [[maybe_unused]]
      auto code = process->Wait(nullptr);
    ::_exit(1);
  }
  const std::vector<pid_t> ids = report.Read();
  ::kill(launcher, SIGKILL);
  ASSERT_EQ(::waitpid(launcher, nullptr, 0), launcher);
  ASSERT_EQ(ids.size(), 2u) << "the helper never reported";
  // The supervisor, handed to this program, ends the run and itself; this program reaps it.
  for (pid_t id : ids) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
    if (fd < 0) continue;  // already gone
    pollfd ended{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 10'000), 1) << "process " << id << " still runs";
    ::close(fd);
  }
}

// The thread that started a smoke run may end before the run does (the parent-death signal
// then reaches the supervisor): the run goes on to its own end.
TEST(ProcessTest, GroupScopeRunOutlivesTheThreadThatStartedIt) {
  TempDir dir;
  ProcessOptions options = GameOptions(dir, {"QVN_FAKE_GAME_EXIT=7", "QVN_FAKE_GAME_SLEEP_MS=300"});
  options.kill_scope = KillScope::kGroup;
  std::optional<Result<Process> > started;
  std::thread([&] { started = Process::Start(options, nullptr); }).join();
  ASSERT_TRUE(started && started->has_value());
  EXPECT_EQ((*started)->Wait(nullptr).value(), 7u);
}

// The supervisor's two ways of finding its children agree: the kernel's list, and the scan of
// /proc for kernels built without that list. Ended children count until they are reaped.
TEST(ProcessTest, SupervisorFindsTheSameChildrenEitherWay) {
  std::vector<pid_t> started;
  for (int i = 0; i < 4; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (i > 0) ::pause();
      ::_exit(0);
    }
    started.push_back(child);
  }
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(started[0]), &info, WEXITED | WNOWAIT), 0);

  posix::ChildLister kernel_list;
  posix::ChildLister scan(posix::ChildLister::Source::kProcScan);
  ASSERT_TRUE(kernel_list.ok() && scan.ok());
  EXPECT_EQ(kernel_list.source(), posix::ChildLister::Source::kKernelList);
  EXPECT_EQ(scan.source(), posix::ChildLister::Source::kProcScan);
  auto list = [](posix::ChildLister& lister) {
    std::array<pid_t, 4096> ids{};
    int count = lister.List(ids.data(), static_cast<int>(ids.size()));
    std::set<pid_t> found(ids.begin(), ids.begin() + std::max(count, 0));
    return found;
  };
  const std::set<pid_t> listed = list(kernel_list);
  EXPECT_EQ(listed, list(scan));
  for (pid_t id : started) EXPECT_TRUE(listed.contains(id)) << id;

  for (pid_t id : started) ::kill(id, SIGKILL);
  for (pid_t id : started) ::waitpid(id, nullptr, 0);
  for (pid_t id : started) EXPECT_FALSE(list(kernel_list).contains(id)) << id;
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
  for (KillScope scope : {KillScope::kChild, KillScope::kGroup}) {
    ProcessOptions options = GameOptions(dir, {});
    options.executable = dir / "game.exe";
    options.executable_file = &*file;
    options.kill_scope = scope;
    auto process = Process::Start(options, nullptr);
    ASSERT_FALSE(process.has_value());
    EXPECT_EQ(process.error().message(),
              "start " + PathToUtf8(dir / "game.exe") + ": Permission denied");
  }
}

// A program ended by a signal reports 128 + its number, also through a smoke run's supervisor.
TEST(ProcessTest, AProgramEndedByASignalReports128PlusItsNumber) {
  TempDir dir;
  for (KillScope scope : {KillScope::kChild, KillScope::kGroup}) {
    ProcessOptions options = GameOptions(dir, {});
    options.executable = "/bin/sh";
    options.arguments = {"/bin/sh", "-c", "kill -TERM $$"};
    options.kill_scope = scope;
    auto process = Process::Start(options, nullptr);
    ASSERT_TRUE(process.has_value()) << process.error().message();
    EXPECT_EQ(process->Wait(nullptr).value(), 128u + SIGTERM) << static_cast<int>(scope);
  }
}

// A launcher started with its standard streams closed hands its child (and a smoke run's
// supervisor) descriptors 0 to 2 for its own use: the child still gets the null device there
// and nothing else. Run in a forked child, whose streams can be closed without harm here.
TEST(ProcessTest, ClosedStandardStreamsOfTheLauncherReachNoChild) {
  for (KillScope scope : {KillScope::kChild, KillScope::kGroup}) {
    TempDir dir;
    const ProcessOptions options = [&] {
      ProcessOptions made = GameOptions(dir, {"QVN_FAKE_GAME_EXIT=5"});
      made.kill_scope = scope;
      return made;
    }();
    pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      for (int fd = 0; fd < 3; ++fd) ::close(fd);
      auto process = Process::Start(options, nullptr);
      if (!process) ::_exit(100);
      auto code = process->Wait(nullptr);
      ::_exit(code ? static_cast<int>(*code) : 101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5) << static_cast<int>(scope);
    auto record = testing::ReadGameRecord(dir / "record.json");
    EXPECT_EQ(record.DescriptorNumbers(), (std::vector<int>{0, 1, 2}))
        << ::testing::PrintToString(record.fds);
    for (const std::string& fd : record.fds)
      EXPECT_NE(fd.find("/dev/null"), std::string::npos) << fd;
  }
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
