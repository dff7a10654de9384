/*
 * Compares whole reports, character by character, with journals built in memory, so no file is
 * touched. Order, spacing, separators and wording are all fixed by the expected text: a change to
 * any of them in FormatJournal has to be made here as well. The journals together cover events
 * listed member by member, events read as phrases, an unreadable line and no text at all.
 */
#include "cmd/qvn-release/journal_report.h"

#include <gtest/gtest.h>

namespace qvn::release_tool {
namespace {

// These headers name no serial, so the headings show none. The launch event has a "serial" after
// its "event", which makes it the event's own: it appears on the launch line as "serial: 7" and
// does not split pass 1 in two.
TEST(JournalReportTest, PassesComeLastFirstWithOneLinePerEventAndTheirTotals) {
  // Raw strings keep the JSON quotes unescaped; the line breaks stand in ordinary strings between
  // them, because "\n" inside a raw string would be a backslash and an n. The line that is not
  // JSON is the sixth and lies between the two passes, to show that it disturbs neither.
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
  // Pass 1 adds up its two file events: 300 + 0 by range, 0 + 20 whole, 0 + 80 from the cache.
  // Pass 2 has no "pass end" and no "game exit", so its totals stop after the cache. The
  // unreadable line comes last, although pass 2 was written after it.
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

// The launcher's own updates read as phrases with their serials; two launchers that wrote at
// once, the old one supervising the new, are two passes even under one number; and a line
// without a phrase's members is shown member by member.
TEST(JournalReportTest, TheLaunchersOwnUpdatesReadAsPhrases) {
  // The events come in variants that take different paths: a check with and without "offered", a
  // download with and without "error", a try with and without "reason". The last try has neither
  // "outcome" nor "ms", so it gets no phrase. In pass 4 the line of serial 9 stands between two
  // lines of serial 4, so grouping by neighbouring lines would not be enough.
  const std::string journal =
      R"({"time":"2026-12-17T21:00:00.000Z","pass":3,"launcher":"1.0.0","serial":4,"event":"launcher check","offered":9,"outcome":"newer"})"
      "\n"
      R"({"time":"2026-12-17T21:00:01.000Z","pass":3,"launcher":"1.0.0","serial":4,"event":"launcher check","outcome":"failed: launcher check HTTP 404"})"
      "\n"
      R"({"time":"2026-12-17T21:00:02.000Z","pass":3,"launcher":"1.0.0","serial":4,"event":"launcher download","offered":9,"fetched":1000,"cache":24,"outcome":"staged"})"
      "\n"
      R"({"time":"2026-12-17T21:00:03.000Z","pass":3,"launcher":"1.0.0","serial":4,"event":"launcher download","offered":9,"fetched":512,"cache":0,"outcome":"failed","error":"no room"})"
      "\n"
      R"({"time":"2026-12-17T21:00:04.000Z","pass":3,"launcher":"1.0.0","serial":4,"event":"launcher try","offered":9,"outcome":"passed","ms":1234})"
      "\n"
      R"({"time":"2026-12-17T21:00:05.000Z","pass":3,"launcher":"1.0.0","serial":4,"event":"launcher try","offered":9,"outcome":"refused","ms":30000,"reason":"killed at its time limit"})"
      "\n"
      R"({"time":"2026-12-17T21:00:06.000Z","pass":3,"launcher":"1.0.0","serial":4,"event":"launcher refused","offered":9,"reason":"it exited with code 1"})"
      "\n"
      R"({"time":"2026-12-18T08:00:00.000Z","pass":4,"launcher":"1.0.0","serial":4,"event":"launcher switch","from":4,"to":9,"step":"handed over"})"
      "\n"
      R"({"time":"2026-12-18T08:00:00.500Z","pass":4,"launcher":"1.1.0","serial":9,"event":"launcher switch","from":4,"to":9,"step":"took the main name"})"
      "\n"
      R"({"time":"2026-12-18T08:00:01.000Z","pass":4,"launcher":"1.0.0","serial":4,"event":"launcher switch","from":4,"to":9,"step":"new launcher played"})"
      "\n"
      R"({"time":"2026-12-19T08:00:00.000Z","pass":5,"launcher":"1.0.0","serial":4,"event":"launcher restored","from":9,"reason":"three starts without a game"})"
      "\n"
      R"({"time":"2026-12-19T08:00:01.000Z","pass":5,"launcher":"1.0.0","serial":4,"event":"launcher try","offered":9})"
      "\n";
  // Pass 4 appears twice. Serial 9 wrote its first line at 08:00:00.500, after serial 4 had begun
  // at 08:00:00.000, so it is printed first; the line at 08:00:01.000 still joins serial 4 and
  // moves the end of that heading. The totals of pass 3 stay 0 B despite the 1000 B and 512 B
  // fetched, since only "file" events are added up.
  EXPECT_EQ(FormatJournal(journal),
            "pass 5  launcher 1.0.0 serial 4  2026-12-19T08:00:00.000Z to 08:00:01.000\n"
            "  08:00:00.000  launcher restored  from serial 9: three starts without a game\n"
            "  08:00:01.000  launcher try  offered: 9\n"
            "  totals: 0 B by range, 0 B whole, 0 B from the cache\n"
            "\n"
            "pass 4  launcher 1.1.0 serial 9  2026-12-18T08:00:00.500Z to 08:00:00.500\n"
            "  08:00:00.500  launcher switch  serial 4 to serial 9: took the main name\n"
            "  totals: 0 B by range, 0 B whole, 0 B from the cache\n"
            "\n"
            "pass 4  launcher 1.0.0 serial 4  2026-12-18T08:00:00.000Z to 08:00:01.000\n"
            "  08:00:00.000  launcher switch  serial 4 to serial 9: handed over\n"
            "  08:00:01.000  launcher switch  serial 4 to serial 9: new launcher played\n"
            "  totals: 0 B by range, 0 B whole, 0 B from the cache\n"
            "\n"
            "pass 3  launcher 1.0.0 serial 4  2026-12-17T21:00:00.000Z to 21:00:06.000\n"
            "  21:00:00.000  launcher check  serial 9 offered: newer\n"
            "  21:00:01.000  launcher check  nothing offered: failed: launcher check HTTP 404\n"
            "  21:00:02.000  launcher download  serial 9: staged, 1000 B fetched, 24 B from the "
            "cache\n"
            "  21:00:03.000  launcher download  serial 9: failed (no room), 512 B fetched, 0 B "
            "from the cache\n"
            "  21:00:04.000  launcher try  serial 9: passed after 1234 ms\n"
            "  21:00:05.000  launcher try  serial 9: refused after 30000 ms (killed at its time "
            "limit)\n"
            "  21:00:06.000  launcher refused  serial 9: it exited with code 1\n"
            "  totals: 0 B by range, 0 B whole, 0 B from the cache\n"
            "\n");
}

// With no text the loop never runs, and both the passes and the unreadable lines are empty. That
// is the condition for this sentence; a journal with even one unreadable line reports that line
// instead.
TEST(JournalReportTest, AnEmptyJournalSaysSo) {
  EXPECT_EQ(FormatJournal(""), "the journal is empty\n");
}

}  // namespace
}  // namespace qvn::release_tool
