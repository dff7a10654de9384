#include "platform/utf16.h"

#include <gtest/gtest.h>

namespace qvn {
namespace {

TEST(Utf16Test, RoundTripsEveryPlane) {
  const std::string text = "Quorvane \xE2\x82\xAC J\xC3\xB6rg \xF0\x9F\x8E\xAE end";
  auto wide = Utf8ToUtf16(text);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide, u"Quorvane \u20AC J\u00F6rg \U0001F3AE end");
  EXPECT_EQ(Utf16ToUtf8(*wide), text);
}

TEST(Utf16Test, RefusesMalformedInput) {
  const char* bad_utf8[] = {
      "\xC0\xAF",          // overlong '/'
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xE2\x82",          // cut short
      "\x80",              // stray continuation byte
  };
  for (const char* text : bad_utf8) EXPECT_FALSE(Utf8ToUtf16(text).has_value()) << text;
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, u'\xD800')).has_value());
  EXPECT_FALSE(Utf16ToUtf8(std::u16string(1, u'\xDC00')).has_value());
}

}  // namespace
}  // namespace qvn
