#include "update/journal_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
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

bool WriteAll(const fs::path& folder, const std::vector<std::string>& events,
              std::int64_t serial = 4) {
  auto writer = JournalWriter::Start(folder, "1.2.3", serial);
  for (const std::string& event : events) {
    writer->Append({"2026-12-17T21:07:16.123Z", "\"event\":" + JsonString(event)});
  }
  return writer->Finish(JournalWriter::Clock::now() + kPatience);
}

TEST(JournalWriterTest, LinesCarryTheTimeThePassNumberTheVersionAndTheSerial) {
  testing::TempDir dir("qvn-journal");
  const fs::path folder = dir / "state" / "quorvane";
  ASSERT_TRUE(WriteAll(folder, {"launch", "game exit"}));
  ASSERT_TRUE(WriteAll(folder, {"launch"}, 0));
  ASSERT_TRUE(WriteAll(folder, {"launch"}, 9007199254740993));
  EXPECT_EQ(
      Lines(folder / kJournalFileName),
      (std::vector<std::string>{
          R"({"time":"2026-12-17T21:07:16.123Z","pass":1,"launcher":"1.2.3","serial":4,"event":"launch"})",
          R"({"time":"2026-12-17T21:07:16.123Z","pass":1,"launcher":"1.2.3","serial":4,"event":"game exit"})",
          R"({"time":"2026-12-17T21:07:16.123Z","pass":2,"launcher":"1.2.3","serial":0,"event":"launch"})",
          R"({"time":"2026-12-17T21:07:16.123Z","pass":3,"launcher":"1.2.3","serial":9007199254740993,"event":"launch"})"}));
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

// What one writer of two wrote: its lines, in the order it wrote them.
struct Written {
  std::int64_t serial;
  std::int64_t pass = 0;
  std::vector<int> numbers;
};

// Two launchers writing at once, as during a switch: each queues `lines` numbered lines of
// `size` bytes and both write them together.
void WriteAtOnce(const fs::path& folder, int lines, std::size_t size) {
  auto older = JournalWriter::Start(folder, "1.2.3", 4);
  auto newer = JournalWriter::Start(folder, "1.3.0", 5);
  const std::string filler(size, 'x');
  for (int i = 0; i < lines; ++i) {
    for (auto* writer : {&older, &newer}) {
      (*writer)->Append(
          {"2026-12-17T21:07:16.123Z", "\"event\":\"status\",\"number\":" + std::to_string(i) +
                                           ",\"text\":\"" + filler + "\""});
    }
  }
  const auto deadline = JournalWriter::Clock::now() + kPatience;
  EXPECT_TRUE(older->Finish(deadline));
  EXPECT_TRUE(newer->Finish(deadline));
}

// Every line of `files`, in order, whole and by serial; fails the test on any other line.
std::map<std::int64_t, Written> ReadBack(const std::vector<fs::path>& files) {
  std::map<std::int64_t, Written> written;
  for (const fs::path& file : files) {
    for (const std::string& line : Lines(file)) {
      const auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_object() || !parsed.contains("number")) {
        ADD_FAILURE() << "not a whole line: " << line.substr(0, 200);
        continue;
      }
      const std::int64_t serial = parsed["serial"];
      auto [at, added] = written.try_emplace(serial, Written{serial, 0, {}});
      if (added) at->second.pass = parsed["pass"];
      EXPECT_EQ(parsed["pass"], at->second.pass) << "one pass number a writer";
      EXPECT_EQ(parsed["launcher"], serial == 4 ? "1.2.3" : "1.3.0");
      at->second.numbers.push_back(parsed["number"]);
    }
  }
  return written;
}

std::vector<int> Count(int lines) {
  std::vector<int> numbers(static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) numbers[static_cast<std::size_t>(i)] = i;
  return numbers;
}

// Two writers append to one journal at the same moments: every line of both is there, whole,
// once and in its writer's order, and each writer has a pass number of its own.
TEST(JournalWriterTest, TwoWritersAtOnceKeepEachOthersLines) {
  testing::TempDir dir("qvn-journal");
  constexpr int kLines = 500;
  WriteAtOnce(dir.path(), kLines, 40);
  const auto written = ReadBack({dir / kJournalFileName});
  ASSERT_EQ(written.size(), 2u);
  for (const auto& [serial, lines] : written) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(lines.numbers, Count(kLines));
  }
  EXPECT_NE(written.at(4).pass, written.at(5).pass);
  EXPECT_EQ(written.at(4).pass + written.at(5).pass, 3) << "passes 1 and 2";
  EXPECT_FALSE(fs::exists(dir / kJournalOldFileName));
}

// Two writers fill a journal that is nearly full: it is rotated once, by one of them, and
// both follow it to the new file. The full journal becomes the old one whole (a second
// rotation would have replaced it by a file the other writer had just started), every line is
// in one file or the other, and neither file is past the limit.
TEST(JournalWriterTest, TwoWritersRotateTheJournalOnceAndBothFollowIt) {
  testing::TempDir dir("qvn-journal");
  const std::string line =
      R"({"time":"2026-01-01T00:00:00.000Z","pass":41,"launcher":"0.0.0","serial":3,"event":"launch"})";
  std::string full;
  while (full.size() + line.size() + 1 <= kJournalFileLimit - 30 * 1024) full += line + "\n";
  WriteBytes(dir / kJournalFileName, full);
  WriteBytes(dir / kJournalOldFileName, "the oldest journal\n");

  constexpr int kLines = 250;  // about 2 x 65 KiB
  WriteAtOnce(dir.path(), kLines, 150);
  const std::string old = ReadBytes(dir / kJournalOldFileName);
  ASSERT_TRUE(old.starts_with(full)) << "the full journal, whole, is the old one";
  EXPECT_LE(old.size(), static_cast<std::size_t>(kJournalFileLimit));
  EXPECT_LE(fs::file_size(dir / kJournalFileName), static_cast<std::uintmax_t>(kJournalFileLimit));
  WriteBytes(dir / "written.log", old.substr(full.size()));
  const auto written = ReadBack({dir / "written.log", dir / kJournalFileName});
  ASSERT_EQ(written.size(), 2u);
  for (const auto& [serial, lines] : written) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(lines.numbers, Count(kLines));
    EXPECT_GT(lines.pass, 41);
  }
  EXPECT_NE(written.at(4).pass, written.at(5).pass);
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

TEST(JournalWriterTest, NextPassNumberFollowsTheHighestPassOfTheLines) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 1},
      {"garbage", 1},
      {R"({"time":"t","pass":3}
{"time":"t","pass":41})",
       42},
      {R"({"time":"t","pass":7,"event":"x"})", 8},
      // Two launchers at once: the one that started first may write last.
      {R"({"time":"t","pass":8,"event":"x"}
{"time":"t","pass":7,"event":"x"})",
       9},
      // Only each line's own member counts: not one inside a text, nor a line cut at its start.
      {R"({"time":"t","pass":2,"event":"x","error":"{\"pass\":90}"})", 3},
      {R"(ss":50,"event":"x"}
{"time":"t","pass":4})",
       5},
      {R"({"time":"t","pass":99999999999999999999})", 1},
      {R"({"time":"t","pass":})", 1},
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
