#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvn {
namespace {

TEST(Utf16Test, ValidTextIsPlainUtf8InEveryPlane) {
  const std::string text = "Quorvane \xE2\x82\xAC J\xC3\xB6rg \xF0\x9F\x8E\xAE end";
  EXPECT_EQ(Wtf8ToUtf16(text), u"Quorvane \u20AC J\u00F6rg \U0001F3AE end");
  EXPECT_EQ(Utf16ToWtf8(u"Quorvane \u20AC J\u00F6rg \U0001F3AE end"), text);
}

TEST(Utf16Test, UnpairedSurrogatesHaveTheirOwnForm) {
  struct Case {
    std::u16string utf16;
    std::string wtf8;
  };
  const Case cases[] = {
      {u"a\xD800z", "a\xED\xA0\x80z"},
      {u"\xDBFF", "\xED\xAF\xBF"},                              // a high one at the end
      {u"\xDC00x", "\xED\xB0\x80x"},                            // a low one at the start
      {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},            // the pair's halves reversed
      {u"\xD800\xD800\xDC00", "\xED\xA0\x80\xF0\x90\x80\x80"},  // a lone one, then a pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToWtf8(c.utf16), c.wtf8);
    EXPECT_EQ(Wtf8ToUtf16(c.wtf8), c.utf16);
  }
}

// Every sequence of up to three units drawn from the edges of each encoding length and of the
// surrogate ranges comes back unchanged.
TEST(Utf16Test, EverySixteenBitSequenceComesBackUnchanged) {
  const std::vector<char16_t> units = {0,      u'a',   0x7F,   0x80,   0x7FF,  0x800,  0xD7FF,
                                       0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  std::vector<std::u16string> sequences = {u""};
  for (int length = 0; length < 3; ++length) {
    std::vector<std::u16string> longer;
    for (const std::u16string& sequence : sequences) {
      for (char16_t unit : units) longer.push_back(sequence + unit);
    }
    for (const std::u16string& sequence : longer) {
      std::string wtf8 = Utf16ToWtf8(sequence);
      ASSERT_EQ(Wtf8ToUtf16(wtf8), sequence) << wtf8;
      ASSERT_EQ(Wtf8ToUtf16Lenient(wtf8), sequence) << wtf8;
    }
    sequences = std::move(longer);
  }
}

TEST(Utf16Test, RefusesWhatIsNotTheFormOfAnySequence) {
  const char* bad[] = {
      "\xC0\xAF",                  // overlong '/'
      "\xE0\x80\xAF",              // overlong '/' in three bytes
      "\xF4\x90\x80\x80",          // past U+10FFFF
      "\xE2\x82",                  // cut short
      "\x80",                      // stray continuation byte
      "\xFF",                      // never a lead byte
      "\xED\xA0\x80\xED\xB0\x80",  // a pair written as two 3-byte forms
  };
  for (const char* text : bad) EXPECT_FALSE(Wtf8ToUtf16(text).has_value()) << text;
}

TEST(Utf16Test, LenientDecodingReplacesMalformedBytesAndJoinsSplitPairs) {
  EXPECT_EQ(Wtf8ToUtf16Lenient("a\x80z"), u"a\uFFFDz");
  EXPECT_EQ(Wtf8ToUtf16Lenient("\xE2\x82"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Wtf8ToUtf16Lenient("\xED\xA0\x80\xED\xB0\x80"), u"\U00010000");
}

}  // namespace
}  // namespace qvn
