// Hexadecimal text: two digits per byte, high nibble first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvn::update {

// Lowercase hexadecimal of the bytes; a SHA-256 digest becomes hash text.
std::string HexEncode(std::span<const std::uint8_t> bytes);

// The bytes written by `text`, digits in either letter case. Fails with "invalid hexadecimal
// text" on an odd length or any character that is not a hexadecimal digit.
[[nodiscard]] Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace qvn::update
