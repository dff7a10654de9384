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
  { auto dropped = root.OnCancel([&] { runs += 100; }); }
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

}  // namespace
}  // namespace qvn
