#include "cmd/launcher/background_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/signal.h"

namespace qvn::launcher {
namespace {

using namespace std::chrono_literals;
using Clock = BackgroundTask::Clock;

TEST(BackgroundTaskTest, WorkThatReturnsIsJoinedWithWhatItDid) {
  auto result = std::make_shared<std::string>();
  BackgroundTask task([result] { *result = "done"; });
  // Far off: a wait that lasted until the deadline would never end.
  EXPECT_EQ(task.WaitUntil(Clock::now() + 24h), BackgroundTask::Wait::kFinished);
  EXPECT_EQ(*result, "done");
  EXPECT_EQ(result.use_count(), 1) << "the finished task keeps nothing";
}

TEST(BackgroundTaskTest, WorkThatIgnoresItsSignalIsAbandonedAtTheDeadlineAndRunsOnAlone) {
  struct Owned {
    Signal signal{1h};
    std::promise<std::string> ended;
  };
  auto owned = std::make_shared<Owned>();
  auto ended = owned->ended.get_future();
  std::promise<void> let_go;
  const auto deadline = Clock::now() + 100ms;
  {
    // Blocked on purpose: the work waits for the test, whatever its signal says.
    BackgroundTask task([owned, let_go = let_go.get_future().share()] {
      let_go.wait();
      owned->ended.set_value(owned->signal.Fired() ? "ran on after the cancel" : "not cancelled");
    });
    owned->signal.Cancel();
    EXPECT_EQ(task.WaitUntil(deadline), BackgroundTask::Wait::kAbandoned);
    EXPECT_GE(Clock::now(), deadline) << "abandoned before its deadline";
  }  // Its owner is gone and did not wait for it.
  // The test drops its share before the work goes on: what the work touches is its own.
  owned.reset();
  let_go.set_value();
  EXPECT_EQ(ended.get(), "ran on after the cancel");
}

}  // namespace
}  // namespace qvn::launcher
