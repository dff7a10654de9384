// The background flush's helper thread on a real file: every stop ends it, whether the helper is
// flushing, going back to its wait, or asleep, and what it reports durable was written.
#include "cmd/qvn-release/background_flush.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace qvn::release_tool {
namespace {

std::span<const std::byte> Byte() {
  static const std::byte one{'x'};
  return std::span(&one, 1);
}

// Thousands of short lives, each stopped while its helper is somewhere else in its loop: a stop
// request that the helper misses between its test and its sleep hangs Stop (and the test) for
// ever. A flush due at every count keeps the helper going back to its wait at the moment of the
// stop in some of them; nothing is written, so that each flush is quick.
TEST(BackgroundFlush, EveryStopEndsTheHelperWhereverItIs) {
  testing::TempDir dir;
  auto file = FileHandle::Create(dir / "flushed", 0644);
  ASSERT_TRUE(file) << file.error().message();
  constexpr int kLives = 5000;
  std::int64_t counted = 0;
  for (int life = 0; life < kLives; ++life) {
    BackgroundFlush flush(*file, 1);
    for (int i = 0; i < life % 4; ++i) flush.Written(++counted);
    ASSERT_TRUE(flush.Stop()) << "life " << life;
    EXPECT_LE(flush.durable(), counted);
  }
}

TEST(BackgroundFlush, ReportsWhatAFinishedFlushCovered) {
  testing::TempDir dir;
  auto file = FileHandle::Create(dir / "flushed", 0644);
  ASSERT_TRUE(file) << file.error().message();
  BackgroundFlush flush(*file, 4);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(file->Write(Byte()));
    flush.Written(i);
  }
  ASSERT_TRUE(flush.Stop());
  EXPECT_EQ(flush.durable(), 0) << "under the interval: nothing was flushed in the background";
  ASSERT_TRUE(flush.Stop()) << "a second stop is harmless";
}

}  // namespace
}  // namespace qvn::release_tool
