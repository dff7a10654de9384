#include "platform/paced_reads.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qvn {
namespace {

using namespace std::chrono_literals;
using Clock = PacedReads::Clock;

// A reader that reads whenever it may and waits exactly as long as it is told to takes one
// window per round trip (plus the window it starts with), whatever size its reads are.
TEST(PacedReadsTest, KeepsToAWindowPerRoundTrip) {
  struct Case {
    const char* name;
    std::int64_t window;
    std::chrono::microseconds round_trip;
    std::size_t read;
  };
  const Case cases[] = {
      {"reads smaller than the window", 64 * 1024, 20ms, 16 * 1024},
      {"reads larger than the window", 16 * 1024, 40ms, 64 * 1024},
      {"a round trip under a millisecond counts as one", 32 * 1024, 100us, 8 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedReads reads;
    auto now = Clock::time_point{};
    const auto end = now + 2s;
    std::int64_t taken = 0;
    while (now < end) {
      PacedReads::Next next = reads.Take(now, c.window, c.round_trip, c.read);
      if (next.bytes == 0) {
        ASSERT_GT(next.wait, Clock::duration::zero());
        now += next.wait;
        continue;
      }
      EXPECT_LE(next.bytes, static_cast<std::size_t>(c.window));
      taken += static_cast<std::int64_t>(next.bytes);
    }
    const double round_trips =
        2e6 / static_cast<double>(std::max<std::int64_t>(c.round_trip.count(), 1000));
    const double expected = static_cast<double>(c.window) * (round_trips + 1);
    EXPECT_NEAR(static_cast<double>(taken), expected, static_cast<double>(c.window) + 64 * 1024);
  }
}

TEST(PacedReadsTest, APauseAllowsOneWindowAtMost) {
  PacedReads reads;
  auto now = Clock::time_point{};
  EXPECT_EQ(reads.Take(now, 10'000, 10ms, 10'000).bytes, 10'000u);
  now += 1h;
  EXPECT_EQ(reads.Take(now, 10'000, 10ms, 10'000).bytes, 10'000u);
  PacedReads::Next next = reads.Take(now, 10'000, 10ms, 10'000);
  EXPECT_EQ(next.bytes, 0u);
  EXPECT_EQ(next.wait, 10ms);
}

}  // namespace
}  // namespace qvn
