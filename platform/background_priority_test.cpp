#include "platform/background_priority.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "tests/support/fake_game.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_priority.h"

namespace qvn {
namespace {

using testing::ThreadPriority;

#ifdef _WIN32
// Children: the class comes from the start's flags, never from the starting thread's mode.
const ThreadPriority kNormalChild{.priority_class = NORMAL_PRIORITY_CLASS};
const ThreadPriority kBackgroundChild{.priority_class = BELOW_NORMAL_PRIORITY_CLASS};
#else
const ThreadPriority kLoweredThread{kBackgroundNice, SCHED_OTHER, IOPRIO_CLASS_IDLE, 0};
// I/O class "none": best effort at the level of the nice value.
const ThreadPriority kBackgroundChild{kBackgroundNice, SCHED_OTHER, IOPRIO_CLASS_NONE, 0};
#endif

// Runs `work` on a thread of its own, lowered to background work first when `lower` is set.
template <typename Work>
void OnThread(bool lower, Work&& work) {
  std::thread([&] {
    if (lower) {
      auto lowered = LowerThreadToBackground();
      ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
    }
    work();
  }).join();
}

// The priority the stand-in game records when started with `priority` and `scope`.
ThreadPriority ChildPriority(ProcessPriority priority, KillScope scope) {
  testing::TempDir dir("qvn-priority");
  ProcessOptions options;
  options.executable = testing::FakeGamePath();
  options.arguments = {PathToUtf8(options.executable)};
  options.working_directory = dir.path();
  options.environment = Environment();
  options.environment.push_back("QVN_FAKE_GAME_RECORD=" + PathToUtf8(dir / "record.json"));
  options.kill_scope = scope;
  options.priority = priority;
  auto process = Process::Start(options, nullptr);
  EXPECT_TRUE(process.has_value()) << process.error().message();
  if (!process) return {};
  auto code = process->Wait(nullptr);
  EXPECT_EQ(code.value_or(1), 0u);
  return testing::ReadGameRecord(dir / "record.json").priority;
}

TEST(BackgroundPriorityTest, LowersOnlyTheCallingThread) {
  const ThreadPriority normal = testing::CallingThreadPriority();
  ThreadPriority lowered;
  OnThread(true, [&] { lowered = testing::CallingThreadPriority(); });
#ifdef _WIN32
  // Background mode, or the lowest normal priority where Wine refuses it, reads back as a
  // lower thread priority.
  EXPECT_LT(lowered.thread_priority, normal.thread_priority) << lowered;
  EXPECT_EQ(lowered.priority_class, normal.priority_class) << lowered;
#else
  EXPECT_EQ(lowered, kLoweredThread);
#endif
  EXPECT_EQ(testing::CallingThreadPriority(), normal);
}

#ifndef _WIN32
// The staging work goes lower than the pass's thread that starts it, and a thread already lower
// than asked stays where it is: nothing is ever raised again.
TEST(BackgroundPriorityTest, StagingGoesLowerAndNothingGoesBackUp) {
  const ThreadPriority staging{kStagingNice, SCHED_OTHER, IOPRIO_CLASS_IDLE, 0};
  OnThread(true, [&] {
    std::thread([&] {
      ASSERT_TRUE(LowerThreadToBackground(kStagingNice).has_value());
      EXPECT_EQ(testing::CallingThreadPriority(), staging);
      ASSERT_TRUE(LowerThreadToBackground().has_value());
      EXPECT_EQ(testing::CallingThreadPriority(), staging);
    }).join();
    EXPECT_EQ(testing::CallingThreadPriority(), kLoweredThread);
  });
}
#endif

// What a child starts at: from a thread lowered or not (as the update pass's, or the launch
// sequence's that starts the game), inheriting or as background work (the smoke run), started
// alone or under a supervisor (POSIX) or in a job (Windows).
TEST(BackgroundPriorityTest, ChildStartsAtItsPriority) {
  const ThreadPriority normal = testing::CallingThreadPriority();
  struct Case {
    bool lowered_thread;
    ProcessPriority priority;
    ThreadPriority expected;
  };
#ifdef _WIN32
  const Case cases[] = {
      {false, ProcessPriority::kInherited, kNormalChild},
      {false, ProcessPriority::kBackground, kBackgroundChild},
      {true, ProcessPriority::kInherited, kNormalChild},
      {true, ProcessPriority::kBackground, kBackgroundChild},
  };
#else
  const Case cases[] = {
      {false, ProcessPriority::kInherited, normal},
      {false, ProcessPriority::kBackground, kBackgroundChild},
      // A child forked by a lowered thread begins where that thread is: the player's game must
      // never be started from the update pass's thread.
      {true, ProcessPriority::kInherited, kLoweredThread},
      // Best effort, not the idle I/O class of the thread.
      {true, ProcessPriority::kBackground, kBackgroundChild},
  };
#endif
  for (const Case& test : cases) {
    for (KillScope scope : {KillScope::kChild, KillScope::kGroup}) {
      SCOPED_TRACE(::testing::Message()
                   << "lowered thread " << test.lowered_thread << ", background "
                   << (test.priority == ProcessPriority::kBackground) << ", group "
                   << (scope == KillScope::kGroup));
      OnThread(test.lowered_thread,
               [&] { EXPECT_EQ(ChildPriority(test.priority, scope), test.expected); });
    }
  }
  EXPECT_EQ(testing::CallingThreadPriority(), normal);
}

}  // namespace
}  // namespace qvn
