/*
 * Makes each of the launcher-update recording calls at least once on a real journal, then reads
 * the file back and compares every JSON line with the members expected for it. The fixture
 * supplies the temporary folders and the environment through which the journal and the reader
 * arrive at the same file. Events() checks and strips what all lines share, so the table of cases
 * holds only what belongs to each event. Finish has to come before the reading, because a separate
 * thread writes the lines. The second test makes the same kinds of calls on a default journal and
 * expects no file.
 */
#include "cmd/launcher/journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/journal_location.h"
#include "platform/path_text.h"
#include "tests/support/temp_dir.h"

namespace qvn::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Members in the order written.
using Json = nlohmann::ordered_json;

// A journal in a folder of the test's own, for a launcher of serial 7, with a launcher folder
// and a temporary folder whose paths must never be written out.
class JournalTest : public ::testing::Test {
 protected:
  // Both variables name the same folder, so the test needs no platform branch and stays out of the
  // account's real state folder.
  std::vector<std::string> Environment() const {
    const std::string state = PathToUtf8(state_.path());
    return {"XDG_STATE_HOME=" + state, "LOCALAPPDATA=" + state};
  }
  fs::path File() const { return JournalFolder(Environment()).value() / "launcher.log"; }

  // The lines written, each without the writer's members, which are checked here: the
  // launcher's serial and version, and the first pass.
  std::vector<Json> Events() const {
    std::vector<Json> events;
    std::istringstream text(testing::ReadBytes(File()));
    for (std::string line; std::getline(text, line);) {
      // With exceptions off, a malformed line parses to a discarded value, which is not an object:
      // it is reported and skipped, and the caller's count then comes up short.
      Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      EXPECT_TRUE(parsed.is_object()) << line;
      if (!parsed.is_object()) continue;
      // On a non-const object, operator[] inserts null for a missing member, so an absent "pass"
      // fails the comparison here.
      EXPECT_EQ(parsed["pass"], 1) << line;
      EXPECT_TRUE(parsed["launcher"].is_string()) << line;
      EXPECT_EQ(parsed["serial"], 7) << line;
      for (const char* name : {"time", "pass", "launcher", "serial"}) parsed.erase(name);
      events.push_back(std::move(parsed));
    }
    return events;
  }

  testing::TempDir state_{"qvn-journal-state"};
  testing::TempDir launcher_{"qvn-journal-launcher"};
  testing::TempDir temporary_{"qvn-journal-temp"};
};

TEST_F(JournalTest, TheLaunchersOwnUpdatesAreRecordedWithTheirSerials) {
  // Paths in the texts, as the journal must write them.
  const std::string main = PathToUtf8(launcher_ / "launcher");
  // Joined as a path, so that the separator matches the platform's.
  const std::string main_written = PathToUtf8(fs::path("<launcher>") / "launcher");
  const std::string staged = PathToUtf8(temporary_ / "staging");
  const std::string staged_written = PathToUtf8(fs::path("<temp>") / "staging");
  // The call is stored and made later, since the table is built before the journal starts.
  struct Case {
    std::function<void(const Journal&)> record;
    Json members;  // in the order written
  };
  const std::vector<Case> cases = {
      {[](const Journal& j) { j.LauncherCheck(9, "newer"); },
       {{"event", "launcher check"}, {"offered", 9}, {"outcome", "newer"}}},
      {[](const Journal& j) { j.LauncherCheck(9, "already waiting"); },
       {{"event", "launcher check"}, {"offered", 9}, {"outcome", "already waiting"}}},
      // Nothing fetched: no serial to name.
      {[&](const Journal& j) { j.LauncherCheck(0, "failed: open " + main + ".json: denied"); },
       {{"event", "launcher check"},
        {"outcome", "failed: open " + main_written + ".json: denied"}}},
      {[](const Journal& j) { j.LauncherDownload(9, 1000, 24, {}); },
       {{"event", "launcher download"},
        {"offered", 9},
        {"fetched", 1000},
        {"cache", 24},
        {"outcome", "staged"}}},
      {[&](const Journal& j) {
         j.LauncherDownload(9, 512, 0, Fail("write " + staged + ": No space left on device"));
       },
       {{"event", "launcher download"},
        {"offered", 9},
        {"fetched", 512},
        {"cache", 0},
        {"outcome", "failed"},
        {"error", "write " + staged_written + ": No space left on device"}}},
      // A try that passed has no reason.
      {[](const Journal& j) { j.LauncherTry(9, "passed", 1234ms, ""); },
       {{"event", "launcher try"}, {"offered", 9}, {"outcome", "passed"}, {"ms", 1234}}},
      {[&](const Journal& j) {
         // Only the folder part may change: "launcher.next" must survive whole behind
         // "<launcher>".
         j.LauncherTry(9, "refused", 30000ms, "killed at its time limit: " + main + ".next");
       },
       {{"event", "launcher try"},
        {"offered", 9},
        {"outcome", "refused"},
        {"ms", 30000},
        {"reason", "killed at its time limit: " + main_written + ".next"}}},
      {[](const Journal& j) { j.LauncherTry(9, "tried again later", 20ms, "no build to check"); },
       {{"event", "launcher try"},
        {"offered", 9},
        {"outcome", "tried again later"},
        {"ms", 20},
        {"reason", "no build to check"}}},
      {[](const Journal& j) { j.LauncherRefused(9, "it exited with code 1"); },
       {{"event", "launcher refused"}, {"offered", 9}, {"reason", "it exited with code 1"}}},
      {[](const Journal& j) { j.LauncherSwitch(7, 9, "handed over"); },
       {{"event", "launcher switch"}, {"from", 7}, {"to", 9}, {"step", "handed over"}}},
      {[&](const Journal& j) { j.LauncherSwitch(7, 9, "took the main name " + main); },
       {{"event", "launcher switch"},
        {"from", 7},
        {"to", 9},
        {"step", "took the main name " + main_written}}},
      {[](const Journal& j) { j.LauncherRestored(9, "three starts without a game"); },
       {{"event", "launcher restored"}, {"from", 9}, {"reason", "three starts without a game"}}},
  };
  const Journal journal =
      Journal::Start(Environment(), launcher_.path(), temporary_.path(), /*launcher_serial=*/7);
  for (const Case& c : cases) c.record(journal);
  // The 20 seconds are an upper limit, far above kExitWait's 50 ms, so that a slow machine does
  // not lose lines the test counts.
  journal.Finish(Journal::Clock::now() + 20s);

  const std::vector<Json> written = Events();
  // Must stop the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(written.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // ordered_json compares objects as sequences, so the right members in another order fail too.
    EXPECT_EQ(written[i], cases[i].members) << written[i].dump();
  }
  // The raw text also covers the members that Events() removed.
  const std::string text = testing::ReadBytes(File());
  EXPECT_EQ(text.find(PathToUtf8(launcher_.path())), std::string::npos);
  EXPECT_EQ(text.find(PathToUtf8(temporary_.path())), std::string::npos);
}

TEST_F(JournalTest, TheDefaultJournalRecordsNothing) {
  const Journal journal;
  journal.LauncherCheck(9, "newer");
  journal.LauncherDownload(9, 1, 2, {});
  journal.LauncherTry(9, "passed", 1ms, "");
  journal.LauncherRefused(9, "reason");
  journal.LauncherSwitch(7, 9, "handed over");
  journal.LauncherRestored(9, "reason");
  // A deadline already reached is enough, as nothing waits to be written.
  journal.Finish(Journal::Clock::now());
  EXPECT_FALSE(fs::exists(File()));
}

}  // namespace
}  // namespace qvn::launcher
