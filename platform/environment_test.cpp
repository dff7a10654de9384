/*
 * Checks the environment-list functions on literal entries: which entry survives a merge and where
 * it ends up, where a name stops, and which value a lookup returns. The merge table and the lookup
 * table pass the name rule explicitly, so case-sensitive and case-folding behaviour are both
 * exercised on every platform; one test leaves the rule out and so depends on the build. The tests
 * share no state and may run in any order.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <string>

namespace qvn {
namespace {

using Entries = std::vector<std::string>;

TEST(EnvironmentTest, MergeResolvesDuplicatesLaterWins) {
  constexpr NameCase kWindows = NameCase::kIgnoreAsciiCase;
  constexpr NameCase kPosix = NameCase::kSensitive;
  struct Case {
    const char* name;
    NameCase names;
    Entries input;
    Entries expected;
  };
  // A survivor stays at its own index and does not move into the slot of the entry it replaces. In
  // the AppData row the shared key "appdata" ends with index 2, so index 0 is dropped and X=1
  // comes first.
  const Case cases[] = {
      {"no duplicates keep their order", kWindows, {"B=1", "A=2", "C=3"}, {"B=1", "A=2", "C=3"}},
      {"appended entry replaces a lower-case one",
       kWindows,
       {"PATH=/bin", "qvn_update_status=/elsewhere", "HOME=/h", "QVN_UPDATE_STATUS=/here"},
       {"PATH=/bin", "HOME=/h", "QVN_UPDATE_STATUS=/here"}},
      {"the later spelling of the name wins",
       kWindows,
       {"AppData=C:\\player", "X=1", "APPDATA=C:\\check"},
       {"X=1", "APPDATA=C:\\check"}},
      {"three of one name leave the last", kWindows, {"A=1", "a=2", "A=3"}, {"A=3"}},
      {"empty value is still a value", kWindows, {"A=1", "A="}, {"A="}},
      {"drive entries starting with '=' are names of their own",
       kWindows,
       {"=C:=C:\\x", "=D:=D:\\y", "=C:=C:\\z"},
       {"=D:=D:\\y", "=C:=C:\\z"}},
      {"only ASCII letters fold",
       kWindows,
       {"\xC3\x84=1", "\xC3\xA4=2"},
       {"\xC3\x84=1", "\xC3\xA4=2"}},
      {"entry without '=' is a name", kWindows, {"FLAG", "flag=1"}, {"flag=1"}},
      {"POSIX keeps names that differ in case apart",
       kPosix,
       {"http_proxy=a", "HTTP_PROXY=b", "Path=c", "PATH=d"},
       {"http_proxy=a", "HTTP_PROXY=b", "Path=c", "PATH=d"}},
      {"POSIX replaces the same name, later wins",
       kPosix,
       {"QVN_UPDATE_STATUS=/elsewhere", "qvn_update_status=/x", "QVN_UPDATE_STATUS=/here"},
       {"qvn_update_status=/x", "QVN_UPDATE_STATUS=/here"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MergeEnvironment(c.input, c.names), c.expected) << c.name;
  }
}

TEST(EnvironmentTest, PlatformRuleIsWindowsCaseFoldingOnlyOnWindows) {
  // Folded, both names have the key "path" and only index 1 is kept; unfolded, they are two keys
  // and the list comes back as it was.
  const Entries input = {"Path=a", "PATH=b"};
#ifdef _WIN32
  EXPECT_EQ(MergeEnvironment(input), Entries{"PATH=b"});
#else
  EXPECT_EQ(MergeEnvironment(input), input);
#endif
}

TEST(EnvironmentTest, HundredsOfThousandsOfVariablesMergeWithoutQuadraticWork) {
  // A quadratic merge of this list does about 10^10 comparisons and runs for minutes; the
  // linear one finishes in a blink. The result also shows every name kept exactly once.
  constexpr int kCount = 200000;
  Entries input;
  input.reserve(kCount + 1);
  for (int i = 0; i < kCount; ++i) input.push_back("V" + std::to_string(i) + "=x");
  // Entry 200,001 repeats the very first name: the last index of V0 becomes 200000, so index 0
  // goes, V1 moves to the front and the size is kCount again.
  input.push_back("V0=last");
  Entries merged = MergeEnvironment(input, NameCase::kIgnoreAsciiCase);
  // An assertion that stops the test, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(merged.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(merged.front(), "V1=x");
  EXPECT_EQ(merged.back(), "V0=last");
}

TEST(EnvironmentTest, NameStopsAtTheFirstEqualsAfterTheFirstCharacter) {
  EXPECT_EQ(EnvironmentName("A=b=c"), "A");
  // The search for '=' starts at index 1, so here it finds the one at index 3 and the name is
  // three characters long.
  EXPECT_EQ(EnvironmentName("=C:=C:\\"), "=C:");
  EXPECT_EQ(EnvironmentName("PLAIN"), "PLAIN");
}

// A variable's value: the later entry wins, as in a merge; an entry without '=' names nothing.
TEST(EnvironmentTest, ValueIsTheLaterEntrysAndNothingWhenNoneNamesIt) {
  // The lookup walks from the back. For "A" it meets "A=3=4" first and splits only at the first
  // '=', giving "3=4"; a case-sensitive "a" passes that entry and stops at "a=2". "B=" gives an
  // empty string, which is a different answer from the nullopt for "C", whose name fills the whole
  // entry.
  const std::vector<std::string> entries = {"A=1", "B=", "a=2", "C", "=C:=C:\\dir", "A=3=4"};
  struct Case {
    const char* name;
    NameCase names;
    std::optional<std::string> value;
  } cases[] = {
      {"A", NameCase::kSensitive, "3=4"},        {"a", NameCase::kSensitive, "2"},
      {"a", NameCase::kIgnoreAsciiCase, "3=4"},  {"B", NameCase::kSensitive, ""},
      {"C", NameCase::kSensitive, std::nullopt}, {"=C:", NameCase::kSensitive, "C:\\dir"},
      {"D", NameCase::kSensitive, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EnvironmentValue(entries, c.name, c.names), c.value);
  }
}

}  // namespace
}  // namespace qvn
