/*
 * Checks HonoursRange with one table of headers, each paired with the range and length asked for
 * and the verdict expected. Most refused rows differ from an accepted header by a single detail,
 * so a looser comparison fails on the row that names it.
 */
#include "update/content_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qvn::update {
namespace {

TEST(HonoursRangeTest, AcceptsOnlyTheExactHeader) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    // Optional, to keep an absent header apart from an empty one, and an owning string, so that a
    // header can hold a zero byte.
    std::optional<std::string> header;
    std::int64_t first, last, length;
    bool accepted;
  };
  // The extreme rows fill the number buffer furthest: the minimum takes 20 characters. Its row
  // also shows that only the text is compared, not whether the range makes sense. The row with an
  // explicit 19 is 18 characters plus a zero byte; without the count the literal would end at the
  // zero and match.
  const Case cases[] = {
      {"bytes 100-199/5000", 100, 199, 5000, true},
      {"bytes 0-0/1", 0, 0, 1, true},
      {"bytes 0-0/5000", 0, 0, 5000, true},
      {"bytes 9223372036854775806-9223372036854775807/9223372036854775807", kMax - 1, kMax, kMax,
       true},
      {"bytes -9223372036854775808--1/0", kMin, -1, 0, true},  // as the request was formatted
      {std::nullopt, 100, 199, 5000, false},
      {"", 100, 199, 5000, false},
      {"bytes 100-199/5001", 100, 199, 5000, false},
      {"bytes 100-199/*", 100, 199, 5000, false},
      {"bytes  100-199/5000", 100, 199, 5000, false},
      {"Bytes 100-199/5000", 100, 199, 5000, false},
      {"BYTES 100-199/5000", 100, 199, 5000, false},
      {"bytes 0100-199/5000", 100, 199, 5000, false},
      {"bytes 100-0199/5000", 100, 199, 5000, false},
      {"bytes 100-199/05000", 100, 199, 5000, false},
      {"bytes +100-199/5000", 100, 199, 5000, false},
      {"bytes 100-199/5000 ", 100, 199, 5000, false},
      {" bytes 100-199/5000", 100, 199, 5000, false},
      {"bytes 100-199/5000\r", 100, 199, 5000, false},
      {"bytes 100-199/5000\n", 100, 199, 5000, false},
      {std::string("bytes 100-199/5000\0", 19), 100, 199, 5000, false},
      {"bytes 100 - 199/5000", 100, 199, 5000, false},
      {"bytes 100-200/5000", 100, 199, 5000, false},
      {"bytes 99-199/5000", 100, 199, 5000, false},
      {"bytes=100-199/5000", 100, 199, 5000, false},
      {"bytes 100-199", 100, 199, 5000, false},
      {"100-199/5000", 100, 199, 5000, false},
      {"bytes 199-100/5000", 100, 199, 5000, false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> header;
    // The view borrows the string in the table, which outlives the call.
    if (c.header) header = *c.header;
    EXPECT_EQ(HonoursRange(header, c.first, c.last, c.length), c.accepted)
        << (c.header ? *c.header : "(absent)");
  }
}

}  // namespace
}  // namespace qvn::update
