// The acceptance test of a byte-range answer's "Content-Range" header.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn::update {

// True only when `header` is present and reads exactly "bytes <first>-<last>/<length>", each
// number in plain decimal as std::to_string writes it: byte for byte, so another whole length,
// an asterisk for it, extra spaces, other letter case or leading zeros are all refused. Pure:
// no allocation, safe on any input.
bool HonoursRange(std::optional<std::string_view> header, std::int64_t first, std::int64_t last,
                  std::int64_t length);

}  // namespace qvn::update
