// RFC 3339 date-times held as instants since 0001-01-01T00:00:00Z.
#include "update/timestamp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace qvn::update {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Day counts in this file start from this date, so 0001-01-01 is day 0 and 0000-01-01 is day -366,
// year 0 being a leap year in the proleptic calendar.
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr sys_days kFirstDay = sys_days(std::chrono::year(1) / 1 / 1);

// Reads `count` ASCII digits at `at`; false when any of them is not a digit or the text ends.
bool ReadDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // Checked before any indexing, so a text that stops inside a field fails here instead of being
  // read past its end.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// A position past the end counts as a mismatch, which lets the parser probe for optional parts
// without testing the length first.
bool Is(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

std::unexpected<Error> Invalid() { return Fail("invalid RFC 3339 date-time"); }

}  // namespace

Result<Timestamp> ParseTimestamp(std::string_view text) {
  // Fixed positions: YYYY-MM-DDTHH:MM:SS
  int year, month, day, hour, minute, second;
  // The chain stops at the first mismatch and leaves later fields unset; they are read only once
  // the whole chain has succeeded.
  if (!ReadDigits(text, 0, 4, year) || !Is(text, 4, '-') || !ReadDigits(text, 5, 2, month) ||
      !Is(text, 7, '-') || !ReadDigits(text, 8, 2, day) || !Is(text, 10, 'T') ||
      !ReadDigits(text, 11, 2, hour) || !Is(text, 13, ':') || !ReadDigits(text, 14, 2, minute) ||
      !Is(text, 16, ':') || !ReadDigits(text, 17, 2, second)) {
    return Invalid();
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ReadDigits cannot produce a negative number, so upper bounds are enough for the time.
  // date.ok() refuses month 0 or 13 and days the month lacks, such as 2023-02-29.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return Invalid();

  std::size_t at = 19;
  std::int32_t nanos = 0;
  if (Is(text, at, '.')) {
    ++at;
    const std::size_t first = at;
    // The first digit is worth 100,000,000 ns and each next one a tenth of that: ".25" gives
    // 200,000,000 + 50,000,000. After nine digits the scale is 0, so the sum stays at or below
    // 999,999,999.
    std::int32_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      nanos += (text[at] - '0') * scale;  // digits past the ninth add 0
      scale /= 10;
      ++at;
    }
    if (at == first) return Invalid();
  }

  std::int64_t offset_seconds = 0;
  if (Is(text, at, 'Z')) {
    ++at;
  } else if (Is(text, at, '+') || Is(text, at, '-')) {
    int offset_hour, offset_minute;
    if (!ReadDigits(text, at + 1, 2, offset_hour) || !Is(text, at + 3, ':') ||
        !ReadDigits(text, at + 4, 2, offset_minute) || offset_hour > 23 || offset_minute > 59) {
      return Invalid();
    }
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds.
    offset_seconds = (offset_hour * 60 + offset_minute) * 60;
    if (text[at] == '-') offset_seconds = -offset_seconds;
    // Steps over the sign, two digits, the colon and two digits.
    at += 6;
  } else {
    return Invalid();
  }
  // Anything left after the offset, even a space or line break, makes the text invalid.
  if (at != text.size()) return Invalid();

  // The text gives local time at the offset; the instant is that time minus the offset.
  const std::int64_t day_number = (sys_days(date) - kFirstDay).count();
  const std::int64_t local = day_number * kSecondsPerDay + (hour * 60 + minute) * 60 + second;
  return Timestamp{local - offset_seconds, nanos};
}

std::string FormatTimestamp(Timestamp instant) {
  // A parsed instant can lie outside the four-digit years: 9999-12-31T23:59:59-01:00 falls in year
  // 10000 in UTC.
  const Timestamp earliest{
      (sys_days(std::chrono::year(0) / 1 / 1) - kFirstDay).count() * kSecondsPerDay, 0};
  const Timestamp latest{
      (sys_days(std::chrono::year(10000) / 1 / 1) - kFirstDay).count() * kSecondsPerDay - 1,
      999'999'999};
  instant = std::clamp(instant, earliest, latest);
  std::int64_t day_number = instant.seconds / kSecondsPerDay;
  std::int64_t second_of_day = instant.seconds % kSecondsPerDay;
  // Division truncates towards zero: -3600 seconds gives day 0 and second -3600, which becomes day
  // -1 and second 82800, that is 0000-12-31T23:00:00.
  if (second_of_day < 0) {  // round the day towards the past for instants before the zero one
    second_of_day += kSecondsPerDay;
    --day_number;
  }
  const std::chrono::year_month_day date{kFirstDay + days(day_number)};
  char text[64];
  int length = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
      static_cast<int>(second_of_day % 60));
  std::string result(text, static_cast<std::size_t>(length));
  if (instant.nanos != 0) {
    std::snprintf(text, sizeof text, ".%09d", static_cast<int>(instant.nanos));
    std::string fraction(text);
    // ".250000000" becomes ".25". The nonzero test above guarantees a digit remains after the
    // point.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    result += fraction;
  }
  return result + "Z";
}

Timestamp Now() {
  using namespace std::chrono;
  const auto since_unix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  const std::int64_t unix_day_number = (sys_days(1970y / January / 1) - kFirstDay).count();
  // floor, unlike duration_cast, rounds down before 1970 too, so the remainder taken below stays
  // within 0 to 999999999 ns.
  const auto whole = floor<seconds>(since_unix);
  return Timestamp{unix_day_number * kSecondsPerDay + whole.count(),
                   static_cast<std::int32_t>((since_unix - whole).count())};
}

}  // namespace qvn::update
