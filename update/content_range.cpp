// The expected header is written into a fixed buffer (three 64-bit numbers cannot overflow it)
// and compared with what the server sent.
#include "update/content_range.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace qvn::update {

bool HonoursRange(std::optional<std::string_view> header, std::int64_t first, std::int64_t last,
                  std::int64_t length) {
  if (!header) return false;
  // "bytes " + 3 numbers of at most 20 characters each + "-" + "/".
  std::array<char, 6 + 3 * 20 + 2> expected;
  char* end = expected.data() + expected.size();
  constexpr std::string_view kUnit = "bytes ";
  char* at = std::copy(kUnit.begin(), kUnit.end(), expected.data());
  // Each step checks the room left, so no path can write past the buffer.
  auto number = [&](std::int64_t value) {
    auto [next, error] = std::to_chars(at, end, value);
    at = next;
    return error == std::errc{};
  };
  auto mark = [&](char c) {
    if (at == end) return false;
    *at++ = c;
    return true;
  };
  if (!(number(first) && mark('-') && number(last) && mark('/') && number(length))) return false;
  return *header ==
         std::string_view(expected.data(), static_cast<std::size_t>(at - expected.data()));
}

}  // namespace qvn::update
