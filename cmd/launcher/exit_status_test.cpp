/*
 * Checks the text made from exit codes on both sides of the switch to hexadecimal, and which
 * release key texts DecodeReleaseKey accepts.
 */
#include "cmd/launcher/exit_status.h"

#include <gtest/gtest.h>

#include "cmd/launcher/launch.h"

namespace qvn::launcher {
namespace {

TEST(ExitStatusTest, DecimalBelow0x10000HexFromThere) {
  EXPECT_EQ(ExitStatusText(1), "exit status 1");
  EXPECT_EQ(ExitStatusText(0xFFFF), "exit status 65535");
  EXPECT_EQ(ExitStatusText(0x10000), "exit status 0x10000");
  EXPECT_EQ(ExitStatusText(0xC0000005), "exit status 0xc0000005");
  EXPECT_EQ(ExitStatusText(0xFFFFFFFF), "exit status 0xffffffff");
}

TEST(ReleaseKeyTest, AcceptsExactly64HexDigitsOfEitherCase) {
  const std::string lower(64, 'a');
  struct Case {
    std::string text;
    bool accepted;
  };
  // One key is 64 digits, and a comma joins further keys. The lengths 62 and 66 decode to whole
  // bytes (31 and 33), so only a length check refuses them; a repeated key and an empty part after
  // a comma are refused too.
  const Case cases[] = {
      {lower, true},
      {"0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789abcdefABCD", true},
      {"", false},
      {std::string(63, 'a'), false},
      {std::string(66, 'a'), false},
      {std::string(62, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {lower + "," + std::string(64, 'b'), true},
      {lower + "," + lower, false},
      {lower + ",", false},
  };
  for (const Case& c : cases) {
    auto key = DecodeReleaseKey(c.text);
    EXPECT_EQ(key.has_value(), c.accepted) << '"' << c.text << '"';
    if (key) {
      // Each key decodes to 32 bytes, so two give 64.
      EXPECT_EQ(key->size() % 32, 0u);
    }
  }
}

}  // namespace
}  // namespace qvn::launcher
