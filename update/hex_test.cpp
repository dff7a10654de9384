/*
 * Checks the hexadecimal conversion in both directions, including empty input, and that malformed
 * text gives one fixed error.
 */
#include "update/hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvn::update {
namespace {

TEST(Hex, EncodesLowercaseHighNibbleFirst) {
  // 0x00 and 0x0f would show a dropped leading zero, 0xa0 and 0x5c swapped nibbles.
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexEncode(bytes), "000fa0ff5c");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(Hex, DecodesEitherLetterCase) {
  const std::vector<std::uint8_t> expected = {0xab, 0xcd, 0xef, 0x09};
  for (const char* text : {"abcdef09", "ABCDEF09", "aBcDeF09"}) {
    auto decoded = HexDecode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, expected) << text;
  }
  auto empty = HexDecode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
  // "abc", "0" and "ab\n" have an odd length; the others are even and fail on a character, in
  // either place of a pair.
  for (const char* text : {"abc", "0", "0g", "g0", "12 4", "0x12", "ab\n", "zz"}) {
    auto decoded = HexDecode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().message(), "invalid hexadecimal text");
  }
}

}  // namespace
}  // namespace qvn::update
