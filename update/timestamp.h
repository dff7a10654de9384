// Points in time as instants, independent of the offset a text wrote them with; RFC 3339 texts.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvn::update {

// An instant: whole seconds since 0001-01-01T00:00:00Z plus nanoseconds (0 to 999999999).
// The default value is that zero instant, which a release leaves when it has no "expires".
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;

  bool IsZero() const { return seconds == 0 && nanos == 0; }
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Parses an RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional fraction ('.' and one or more
// digits; digits past nanoseconds are dropped), then "Z" or +HH:MM / -HH:MM. Month, day of the
// month (leap years included), hour < 24, minute < 60, second < 60 and the offset's hour < 24
// and minute < 60 are range-checked. 'T' and 'Z' must be upper case.
// Fails with "invalid RFC 3339 date-time" for anything else.
[[nodiscard]] Result<Timestamp> ParseTimestamp(std::string_view text);

// The instant in UTC as RFC 3339, "2099-12-31T22:59:59Z", with a fraction (trailing zeros cut)
// only when nanos is not 0. An instant before year 0000 or after year 9999, which four digits
// cannot write, is clamped to the first or last instant of that range.
std::string FormatTimestamp(Timestamp instant);

// The wall clock's current instant.
Timestamp Now();

}  // namespace qvn::update
