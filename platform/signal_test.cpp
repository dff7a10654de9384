#include "platform/signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qvn {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, RootFiresAtItsDeadlineWithDeadlineReason) {
  Signal signal(30ms);
  EXPECT_FALSE(signal.Fired());
  // Some runtimes wake from sleep_until a hair early; sleep again until the deadline has passed.
  while (std::chrono::steady_clock::now() < signal.deadline()) {
    std::this_thread::sleep_until(signal.deadline());
  }
  EXPECT_TRUE(signal.Fired());
  EXPECT_EQ(signal.Reason().kind(), ErrorKind::kDeadlineExceeded);
}

TEST(SignalTest, CancelReachesChildrenAndGrandchildrenAndRunsTheirCallbacks) {
  Signal root(1h);
  Signal child(root, 1h);
  Signal grandchild(child, 1h);
  int runs = 0;
  auto subscription = grandchild.OnCancel([&] { ++runs; });
  root.Cancel();
  root.Cancel();  // a second cancel does nothing
  EXPECT_TRUE(child.Fired());
  EXPECT_TRUE(grandchild.Fired());
  EXPECT_EQ(grandchild.Reason().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(runs, 1);
}

TEST(SignalTest, ChildTakesTheEarlierDeadline) {
  Signal root(50ms);
  Signal longer(root, 1h);
  Signal shorter(root, 10ms);
  EXPECT_EQ(longer.deadline(), root.deadline());
  EXPECT_LT(shorter.deadline(), root.deadline());
}

TEST(SignalTest, CancellingAChildLeavesItsParentAlone) {
  Signal root(1h);
  Signal child(root, 1h);
  child.Cancel();
  EXPECT_TRUE(child.Fired());
  EXPECT_FALSE(root.Fired());
}

TEST(SignalTest, ChildOfAFiredParentIsBornCancelledAndRunsCallbacksAtOnce) {
  Signal root(1h);
  root.Cancel();
  Signal child(root, 1h);
  bool ran = false;
  auto subscription = child.OnCancel([&] { ran = true; });
  EXPECT_TRUE(child.Fired());
  EXPECT_TRUE(ran);
}

TEST(SignalTest, DroppedSubscriptionAndReleasedChildAreNotCalled) {
  Signal root(1h);
  int runs = 0;
  {
    Signal child(root, 1h);
    auto subscription = child.OnCancel([&] { ++runs; });
  }
  auto kept = root.OnCancel([&] { runs += 10; });
  {
    auto dropped = root.OnCancel([&] { runs += 100; });
  }
  root.Cancel();
  EXPECT_EQ(runs, 10);
}

TEST(SignalTest, CancelFromAnotherThreadWakesAWaiter) {
  Signal root(1h);
  Signal child(root, 1h);
  // A promise, not std::atomic::wait: MinGW's libstdc++ (GCC 12, no futex) can lose the
  // wake-up of an atomic wait that races with its notify, and the test would hang.
  std::promise<void> woken;
  auto subscription = child.OnCancel([&] { woken.set_value(); });
  std::jthread canceller([&] { root.Cancel(); });
  ASSERT_EQ(woken.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(child.Fired());
}

TEST(SignalTest, WaitMillisecondsRoundUpAndStayWithinTheSystemsCap) {
  using Clock = Signal::Clock;
  const Clock::time_point now{std::chrono::hours(1)};
  struct Case {
    const char* name;
    Clock::duration left;
    std::int64_t cap;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"deadline passed", -5s, 1000, 0},
      {"deadline now", 0ns, 1000, 0},
      {"one nanosecond rounds up to a whole millisecond", 1ns, 1000, 1},
      {"a fraction over a millisecond rounds up", 1500us, 1000, 2},
      {"whole milliseconds stay", 250ms, 1000, 250},
      {"a far deadline waits in pieces of the cap", 48h, 0x7FFFFFFF, 48LL * 3600 * 1000},
      {"the poll cap (INT_MAX)", Clock::duration::max() / 2, 0x7FFFFFFF, 0x7FFFFFFF},
      {"the Windows cap (INFINITE - 1)", 2000h, 0xFFFFFFFELL, 0xFFFFFFFELL},
      {"a cap of zero never waits", 10s, 0, 0},
  };
  for (const Case& c : cases) {
    const Clock::time_point deadline =
        c.left > Clock::duration::zero() && c.left > Clock::time_point::max() - now
            ? Clock::time_point::max()
            : now + c.left;
    EXPECT_EQ(MillisecondsUntil(deadline, c.cap, now), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qvn
