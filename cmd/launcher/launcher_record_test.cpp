#include "cmd/launcher/launcher_record.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace qvn::launcher {
namespace {

namespace fs = std::filesystem;

// Failed tries of one launcher release: its own failure refuses it at once; others after the
// third; a newer release starts counting anew and keeps the trial.
TEST(LauncherRecord, FailedTriesRefuseAtOnceOnlyWhenTheFailureIsTheLaunchersOwn) {
  struct Try {
    std::int64_t serial;
    bool own_fault;
    bool refused_after;
  };
  struct Case {
    const char* name;
    std::vector<Try> tries;
  } cases[] = {
      {"its own failure", {{2, true, true}}},
      {"three that may not be its own", {{2, false, false}, {2, false, false}, {2, false, true}}},
      {"two, then its own", {{2, false, false}, {2, false, false}, {2, true, true}}},
      {"a newer release counts anew", {{2, false, false}, {2, false, false}, {3, false, false}}},
      {"a newer release after a refusal", {{2, true, true}, {3, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherRecord record;
    record.trial_serial = 7;
    record.games = 1;
    for (const Try& t : c.tries) {
      EXPECT_EQ(record.CountFailedTry(t.serial, t.own_fault), t.refused_after);
      EXPECT_EQ(record.Refuses(t.serial), t.refused_after);
    }
    EXPECT_EQ(record.trial_serial, 7);
    EXPECT_EQ(record.games, 1);
    EXPECT_EQ(LauncherRecord::Parse(record.Text()), record);
  }
}

// What the record's text may hold: lines that do not parse are passed over, never a refusal.
TEST(LauncherRecord, TextThatDoesNotParseRefusesNothing) {
  struct Case {
    const char* text;
    LauncherRecord expected;
  } cases[] = {
      {"tried 5 1 refused\ntrial 4 1 1\n",
       {.tried_serial = 5,
        .failed_tries = 1,
        .refused = true,
        .trial_serial = 4,
        .starts_without_game = 1,
        .games = 1}},
      {"tried 5 1 refused", {.tried_serial = 5, .failed_tries = 1, .refused = true}},
      {"tried 5 1 maybe\n", {}},
      {"tried -5 1 refused\n", {}},
      {"tried 0 1 refused\n", {}},
      {"tried 5x 1 refused\n", {}},
      {"tried 5 1 refused extra\n", {}},
      {"trial 4 99999 1\n", {}},
      {"\n\n garbage \x01\xff\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LauncherRecord::Parse(c.text), c.expected);
  }
}

// The record in a private folder of the account's: made when missing, replaced whole, and read
// back; a folder that cannot be had reads as empty and takes nothing.
TEST(AccountRecord, IsWrittenWholeInAPrivateFolderAndReadBack) {
  testing::TempDir dir("qvn-account-record");
  const AccountRecord record(dir / "state" / "quorvane");
  EXPECT_EQ(record.Read(), LauncherRecord());
  LauncherRecord written;
  written.CountFailedTry(3, false);
  ASSERT_TRUE(record.Write(written));
  EXPECT_EQ(record.Read(), written);
  written.CountFailedTry(3, true);
  ASSERT_TRUE(record.Write(written));
  EXPECT_EQ(record.Read(), written);
  EXPECT_EQ(testing::ReadBytes(dir / "state" / "quorvane" / kLauncherRecordName), written.Text());
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / "state" / "quorvane").permissions() & fs::perms::all,
            fs::perms::owner_all);
#endif
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "state" / "quorvane")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "nothing is left beside the record";

  // A file where the folder should be.
  testing::WriteBytes(dir / "file", "x");
  const AccountRecord blocked(dir / "file" / "quorvane");
  EXPECT_FALSE(blocked.Write(written));
  EXPECT_EQ(blocked.Read(), LauncherRecord());
  EXPECT_FALSE(AccountRecord().Write(written));
}

}  // namespace
}  // namespace qvn::launcher
