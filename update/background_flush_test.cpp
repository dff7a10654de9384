// The background flush's helper thread on a real file: every stop ends it, whether the helper is
// flushing, going back to its wait, or asleep; what it reports durable was written; a writer
// kept behind is never more than two intervals ahead of the disk, and a failed flush stops it.
#include "update/background_flush.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "tests/support/file_facts.h"
#include "tests/support/temp_dir.h"

namespace qvn::update {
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

// A writer far faster than the disk (each write is one byte, each flush a real one) is held
// back, so the bytes a flush may have to write stay bounded; and the flushes keep coming.
TEST(BackgroundFlush, AWriterKeptBehindIsNeverMoreThanTwoIntervalsAhead) {
  testing::TempDir dir;
  auto file = FileHandle::Create(dir / "flushed", 0644);
  ASSERT_TRUE(file) << file.error().message();
  constexpr std::int64_t kInterval = 8;
  constexpr std::int64_t kFrom = 100;  // bytes the file held before this writer
  BackgroundFlush flush(*file, kInterval, kFrom);
  EXPECT_EQ(flush.durable(), kFrom);
  for (std::int64_t total = kFrom + 1; total <= kFrom + 400; ++total) {
    ASSERT_TRUE(file->Write(Byte()));
    ASSERT_TRUE(flush.WrittenKeptBehind(total));
    ASSERT_LE(total - flush.durable(), 2 * kInterval) << total;
  }
  EXPECT_GT(flush.durable(), kFrom + 400 - 2 * kInterval - 1);
  EXPECT_TRUE(flush.Stop());
}

// A flush that fails ends the helper and reaches the writer, which is released from its wait
// instead of waiting for a flush that never comes; Stop reports the same failure.
TEST(BackgroundFlush, AFailedFlushReleasesTheWriterWithItsError) {
  testing::TempDir dir;
  FileHandle unflushable = testing::HandleThatCannotBeFlushed(dir.path());
  BackgroundFlush flush(unflushable, 4);
  Status written;
  for (std::int64_t total = 1; total <= 100 && written; ++total) {
    written = flush.WrittenKeptBehind(total);
  }
  ASSERT_FALSE(written) << "the writer must see the failed flush";
  EXPECT_EQ(flush.durable(), 0);
  const Status stopped = flush.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), written.error().message());
}

}  // namespace
}  // namespace qvn::update
