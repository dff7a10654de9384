#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

#include "tests/support/windows_command_lines.h"

namespace qvn {
namespace {

TEST(WindowsCommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\path\\", "C:\\path\\"},  // no quoting, so trailing backslashes stay single
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\\"slash", "\"back\\\\\\\"slash\""},
      {"a\\\\b", "a\\\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.argument), c.quoted) << c.argument;
}

TEST(WindowsCommandLineTest, QuotesTheProgramNameByItsOwnRules) {
  struct Case {
    std::string program;
    std::string quoted;
  };
  const Case cases[] = {
      {"C:\\q\\game.exe", "C:\\q\\game.exe"},
      {"C:\\Program Files\\q\\game.exe", "\"C:\\Program Files\\q\\game.exe\""},
      {"C:\\a b\\", "\"C:\\a b\\\""},  // backslashes stay single even before the quote
      {"", "\"\""},
      {"a\"b", "ab"},  // no file name holds a quote; none can be written
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteWindowsProgramName(c.program), c.quoted) << c.program;
  }
}

TEST(WindowsCommandLineTest, SplitsAsTheCRuntimeDoes) {
  for (const auto& c : testing::WindowsCommandLineCases()) {
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.arguments) << c.line;
  }
}

// What the launcher splits from its own command line, quoted for the game, splits back into
// the same arguments in the game.
TEST(WindowsCommandLineTest, SplitArgumentsQuotedAgainSplitTheSame) {
  for (const auto& c : testing::WindowsCommandLineCases()) {
    std::vector<std::string> split = SplitWindowsCommandLine(c.line);
    EXPECT_EQ(SplitWindowsCommandLine(BuildWindowsCommandLine(split)), split) << c.line;
  }
}

TEST(WindowsCommandLineTest, SplitGivesBackWhatBuildWrote) {
  const std::vector<std::vector<std::string>> lists = {
      {"C:\\Users\\J\xC3\xB6rg\\Spiele\\Quorvane \xE2\x82\xAC\\game.exe"},
      {"C:\\Spiele\\Q\\", "--name", "Player One", ""},
      {"game.exe", "\"", "\\", "\\\\", "a\\\"b", "end\\", "x y\\", "\t", "\n"},
      {"game.exe", "\"\"quoted\"\"", "a b \" c", "\\\\server\\share\\"},
  };
  for (const auto& arguments : lists) {
    EXPECT_EQ(SplitWindowsCommandLine(BuildWindowsCommandLine(arguments)), arguments);
  }
}

}  // namespace
}  // namespace qvn
