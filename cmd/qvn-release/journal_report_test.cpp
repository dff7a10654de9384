#include "cmd/qvn-release/journal_report.h"

#include <gtest/gtest.h>

namespace qvn::release_tool {
namespace {

TEST(JournalReportTest, PassesComeLastFirstWithOneLinePerEventAndTheirTotals) {
  const std::string journal =
      R"({"time":"2026-12-17T21:00:00.001Z","pass":1,"launcher":"1.0.0","event":"launch","version":"1.2.0","serial":7})"
      "\n"
      R"({"time":"2026-12-17T21:00:01.000Z","pass":1,"launcher":"1.0.0","event":"file","name":"game.pck","strategy":"rebuild","planned":300,"range":300,"whole":0,"cache":0,"outcome":"staged"})"
      "\n"
      R"({"time":"2026-12-17T21:00:02.000Z","pass":1,"launcher":"1.0.0","event":"file","name":"game.exe","strategy":"resume","planned":0,"range":0,"whole":20,"cache":80,"outcome":"staged"})"
      "\n"
      R"({"time":"2026-12-17T21:00:03.000Z","pass":1,"launcher":"1.0.0","event":"pass end","outcome":"installed","ms":2999})"
      "\n"
      R"({"time":"2026-12-17T21:00:04.000Z","pass":1,"launcher":"1.0.0","event":"game exit","code":0})"
      "\n"
      "not json\n"
      R"({"time":"2026-12-17T22:00:00.000Z","pass":2,"launcher":"1.0.0","event":"lock refused","error":"The Quorvane playtest is already open."})"
      "\n";
  EXPECT_EQ(FormatJournal(journal),
            "pass 2  launcher 1.0.0  2026-12-17T22:00:00.000Z to 22:00:00.000\n"
            "  22:00:00.000  lock refused  error: The Quorvane playtest is already open.\n"
            "  totals: 0 B by range, 0 B whole, 0 B from the cache\n"
            "\n"
            "pass 1  launcher 1.0.0  2026-12-17T21:00:00.001Z to 21:00:04.000\n"
            "  21:00:00.001  launch  version: 1.2.0, serial: 7\n"
            "  21:00:01.000  file  name: game.pck, strategy: rebuild, planned: 300, range: 300, "
            "whole: 0, cache: 0, outcome: staged\n"
            "  21:00:02.000  file  name: game.exe, strategy: resume, planned: 0, range: 0, "
            "whole: 20, cache: 80, outcome: staged\n"
            "  21:00:03.000  pass end  outcome: installed, ms: 2999\n"
            "  21:00:04.000  game exit  code: 0\n"
            "  totals: 300 B by range, 20 B whole, 80 B from the cache; update pass installed in "
            "2999 ms; game exit 0\n"
            "\n"
            "  unreadable line 6\n");
}

TEST(JournalReportTest, AnEmptyJournalSaysSo) {
  EXPECT_EQ(FormatJournal(""), "the journal is empty\n");
}

}  // namespace
}  // namespace qvn::release_tool
