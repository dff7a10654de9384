#include "platform/queue_delay_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace qvn {
namespace {

using namespace std::chrono_literals;
using Clock = QueueDelayWindow::Clock;
using Microseconds = QueueDelayWindow::Microseconds;

// A bottleneck of `bits_per_second` with `base` round trip: a window beyond what the path holds
// waits in its queue. Returns the queueing delay that `window` bytes in flight cause.
Microseconds QueueFor(double window, double bits_per_second, Microseconds base) {
  const double bytes_per_us = bits_per_second / 8 / 1e6;
  const double held = bytes_per_us * static_cast<double>(base.count());
  return Microseconds(static_cast<std::int64_t>(std::max(0.0, window - held) / bytes_per_us));
}

struct LinkCase {
  const char* name;
  double megabits;
  Microseconds base;
};

// The window settles where the link is full and its queue near the target, from a start far
// below, on home links of every rate and base round trip.
TEST(QueueDelayWindowTest, FillsTheLinkWithASmallQueue) {
  const LinkCase cases[] = {
      {"5 Mbit, 20 ms", 5, 20ms},     {"20 Mbit, loopback", 20, 100us},
      {"20 Mbit, 20 ms", 20, 20ms},   {"100 Mbit, 1 ms", 100, 1ms},
      {"100 Mbit, 40 ms", 100, 40ms}, {"100 Mbit, 80 ms", 100, 80ms},
  };
  for (const LinkCase& link : cases) {
    SCOPED_TRACE(link.name);
    QueueDelayWindow window;
    auto now = Clock::time_point{};
    Microseconds queue{0};
    double worst_late_queue = 0;
    double least_late_rate = 1e18;
    for (auto elapsed = 0ms; elapsed < 20s; elapsed += 10ms) {
      now += 10ms;
      window.Update(now, {link.base + queue, link.base});
      ASSERT_TRUE(window.bytes().has_value());
      const auto bytes = static_cast<double>(*window.bytes());
      queue = QueueFor(bytes, link.megabits * 1e6, link.base);
      if (elapsed >= 10s) {
        worst_late_queue = std::max(worst_late_queue, static_cast<double>(queue.count()));
        const double rate =
            std::min(bytes * 8 / static_cast<double>((link.base + queue).count()), link.megabits);
        least_late_rate = std::min(least_late_rate, rate);
      }
    }
    EXPECT_LE(worst_late_queue, 2.0 * static_cast<double>(QueueDelayWindow::kTarget.count()));
    EXPECT_GE(least_late_rate, 0.9 * link.megabits);
  }
}

TEST(QueueDelayWindowTest, ReachesItsBoundsWhenTheQueueStaysOnOneSide) {
  struct Case {
    const char* name;
    Microseconds queue;
    std::int64_t bytes;
  };
  const Case cases[] = {
      {"no queue: the window opens up to its largest", 0us, QueueDelayWindow::kMaximumBytes},
      {"a standing queue: the window closes down to its least", 80ms,
       QueueDelayWindow::kMinimumBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueDelayWindow window;
    auto now = Clock::time_point{};
    for (int i = 0; i < 2000; ++i) {
      now += 10ms;
      window.Update(now, {20ms + c.queue, 20ms});
    }
    EXPECT_EQ(window.bytes(), c.bytes);
  }
}

// The base is the least round trip the transport reports, also when the estimate never came
// down to it (the download's queue was there from its first sample).
TEST(QueueDelayWindowTest, MeasuresTheQueueFromTheLeastRoundTrip) {
  QueueDelayWindow window;
  auto now = Clock::time_point{};
  for (int i = 0; i < 20; ++i) {
    now += 10ms;
    window.Update(now, {35ms, 20ms});
  }
  EXPECT_EQ(window.queueing_delay(), 15ms);
  EXPECT_LT(window.bytes().value(), QueueDelayWindow::kInitialBytes);
}

TEST(QueueDelayWindowTest, SamplesCloserThanTheIntervalAndLongGapsCountAsLittle) {
  QueueDelayWindow window;
  auto now = Clock::time_point{};
  window.Update(now, {20ms, 20ms});
  EXPECT_FALSE(window.Due(now + 1ms));
  EXPECT_TRUE(window.Due(now + 5ms));
  // A minute between two requests counts as a tenth of a second: the window grows by a quarter
  // per round trip at most, that is five round trips of 20 ms here, not three thousand.
  window.Update(now + 1min, {20ms, 20ms});
  EXPECT_LE(window.bytes().value(), QueueDelayWindow::kInitialBytes * 1.25 + 1);
}

// However long the queue, the window holds a few of the connection's largest segments: a
// sender that may not send a whole one waits for a timer of up to minutes (loopback's segments
// are 64 KiB, larger than the window's start).
TEST(QueueDelayWindowTest, NeverClosesBelowAFewSegments) {
  QueueDelayWindow window;
  auto now = Clock::time_point{};
  window.Update(now, {20ms, 20ms, 65483});
  EXPECT_EQ(window.bytes(), QueueDelayWindow::kSegmentsAtLeast * 65483);
  for (int i = 0; i < 1000; ++i) {
    now += 10ms;
    window.Update(now, {200ms, 20ms, 1448});
  }
  EXPECT_EQ(window.bytes(), QueueDelayWindow::kSegmentsAtLeast * 65483);
}

// Between two responses the window is halved, never below its least: the next response's first
// flight leaves the server at once, so only half the window may queue.
TEST(QueueDelayWindowTest, APauseHalvesTheWindow) {
  QueueDelayWindow window;
  window.Pause();
  EXPECT_EQ(window.bytes(), QueueDelayWindow::kInitialBytes / 2);
  for (int i = 0; i < 10; ++i) window.Pause();
  EXPECT_EQ(window.bytes(), QueueDelayWindow::kMinimumBytes);
}

TEST(QueueDelayWindowTest, LetsGoWhenTheTransportGivesNoRoundTrips) {
  QueueDelayWindow window;
  auto now = Clock::time_point{};
  for (auto elapsed = 0ms; elapsed < QueueDelayWindow::kNoRoundTripsFor; elapsed += 10ms) {
    window.Update(now + elapsed, {0us, 20ms});
    EXPECT_EQ(window.bytes(), QueueDelayWindow::kInitialBytes);
  }
  window.Update(now + QueueDelayWindow::kNoRoundTripsFor, {0us, 20ms});
  EXPECT_FALSE(window.bytes().has_value());
  EXPECT_FALSE(window.Due(now + 1h));
}

}  // namespace
}  // namespace qvn
