#include "platform/environment.h"

#include <gtest/gtest.h>

namespace qvn {
namespace {

using Entries = std::vector<std::string>;

TEST(EnvironmentTest, MergeResolvesDuplicatesLaterWinsIgnoringCase) {
  struct Case {
    const char* name;
    Entries input;
    Entries expected;
  };
  const Case cases[] = {
      {"no duplicates keep their order", {"B=1", "A=2", "C=3"}, {"B=1", "A=2", "C=3"}},
      {"appended entry replaces a lower-case one",
       {"PATH=/bin", "qvn_update_status=/elsewhere", "HOME=/h", "QVN_UPDATE_STATUS=/here"},
       {"PATH=/bin", "HOME=/h", "QVN_UPDATE_STATUS=/here"}},
      {"the later spelling of the name wins",
       {"AppData=C:\\player", "X=1", "APPDATA=C:\\check"}, {"X=1", "APPDATA=C:\\check"}},
      {"three of one name leave the last", {"A=1", "a=2", "A=3"}, {"A=3"}},
      {"empty value is still a value", {"A=1", "A="}, {"A="}},
      {"drive entries starting with '=' are names of their own",
       {"=C:=C:\\x", "=D:=D:\\y", "=C:=C:\\z"}, {"=D:=D:\\y", "=C:=C:\\z"}},
      {"only ASCII letters fold", {"\xC3\x84=1", "\xC3\xA4=2"}, {"\xC3\x84=1", "\xC3\xA4=2"}},
      {"entry without '=' is a name", {"FLAG", "flag=1"}, {"flag=1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MergeEnvironment(c.input), c.expected) << c.name;
  }
}

TEST(EnvironmentTest, NameStopsAtTheFirstEqualsAfterTheFirstCharacter) {
  EXPECT_EQ(EnvironmentName("A=b=c"), "A");
  EXPECT_EQ(EnvironmentName("=C:=C:\\"), "=C:");
  EXPECT_EQ(EnvironmentName("PLAIN"), "PLAIN");
}

}  // namespace
}  // namespace qvn
