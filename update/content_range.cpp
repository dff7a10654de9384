// The expected header is written into a fixed buffer (three 64-bit numbers cannot overflow it)
// and compared with what the server sent.
#include "update/content_range.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace qvn::update {

bool HonoursRange(std::optional<std::string_view> header, std::int64_t first, std::int64_t last,
                  std::int64_t length) {
  if (!header) return false;
  // "bytes " + 3 numbers of at most 20 characters each + "-" + "/".
  std::array<char, 6 + 3 * 20 + 2> expected;
  char* end = expected.data() + expected.size();
  constexpr std::string_view kUnit = "bytes ";
  char* at = std::copy(kUnit.begin(), kUnit.end(), expected.data());
  at = std::to_chars(at, end, first).ptr;
  *at++ = '-';
  at = std::to_chars(at, end, last).ptr;
  *at++ = '/';
  at = std::to_chars(at, end, length).ptr;
  return *header ==
         std::string_view(expected.data(), static_cast<std::size_t>(at - expected.data()));
}

}  // namespace qvn::update
