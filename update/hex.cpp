// Hexadecimal encoding and decoding.
#include "update/hex.h"

namespace qvn::update {
namespace {

// The value 0 to 15 of one digit, or -1 for anything else, which the caller must test before
// shifting.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0x5c gives '5', then 'c'.
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
  return text;
}

Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  // Must come before the loop, which reads text[i + 1] without a bounds check of its own.
  if (text.size() % 2 != 0) return Fail("invalid hexadecimal text");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = DigitValue(text[i]);
    const int low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) return Fail("invalid hexadecimal text");
    // Both values are 0 to 15 here: "ab" gives 10 << 4 | 11 = 0xab.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace qvn::update
