// Standard base64 (RFC 4648 section 4: A-Z a-z 0-9 + /, padded with '=').
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvn::update {

// Padded standard base64 of the bytes.
std::string Base64Encode(std::span<const std::uint8_t> bytes);

// The bytes written by `text`. The text must be whole four-character groups of the standard
// alphabet, the last group padded with one or two '=' when the byte count is not a multiple of
// three. Fails with "invalid base64 text" on a length that is not a multiple of four, a character
// outside the alphabet (white space and line breaks included), '=' anywhere but at the end, or
// missing padding. Unused low bits of the last character are ignored, as RFC 4648 allows.
[[nodiscard]] Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace qvn::update
