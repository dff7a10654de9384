/*
 * Checks the base64 encoder and decoder against each other and against fixed texts. Known pairs
 * are tested in both directions, and longer generated input goes through a round trip at each
 * padding length. Malformed texts must fail with the one error message callers see, while stray
 * low bits in a final character are accepted.
 */
#include "update/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::update {
namespace {

std::vector<std::uint8_t> BytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(BytesOf(plain)), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, BytesOf(plain)) << encoded;
  }
}

TEST(Base64, EveryByteValueRoundTripsThroughTheWholeAlphabet) {
  std::vector<std::uint8_t> bytes;
  for (int round = 0; round < 3; ++round) {
    // The multiplication binds first, so the rounds XOR with 0, 85 and 170, which varies how
    // neighbouring bytes fall into sextets.
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(b ^ round * 85));
  }
  const std::string text = Base64Encode(bytes);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  // 768 bytes divide by three, so the lengths 768, 767 and 766 end in no, one and two '='.
  for (std::size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(length));
    auto decoded = Base64Decode(Base64Encode(part));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, part);
  }
}

TEST(Base64, RefusesAnythingButPaddedStandardText) {
  const char* cases[] = {
      "Zg",     // padding missing
      "Zm8",    // padding missing
      "Zg=",    // padding short
      "Zm9\n",  // line breaks and white space, in otherwise well-sized text
      "Zm9v\r\nZm", "Zm 9", " Zm9",
      "Zm9-",  // URL-safe alphabet
      "Zm9_",
      "Zg==Zg==",  // padding inside the text
      "Z===",       "====", "=Zm9", "Zm9v====", "Zm9v\xc3\xa4==",
  };
  for (const char* text : cases) {
    auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded.has_value()) << '"' << text << '"';
    EXPECT_EQ(decoded.error().message(), "invalid base64 text");
  }
}

// 'h' is 33 where 'g' is 32: 25 * 64 + 33 = 1633, and 1633 >> 4 is still 102, 'f'.
TEST(Base64, IgnoresUnusedLowBitsOfTheLastCharacter) {
  // "Zh==" differs from "Zg==" only in bits that carry no data.
  auto decoded = Base64Decode("Zh==");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, BytesOf("f"));
}

}  // namespace
}  // namespace qvn::update
