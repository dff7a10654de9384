#include "update/journal_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"

namespace qvn::update {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::WriteBytes;

// Long enough for any disk here; a writer that blocks would miss it.
const auto kPatience = std::chrono::seconds(20);

std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadBytes(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

bool WriteAll(const fs::path& folder, const std::vector<std::string>& events) {
  auto writer = JournalWriter::Start(folder, "1.2.3");
  for (const std::string& event : events) {
    writer->Append({"2026-12-17T21:07:16.123Z", "\"event\":" + JsonString(event)});
  }
  return writer->Finish(JournalWriter::Clock::now() + kPatience);
}

TEST(JournalWriterTest, LinesCarryTheTimeThePassNumberAndTheVersion) {
  testing::TempDir dir("qvn-journal");
  const fs::path folder = dir / "state" / "quorvane";
  ASSERT_TRUE(WriteAll(folder, {"launch", "game exit"}));
  ASSERT_TRUE(WriteAll(folder, {"launch"}));
  EXPECT_EQ(
      Lines(folder / kJournalFileName),
      (std::vector<std::string>{
          R"({"time":"2026-12-17T21:07:16.123Z","pass":1,"launcher":"1.2.3","event":"launch"})",
          R"({"time":"2026-12-17T21:07:16.123Z","pass":1,"launcher":"1.2.3","event":"game exit"})",
          R"({"time":"2026-12-17T21:07:16.123Z","pass":2,"launcher":"1.2.3","event":"launch"})"}));
#ifndef _WIN32
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "state").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / kJournalFileName).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(JournalWriterTest, NeitherFileGrowsPastTheLimit) {
  testing::TempDir dir("qvn-journal");
  const std::string filler(1000, 'x');
  std::vector<std::string> events(2500, filler);  // about 2.5 MiB: two rotations
  // Written in batches: the queue holds at most kJournalQueueLimit bytes.
  for (std::size_t at = 0; at < events.size(); at += 100) {
    ASSERT_TRUE(WriteAll(dir.path(), {events.begin() + static_cast<std::ptrdiff_t>(at),
                                      events.begin() + static_cast<std::ptrdiff_t>(at + 100)}));
  }
  const auto current = fs::file_size(dir / kJournalFileName);
  const auto old = fs::file_size(dir / kJournalOldFileName);
  EXPECT_LE(current, static_cast<std::uintmax_t>(kJournalFileLimit));
  EXPECT_LE(old, static_cast<std::uintmax_t>(kJournalFileLimit));
  EXPECT_GT(old, static_cast<std::uintmax_t>(kJournalFileLimit) - 1100) << "filled before rotated";
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
  // Whole lines only, and the pass numbers run on across the rotation.
  const auto lines = Lines(dir / kJournalFileName);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(NextPassNumber(lines.back()), 26);
  const std::int64_t last_old = NextPassNumber(Lines(dir / kJournalOldFileName).back()) - 1;
  const std::int64_t first_new = NextPassNumber(lines.front()) - 1;
  EXPECT_TRUE(first_new == last_old || first_new == last_old + 1) << last_old << " " << first_new;
}

TEST(JournalWriterTest, AFolderOrFileThatIsNotRegularIsLeftAloneWithoutBlocking) {
  for (const auto& special : testing::SpecialFiles()) {
    SCOPED_TRACE(special.name);
    testing::TempDir dir("qvn-journal");
    WriteBytes(dir / kJournalFileName, "before\n");
    if (!testing::MakeSpecialFile(dir / kJournalFileName, special.kind)) continue;
    EXPECT_TRUE(WriteAll(dir.path(), {"launch"})) << "the writer ended";
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir / kJournalFileName)));
  }
  // A file in the folder's place.
  testing::TempDir dir("qvn-journal");
  WriteBytes(dir / "quorvane", "a file");
  EXPECT_TRUE(WriteAll(dir / "quorvane", {"launch"}));
  EXPECT_EQ(ReadBytes(dir / "quorvane"), "a file");
}

TEST(JournalWriterTest, NextPassNumberReadsTheLastPassMember) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 1},
      {"garbage", 1},
      {R"({"pass":3}
{"pass":41})",
       42},
      {R"({"pass":7,"event":"x"})", 8},
      {R"({"pass":99999999999999999999})", 1},
  };
  for (const auto& [tail, next] : cases) EXPECT_EQ(NextPassNumber(tail), next) << tail;
}

TEST(JournalWriterTest, TextsAreJsonStringsEvenWhenNotUtf8) {
  EXPECT_EQ(JsonString("a \"b\"\n"), R"("a \"b\"\n")");
  EXPECT_EQ(JsonString("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(JsonString("bad \xFF end"), "\"bad \xEF\xBF\xBD end\"");
}

TEST(JournalWriterTest, NowIsUtcWithMilliseconds) {
  const std::string now = JournalWriter::Now();
  ASSERT_EQ(now.size(), 24u) << now;
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace qvn::update
