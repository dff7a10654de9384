// The checked copy on real files: what it writes it reads back and hashes, from two threads as
// publish runs it, and a copy that reads back differently, or shorter, fails.
#include "cmd/qvn-release/verified_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/path_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "update/hex.h"
#include "update/integrity.h"

namespace qvn::release_tool {
namespace {

using testing::RandomBytes;
using testing::TempDir;

std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(VerifiedCopy, WritesOnOneThreadReadsBackOnAnotherAndHashesWhatItReadBack) {
  TempDir dir;
  // Blocks of odd sizes, larger than a read-back piece and over a background flush's interval.
  const std::string content = RandomBytes(VerifiedCopy::kFlushInterval + 3 * 1024 * 1024 + 5, 1);
  std::vector<std::string_view> blocks;
  for (std::size_t at = 0; at < content.size(); at += 1000003) {
    blocks.push_back(std::string_view(content).substr(at, 1000003));
  }
  auto copy = VerifiedCopy::Create(dir / "copy", 0644);
  ASSERT_TRUE(copy) << copy.error().message();
  std::thread writer([&] {
    for (std::string_view block : blocks) ASSERT_TRUE((*copy)->Write(Bytes(block)));
  });
  writer.join();  // Verify must follow the Write of its block; here all of them
  for (std::string_view block : blocks) {
    auto verified = (*copy)->Verify(Bytes(block));
    ASSERT_TRUE(verified) << verified.error().message();
  }
  auto digest = (*copy)->Finish();
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->bytes, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(update::HexEncode(digest->digest), update::HashText(Bytes(content)));
  EXPECT_TRUE(ReadWholeFile(dir / "copy", content.size()) == content) << "the copy's bytes";
}

TEST(VerifiedCopy, FailsWhenTheCopyReadsBackDifferentlyOrShort) {
  TempDir dir;
  const std::string block = RandomBytes(3 * VerifiedCopy::kPieceBytes, 2);
  const std::int64_t changed_at = VerifiedCopy::kPieceBytes + 12345;
  auto copy = VerifiedCopy::Create(dir / "copy", 0644);
  ASSERT_TRUE(copy) << copy.error().message();
  ASSERT_TRUE((*copy)->Write(Bytes(block)));
  // Something else changes one byte of the copy before it is read back (the same file,
  // rewritten in place).
  std::string changed = block;
  changed[changed_at] = static_cast<char>(changed[changed_at] ^ 0x20);
  testing::WriteBytes(dir / "copy", changed);
  auto verified = (*copy)->Verify(Bytes(block));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(),
            PathToUtf8(dir / "copy") +
                " reads back differently from what was written to it, at byte " +
                std::to_string(changed_at));

  // A block that was never written: the copy ends before it.
  auto short_copy = VerifiedCopy::Create(dir / "short", 0644);
  ASSERT_TRUE(short_copy);
  ASSERT_TRUE((*short_copy)->Write(Bytes(block).first(1000)));
  auto past_the_end = (*short_copy)->Verify(Bytes(block));
  ASSERT_FALSE(past_the_end);
  EXPECT_NE(past_the_end.error().message().find("short"), std::string::npos)
      << past_the_end.error().message();
}

}  // namespace
}  // namespace qvn::release_tool
