#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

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

TEST(WindowsCommandLineTest, SplitGivesBackWhatBuildWrote) {
  const std::vector<std::vector<std::string>> lists = {
      {"C:\\Users\\J\xC3\xB6rg\\Spiele\\Quorvane \xE2\x82\xAC\\game.exe"},
      {"game.exe", "--name", "Player One", ""},
      {"game.exe", "\"", "\\", "\\\\", "a\\\"b", "end\\", "x y\\", "\t", "\n"},
      {"game.exe", "\"\"quoted\"\"", "a b \" c", "\\\\server\\share\\"},
  };
  for (const auto& arguments : lists) {
    EXPECT_EQ(SplitWindowsCommandLine(BuildWindowsCommandLine(arguments)), arguments);
  }
}

TEST(WindowsCommandLineTest, SplitFollowsTheRuntimeRules) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(SplitWindowsCommandLine(R"(a\\\"b c)"), (Args{R"(a\"b)", "c"}));
  EXPECT_EQ(SplitWindowsCommandLine(R"("a""b" c)"), (Args{R"(a"b)", "c"}));
  EXPECT_EQ(SplitWindowsCommandLine(R"(a\\b "c d")"), (Args{R"(a\\b)", "c d"}));
  EXPECT_EQ(SplitWindowsCommandLine("  x\t\ty  "), (Args{"x", "y"}));
}

}  // namespace
}  // namespace qvn
