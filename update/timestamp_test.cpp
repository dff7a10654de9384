/*
 * Checks that parsing maps texts to instants on a scale starting at 0001-01-01T00:00:00Z, and that
 * formatting and the clock use the same scale. Most checks go through a helper that parses a text
 * expected to be valid, then compare instants, their fields or the text formatted from them.
 * Refused texts go to ParseTimestamp directly, so that the error message can be compared as well.
 */
#include "update/timestamp.h"

#include <gtest/gtest.h>

namespace qvn::update {
namespace {

// A text that fails to parse marks the test as failed but lets it run on with {-1, -1}, a value no
// parsed text yields, since parsed nanos are never negative.
Timestamp Parse(const char* text) {
  auto parsed = ParseTimestamp(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Timestamp{-1, -1});
}

TEST(Timestamp, ZeroInstantIsRecognisedWhateverTheOffset) {
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_TRUE(Parse("0001-01-01T00:00:00Z").IsZero());
  EXPECT_TRUE(Parse("0001-01-01T00:00:00+00:00").IsZero());
  EXPECT_TRUE(Parse("0001-01-01T00:00:00.000-00:00").IsZero());
  EXPECT_TRUE(Parse("0001-01-01T05:30:00+05:30").IsZero());
  // Local time is -3600 seconds on this scale; subtracting the offset of -3600 gives 0.
  EXPECT_TRUE(Parse("0000-12-31T23:00:00-01:00").IsZero());
  EXPECT_FALSE(Parse("0001-01-01T00:00:00.000000001Z").IsZero());
  EXPECT_FALSE(Parse("0001-01-01T00:00:00+01:00").IsZero());
}

TEST(Timestamp, OffsetsGiveTheSameInstant) {
  EXPECT_EQ(Parse("2099-12-31T23:59:59+01:00"), Parse("2099-12-31T22:59:59Z"));
  EXPECT_EQ(Parse("2024-03-01T01:30:00+02:00"), Parse("2024-02-29T23:30:00Z"));
  // A negative offset is added to reach UTC: 20:15 plus 3:45 is midnight, which here also changes
  // the year.
  EXPECT_EQ(Parse("2023-12-31T20:15:00-03:45"), Parse("2024-01-01T00:00:00Z"));
  // Later by text but earlier as an instant.
  EXPECT_LT(Parse("2030-01-01T10:00:00+09:00"), Parse("2030-01-01T02:00:00Z"));
}

TEST(Timestamp, FractionsOrderInstantsAndAreCutAtNanoseconds) {
  EXPECT_LT(Parse("2020-01-01T00:00:00Z"), Parse("2020-01-01T00:00:00.000000001Z"));
  // Seconds are compared before nanos, so the largest fraction still sorts below the next whole
  // second.
  EXPECT_LT(Parse("2020-01-01T00:00:00.999999999Z"), Parse("2020-01-01T00:00:01Z"));
  EXPECT_EQ(Parse("2020-01-01T00:00:00.5Z").nanos, 500000000);
  // The tenth digit is dropped, not rounded; rounding would give 123456790.
  EXPECT_EQ(Parse("2020-01-01T00:00:00.1234567899Z").nanos, 123456789);
}

TEST(Timestamp, CalendarKnowsMonthLengthsAndLeapYears) {
  for (const char* text : {"2024-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2023-04-30T00:00:00Z",
                           "2023-12-31T23:59:59Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_TRUE(ParseTimestamp(text).has_value()) << text;
  }
  // Two days apart because 29 February lies between them; the same dates in 2023 are one day
  // apart.
  EXPECT_EQ(Parse("2024-03-01T00:00:00Z").seconds - Parse("2024-02-28T00:00:00Z").seconds,
            2 * 86400);
  EXPECT_EQ(Parse("2023-03-01T00:00:00Z").seconds - Parse("2023-02-28T00:00:00Z").seconds, 86400);
}

TEST(Timestamp, RefusesWhatIsNotAnRfc3339DateTime) {
  const char* cases[] = {
      "",
      "2020-01-01",
      "2020-01-01T00:00:00",   // no offset
      "2020-01-01 00:00:00Z",  // space for T
      "2020-01-01t00:00:00Z",
      "2020-01-01T00:00:00z",
      "2020-1-01T00:00:00Z",
      "20200-01-01T00:00:00Z",
      "2020-00-10T00:00:00Z",
      "2020-13-10T00:00:00Z",
      "2020-01-00T00:00:00Z",
      "2020-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2020-01-01T24:00:00Z",
      "2020-01-01T23:60:00Z",
      "2020-01-01T23:59:60Z",
      "2020-01-01T00:00:00.Z",
      "2020-01-01T00:00:00,5Z",
      "2020-01-01T00:00:00+24:00",
      "2020-01-01T00:00:00+01:60",
      "2020-01-01T00:00:00+0100",
      "2020-01-01T00:00:00+01",
      "2020-01-01T00:00:00Z ",
      "2020-01-01T00:00:00Z\n",
      "2020-01-01T00:00:00+01:00Z",
      "+2020-01-01T00:00:00Z",
      "2020-01-01T0a:00:00Z",
  };
  // Each entry must give the same message, whichever check refuses it. ASSERT ends the test at the
  // first accepted text, because error() may not be read from a result that holds a value.
  for (const char* text : cases) {
    auto parsed = ParseTimestamp(text);
    ASSERT_FALSE(parsed.has_value()) << '"' << text << '"';
    EXPECT_EQ(parsed.error().message(), "invalid RFC 3339 date-time");
  }
}

TEST(Timestamp, FormatsInUtcAndParsesBack) {
  EXPECT_EQ(FormatTimestamp(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTimestamp(Parse("2099-12-31T23:59:59+01:00")), "2099-12-31T22:59:59Z");
  // 12:34:56 plus 30 minutes is 13:04:56 in UTC, and ".250" loses its trailing zero.
  EXPECT_EQ(FormatTimestamp(Parse("2024-02-29T12:34:56.250-00:30")), "2024-02-29T13:04:56.25Z");
  // The first and last texts are the ends of the range FormatTimestamp clamps to, so they must
  // come back unchanged.
  for (const char* text : {"0000-01-01T00:00:00Z", "1969-12-31T23:59:59.000000001Z",
                           "1970-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    EXPECT_EQ(FormatTimestamp(Parse(text)), text);
  }
}

TEST(Timestamp, NowIsOnTheSameScale) {
  // An unshifted Unix count would land in the first century, so the lower bound catches a missing
  // 1970 offset. The test relies on the machine's clock being set between 2024 and 2200.
  const Timestamp now = Now();
  EXPECT_GT(now, Parse("2024-01-01T00:00:00Z"));
  EXPECT_LT(now, Parse("2200-01-01T00:00:00Z"));
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
}

}  // namespace
}  // namespace qvn::update
