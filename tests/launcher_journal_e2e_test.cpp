// The launcher's journal through the built launcher: what a launch, an update with a rebuild, a
// failed smoke run and a download cut off and continued leave in the account's launcher.log,
// that a journal that cannot be written changes nothing, and that a full journal is rotated.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace qvn {
namespace {

using testing::LauncherFolder;
using testing::PatternPack;
using testing::ReadBytes;
using testing::WriteBytes;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Compared whole, against the status file and the "status" lines of the journal. This text and the
// next name v1.3.0 because Publish offers that version by default, so they change together.
constexpr char kReady[] = "v1.3.0 is ready. Reopen Quorvane to apply it.";
constexpr char kPreparing[] = "Preparing v1.3.0 in the background";
constexpr char kFailure[] = "The update could not be staged. The installed build is ready to play.";

// Parses the file line by line. With exceptions off, a line that is not JSON comes back as a
// discarded value instead of throwing, so the test fails with the text of that line. It is still
// added to the result, which keeps counts and positions equal to those in the file.
std::vector<Json> ReadJournal(const fs::path& path) {
  std::vector<Json> lines;
  std::istringstream text(ReadBytes(path));
  for (std::string line; std::getline(text, line);) {
    Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(parsed.is_object()) << "not a JSON object: " << line;
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// The lines of one event, in order.
std::vector<Json> Events(const std::vector<Json>& lines, const std::string& event) {
  std::vector<Json> found;
  for (const Json& line : lines) {
    // A line without "event" yields the default "" here and matches no event the tests ask for.
    // Matches are copied, so they outlast changes to `lines`.
    if (line.value("event", "") == event) found.push_back(line);
  }
  return found;
}

// The names keep the positions of their lines, so a test can compare the whole order at once. A
// line without an event shows up as "" and spoils that comparison instead of vanishing.
std::vector<std::string> EventNames(const std::vector<Json>& lines) {
  std::vector<std::string> names;
  for (const Json& line : lines) names.push_back(line.value("event", ""));
  return names;
}

// The one line of `event`; fails the test when there is not exactly one.
Json One(const std::vector<Json>& lines, const std::string& event) {
  auto found = Events(lines, event);
  // EXPECT, since the ASSERT macros return without a value and do not compile in a function that
  // returns Json. The test goes on after a wrong count, so the next line has to cope with no
  // match: front() of an empty vector is undefined.
  EXPECT_EQ(found.size(), 1u) << "events named " << event;
  return found.empty() ? Json::object() : found.front();
}

// Gives each test its own launcher folder with build 1.2.0, serial 7, installed, and its own
// update server. A test publishes a release, launches, and reads the journal once the launcher has
// ended.
class LauncherJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_pck_ = PatternPack(600000, 31);
    // The new pack keeps the first 400000 bytes of the old one and ends differently. Cut every
    // 65536 bytes, six whole pieces (393216 bytes) lie in the shared part, so an update can reuse
    // them and has to fetch just the rest.
    new_pck_ = old_pck_.substr(0, 400000) + PatternPack(250000, 17);
    // Listed in chunks, so that a changed pack is rebuilt from them.
    testing::WriteBuild(folder_.versions(), "1.2.0", 7, folder_.game(), old_pck_, 65536);
  }

  // Publishes into the current server's root, so it has to be called again after server_ is
  // replaced. The defaults offer serial 8, above the installed 7; ("1.2.0", 7) offers what is
  // already installed, and the pass finds nothing newer.
  void Publish(const std::string& version = "1.3.0", std::int64_t serial = 8) {
    // Version 1.2.0 gets the installed build's own pack, any other version the changed one. The
    // same bytes go into the signed manifest and onto the server, or the download would not match
    // its manifest.
    const std::string& pck = version == "1.2.0" ? old_pck_ : new_pck_;
    auto release = testing::ReleaseOf(version, serial, folder_.game(), pck, 65536);
    testing::PublishRelease(server_->root(), version, folder_.game(), pck,
                            testing::SignedManifest(release));
  }

  // What the journal writes in place of the launcher folder's path; expected folders are built
  // from it, and the first test checks that the real path is absent.
  std::string Launcher() const { return "<launcher>"; }

  // Settings that keep the player's game running until the update pass has ended (the test
  // launcher's task writes its priority file after the pass).
  std::vector<std::string> UntilThePassEnds(const std::vector<std::string>& more = {}) const {
    // One file serves both settings: the launcher's task writes it and the game waits for it,
    // which puts "game exit" after "pass end". It outlives the launch, so a test that launches
    // twice this way removes it in between; otherwise the second game would find it and not wait.
    const std::string after_pass = PathToUtf8(pass_done_ / "pass.json");
    std::vector<std::string> settings = {"QVN_TEST_PASS_PRIORITY=" + after_pass,
                                         "QVN_FAKE_GAME_WAIT_FOR=" + after_pass};
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
  }

  // Held by pointer so that a test can stop the server and start another at a different rate
  // halfway through.
  std::unique_ptr<testing::LauncherUpdateServer> server_ =
      std::make_unique<testing::LauncherUpdateServer>();
  LauncherFolder folder_;
  testing::TempDir pass_done_{"qvn-pass-done"};
  std::string old_pck_, new_pck_;
};

TEST_F(LauncherJournalTest, ALaunchRecordsTheChoiceTheGameAndAPassThatFindsNothingNewer) {
  // A newer build that is damaged, and a folder named like a build for another version.
  folder_.AddBuild("1.4.0", 9, "pack bytes");
  // Overwritten after the build was signed, so the manifest no longer fits the pack. Serial 9
  // would otherwise win over the installed 7.
  WriteBytes(folder_.versions() / "v1.4.0" / "game.pck", "damaged");
  fs::copy(folder_.versions() / "v1.2.0", folder_.versions() / "v9.9.9",
           fs::copy_options::recursive);
  Publish("1.2.0", 7);
  auto result =
      folder_.Launch({"--secret-argument", "two words"},
                     UntilThePassEnds({"QVN_FAKE_GAME_EXIT=3", "QVN_JOURNAL_TEST_SECRET=hunter2"}));
  if (!testing::kWindows) {
    EXPECT_EQ(result.message, "exit status 3");
  }

  const auto lines = ReadJournal(folder_.journal());
  // The two skipped folders are v1.4.0 and v9.9.9, both turned down before v1.2.0 is launched.
  EXPECT_EQ(EventNames(lines),
            (std::vector<std::string>{"build skipped", "build skipped", "launch", "game start",
                                      "check", "pass end", "game exit"}))
      << "in this order: the pass ends before the game";
  // UTC with milliseconds, as in 2026-01-01T00:00:00.000Z. regex_match has to cover the whole
  // value, so text before or after the time fails too.
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const Json& line : lines) {
    EXPECT_TRUE(std::regex_match(line.value("time", ""), time)) << line;
    EXPECT_EQ(line["pass"], 1) << line;
    EXPECT_EQ(line["launcher"], QVN_PRODUCT_VERSION) << line;
    EXPECT_TRUE(line["serial"].is_number_integer()) << "the running launcher's serial: " << line;
  }
  // Keyed by folder, because the order in which the two builds are skipped is not part of what is
  // checked.
  std::map<std::string, std::string> skipped;
  for (const Json& line : Events(lines, "build skipped")) {
    skipped[line["folder"].get<std::string>()] = line["reason"].get<std::string>();
  }
  const std::string versions = Launcher() + (testing::kWindows ? "\\versions\\" : "/versions/");
  EXPECT_EQ(skipped[versions + "v1.4.0"], "game.pck failed its length or hash check");
  EXPECT_EQ(skipped[versions + "v9.9.9"], "folder name differs from version 1.2.0");

  const Json launch = One(lines, "launch");
  EXPECT_EQ(launch["version"], "1.2.0");
  EXPECT_EQ(launch["build serial"], 7);
  EXPECT_EQ(launch["folder"], versions + "v1.2.0");
  // The count stands in for the arguments themselves: "--secret-argument" and "two words" make 2.
  EXPECT_EQ(launch["arguments"], 2);
  EXPECT_FALSE(One(lines, "game start").contains("error"));
  EXPECT_EQ(One(lines, "game exit")["code"], 3);
  const Json check = One(lines, "check");
  EXPECT_EQ(check["offered"], "1.2.0");
  EXPECT_EQ(check["offered serial"], 7);
  EXPECT_EQ(check["outcome"], "same version");
  const Json end = One(lines, "pass end");
  EXPECT_EQ(end["outcome"], "up to date");
  EXPECT_EQ(end["range"], 0);
  EXPECT_EQ(end["whole"], 0);

  // Nothing of the player's command line or environment, nor the launcher folder's own path.
  const std::string text = ReadBytes(folder_.journal());
  EXPECT_EQ(text.find("secret-argument"), std::string::npos);
  EXPECT_EQ(text.find("two words"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find(PathToUtf8(folder_.dir().path())), std::string::npos);
  EXPECT_EQ(text.find(PathToUtf8(TemporaryDirectory())), std::string::npos);

  // Private to the account.
  if (!testing::kWindows) {
    // Compared for equality, so one extra permission bit fails: 0600 for the file, 0700 for its
    // folder.
    EXPECT_EQ(fs::status(folder_.journal()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder_.journal_folder()).permissions(), fs::perms::owner_all);
  }

  // The next launch is the next pass.
  fs::remove(pass_done_ / "pass.json");
  auto second = folder_.Launch({}, UntilThePassEnds());
  EXPECT_EQ(second.message, "");
  const auto both = ReadJournal(folder_.journal());
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(both.back()["pass"], 2);
  // The second launch appends to the same file and meets the same two unusable builds, so it adds
  // as many lines as the first: 7 become 14.
  EXPECT_EQ(both.size(), 2 * lines.size());
}

// Without the tests' own state folder: Windows writes under the account's %LOCALAPPDATA% (under
// Wine, the prefix's); Linux, without XDG_STATE_HOME, under ~/.local/state.
TEST_F(LauncherJournalTest, TheJournalIsInTheAccountsDefaultFolder) {
  // Seven arguments mark this launch's line, whose "arguments" is checked below.
  auto options = folder_.Options({"1", "2", "3", "4", "5", "6", "7"}, UntilThePassEnds());
  // The tests' state folder goes; on Windows the account's own LOCALAPPDATA, inherited, stays.
  const std::string tests_state = PathToUtf8(folder_.state());
  // On Windows the whole entry is compared, so that just the one pointing at the tests' folder
  // goes and an inherited LOCALAPPDATA stays. Elsewhere both names go whatever their value, which
  // leaves the HOME added below as the sole one.
  std::erase_if(options.environment, [&](const std::string& entry) {
    const std::string_view name = EnvironmentName(entry);
    if (testing::kWindows) return entry == "LOCALAPPDATA=" + tests_state;
    return SameEnvironmentName(name, "XDG_STATE_HOME") || SameEnvironmentName(name, "HOME");
  });
  fs::path journal;
  if (testing::kWindows) {
    std::string local;
    for (const std::string& entry : Environment()) {
      if (SameEnvironmentName(EnvironmentName(entry), "LOCALAPPDATA")) {
        // The search starts at index 1 because Windows also has variables whose names begin with
        // '='. For "LOCALAPPDATA=C:\x" it finds index 12, and the value starts at 13.
        local = entry.substr(entry.find('=', 1) + 1);
      }
    }
    ASSERT_FALSE(local.empty()) << "Wine gives every process LOCALAPPDATA";
    journal = PathFromUtf8(local) / "Quorvane" / "launcher.log";
  } else {
    options.environment.push_back("HOME=" + PathToUtf8(folder_.state() / "home"));
    journal = folder_.state() / "home" / ".local" / "state" / "quorvane" / "launcher.log";
  }
  // The account's own folder may hold a journal from earlier runs, so the lines already there are
  // counted and dropped before the checks.
  const std::size_t before = fs::exists(journal) ? ReadJournal(journal).size() : 0;
  auto launcher = Process::Start(options, nullptr);
  ASSERT_TRUE(launcher.has_value()) << launcher.error().message();
  EXPECT_EQ(launcher->Wait(nullptr).value(), 0u);

  auto lines = ReadJournal(journal);
  // Has to be fatal: with fewer lines than before, the erase below would run past the end of the
  // vector.
  ASSERT_GT(lines.size(), before);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(One(lines, "launch")["arguments"], 7);
  EXPECT_FALSE(fs::exists(folder_.journal()));
}

TEST_F(LauncherJournalTest, ASecondLauncherRecordsTheLockItWasRefused) {
  const fs::path release_game = folder_.dir() / "quit-now";
  auto first_options = folder_.Options({}, {"QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(release_game)});
  first_options.standard_error_file = folder_.dir() / "first-stderr.txt";
  auto first = Process::Start(first_options, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Waits up to 500 * 20 ms = 10 s for the game's record, which shows that the first launcher
  // holds the lock and has a game running.
  for (int i = 0; i < 500 && !folder_.GameRan(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(folder_.GameRan());
  auto second = folder_.Launch();
  EXPECT_EQ(second.exit_code, 0u);
  // Written after the second launcher has ended. Any earlier, the first could quit and free the
  // lock, and the second would play instead of being refused.
  WriteBytes(release_game, "");
  EXPECT_EQ(first->Wait(nullptr).value(), 0u);

  const auto lines = ReadJournal(folder_.journal());
  const Json refused = One(lines, "lock refused");
  EXPECT_EQ(refused["error"], "The Quorvane playtest is already open.");
  EXPECT_EQ(Events(lines, "launch").size(), 1u) << "the second launcher started no game";
}

TEST_F(LauncherJournalTest, AnUpdateRecordsEachFilesStrategyTheSmokeRunAndTheRename) {
  Publish();
  auto result = folder_.Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120"});
  EXPECT_EQ(result.message, "");
  ASSERT_EQ(ReadBytes(folder_.status_file()), kReady);

  const auto lines = ReadJournal(folder_.journal());
  // The game quits on the ready text, so its exit and the pass's end are written in either order.
  std::vector<std::string> names = EventNames(lines);
  ASSERT_FALSE(names.empty());
  const auto exit = std::find(names.begin(), names.end(), "game exit");
  ASSERT_NE(exit, names.end());
  // Nine lines come before it, "launch" at index 0 to the second "status" at 8, so the exit stands
  // at 9 or, after "pass end", at 10. Once it is taken out, the rest has one fixed order.
  EXPECT_GT(exit - names.begin(), 8) << "the game ends after the ready text";
  names.erase(exit);
  EXPECT_EQ(names, (std::vector<std::string>{"launch", "game start", "check", "status", "file",
                                             "file", "smoke run", "rename", "status", "pass end"}));
  const Json check = One(lines, "check");
  EXPECT_EQ(check["offered"], "1.3.0");
  EXPECT_EQ(check["offered serial"], 8);
  EXPECT_EQ(check["outcome"], "newer");
  const auto status = Events(lines, "status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["text"], kPreparing);
  EXPECT_EQ(status[1]["text"], kReady);

  const auto files = Events(lines, "file");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["name"], "game.exe");
  // Both versions carry the same game.exe, so the installed copy serves and nothing is planned or
  // fetched for it.
  EXPECT_EQ(files[0]["strategy"], "copy");
  EXPECT_EQ(files[0]["planned"], 0);
  EXPECT_EQ(files[0]["range"], 0);
  EXPECT_EQ(files[1]["name"], "game.pck");
  EXPECT_EQ(files[1]["strategy"], "rebuild");
  const std::int64_t planned = files[1]["planned"];
  EXPECT_GT(planned, 0);
  // Below the pack's full size because the pieces inside the shared first 400000 bytes come from
  // the installed build.
  EXPECT_LT(planned, static_cast<std::int64_t>(new_pck_.size()));
  EXPECT_EQ(files[1]["range"], planned) << "the plan held: every missing chunk by range";
  EXPECT_EQ(files[1]["whole"], 0);
  EXPECT_EQ(files[1]["cache"], 0);
  for (const Json& file : files) EXPECT_EQ(file["outcome"], "staged") << file;

  const Json smoke = One(lines, "smoke run");
  EXPECT_EQ(smoke["outcome"], "passed");
  EXPECT_GE(smoke["ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(One(lines, "rename")["folder"],
            Launcher() + (testing::kWindows ? "\\versions\\v1.3.0" : "/versions/v1.3.0"));
  const Json end = One(lines, "pass end");
  EXPECT_EQ(end["outcome"], "installed");
  // The pass's total equals the pack's share, as game.exe added 0.
  EXPECT_EQ(end["range"], planned);
  EXPECT_EQ(end["whole"], 0);
  EXPECT_FALSE(end.contains("error"));
}

TEST_F(LauncherJournalTest, AFailedSmokeRunIsRecordedWithItsError) {
  Publish();
  auto result = folder_.Launch(
      {}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120", "QVN_FAKE_GAME_SMOKE_LOG=ERROR: no renderer\n"});
  EXPECT_EQ(result.message, "");
  ASSERT_EQ(ReadBytes(folder_.status_file()), kFailure);

  const auto lines = ReadJournal(folder_.journal());
  const Json smoke = One(lines, "smoke run");
  EXPECT_EQ(smoke["outcome"], "failed");
  EXPECT_EQ(smoke["error"], "the staged game reported a startup error");
  // The rename comes after a passed smoke run, so a failed one leaves the staged build out of the
  // installed versions.
  EXPECT_TRUE(Events(lines, "rename").empty());
  const Json failed = One(lines, "step failed");
  EXPECT_EQ(failed["error"], "the staged game reported a startup error");
  EXPECT_EQ(Events(lines, "status").back()["text"], kFailure);
  const Json end = One(lines, "pass end");
  EXPECT_EQ(end["outcome"], "failed");
  EXPECT_EQ(end["error"], "the staged game reported a startup error");
}

TEST_F(LauncherJournalTest, ADownloadCutOffIsCancelledAndContinuedFromTheCacheNextTime) {
  // 64 KiB a second: the pack's changed part takes seconds; the player quits meanwhile.
  server_.reset();
  server_ =
      std::make_unique<testing::LauncherUpdateServer>(testing::LauncherUpdateServer::kSlowRate);
  Publish();
  // The player quits once the first range of the pack is kept in the download cache.
  auto cut = folder_.Launch({}, {"QVN_FAKE_GAME_WAIT_FOR=" +
                                 PathToUtf8(folder_.versions() / ".download-cache" / "1.part")});
  EXPECT_EQ(cut.message, "");
  const auto first = ReadJournal(folder_.journal());
  // A machine too busy to let the pass unwind within the launcher's exit wait ends the launcher
  // without it: then the journal says so, and the pass's own last lines are not written.
  if (Events(first, "pass abandoned").empty()) {
    SCOPED_TRACE(ReadBytes(folder_.journal()));
    // game.exe is handled before game.pck, so the last "file" line is the one that was cut off.
    const Json cut_file = Events(first, "file").back();
    EXPECT_EQ(cut_file["name"], "game.pck");
    EXPECT_EQ(cut_file["outcome"], "failed");
    const std::int64_t received = cut_file["range"];
    EXPECT_GT(received, 0);
    const Json cut_end = One(first, "pass end");
    EXPECT_EQ(cut_end["outcome"], "cancelled");
    EXPECT_EQ(cut_end["reason"], "operation cancelled");
    EXPECT_EQ(cut_end["range"], received);
  } else {
    EXPECT_TRUE(Events(first, "pass end").empty()) << "nothing after the launcher's end";
  }

  // On a quick line the next launch takes what arrived from the cache and fetches the rest.
  server_.reset();
  server_ = std::make_unique<testing::LauncherUpdateServer>();
  Publish();
  fs::remove(folder_.record());
  auto next = folder_.Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120"});
  EXPECT_EQ(next.message, "");
  ASSERT_EQ(ReadBytes(folder_.status_file()), kReady);
  auto lines = ReadJournal(folder_.journal());
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first.size()));
  // The number goes up even if the first pass was abandoned without its last lines.
  for (const Json& line : lines) EXPECT_EQ(line["pass"], 2) << line;
  const Json pck = Events(lines, "file").back();
  EXPECT_EQ(pck["strategy"], "rebuild");
  EXPECT_EQ(pck["outcome"], "staged");
  EXPECT_GT(pck["cache"].get<std::int64_t>(), 0) << "chunks kept by the first pass";
  // The plan counts the bytes the installed build lacks, whichever way they arrive: of 250000
  // planned, 60000 from the cache would leave 190000 to fetch by range.
  EXPECT_EQ(pck["cache"].get<std::int64_t>() + pck["range"].get<std::int64_t>(), pck["planned"]);
  EXPECT_EQ(One(lines, "pass end")["outcome"], "installed");
}

// Whatever stands where the journal belongs, the launch and the update go on as without it.
TEST_F(LauncherJournalTest, AJournalThatCannotBeWrittenChangesNothing) {
  enum class Obstacle {
    kFolderIsAFile,
    kFolderOfAnotherUser,
    kFileIsAFifo,
    kFileIsALink,
    kFileIsADirectory
  };
  const std::vector<std::pair<Obstacle, const char*>> cases = {
      {Obstacle::kFolderIsAFile, "a file in the folder's place"},
      {Obstacle::kFolderOfAnotherUser, "a folder of another user"},
      {Obstacle::kFileIsAFifo, "a FIFO in the file's place"},
      {Obstacle::kFileIsALink, "a link in the file's place"},
      {Obstacle::kFileIsADirectory, "a folder in the file's place"},
  };
  Publish();
  for (const auto& [obstacle, name] : cases) {
    SCOPED_TRACE(name);
    LauncherFolder folder;
    folder.AddBuild("1.2.0", 7, old_pck_);
    testing::TempDir elsewhere("qvn-journal-target");
    const fs::path target = elsewhere / "target.txt";
    WriteBytes(target, "keep");
    // Turns false where the system or account cannot set up the obstacle, such as giving a folder
    // to another user without the privilege; the case is then skipped, not failed.
    bool applies = true;
    switch (obstacle) {
      case Obstacle::kFolderIsAFile:
        WriteBytes(folder.journal_folder(), "a file");
        break;
      case Obstacle::kFolderOfAnotherUser:
        fs::create_directories(folder.journal_folder());
        applies = testing::ChangeOwner(folder.journal_folder(), 4321);
        break;
      case Obstacle::kFileIsAFifo:
        fs::create_directories(folder.journal_folder());
        WriteBytes(folder.journal(), "");
        applies = testing::MakeSpecialFile(folder.journal(), testing::SpecialFile::kFifo);
        break;
      case Obstacle::kFileIsALink: {
        fs::create_directories(folder.journal_folder());
        std::error_code error;
        // The error_code overload reports a refused link instead of throwing, which would end the
        // remaining cases.
        fs::create_symlink(target, folder.journal(), error);
        applies = !error;
        break;
      }
      case Obstacle::kFileIsADirectory:
        fs::create_directories(folder.journal());
        break;
    }
    if (!applies) continue;
    auto result = folder.Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120"});
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(folder.GameRan());
    EXPECT_EQ(ReadBytes(folder.status_file()), kReady) << "the update went on";
    EXPECT_EQ(ReadBytes(target), "keep") << "nothing written through the link";
    // symlink_status looks at the link itself; following it would find the regular target file and
    // fail the link case. A path with nothing there passes as well.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(folder.journal())));
  }
}

TEST_F(LauncherJournalTest, AFullJournalIsRenamedAndANewOneStarted) {
  // A journal a few bytes short of its limit, its last pass number 41.
  fs::create_directories(folder_.journal_folder());
  const std::string line =
      R"({"time":"2026-01-01T00:00:00.000Z","pass":41,"launcher":"0.0.0","event":"launch"})";
  std::string old;
  while (old.size() + line.size() + 1 <= 1024 * 1024 - 10) old += line + "\n";
  // A line is 81 bytes and its newline, so 12787 of them make 1048534 bytes, 42 short of 1 MiB.
  // The next entry, longer than that, no longer fits.
  WriteBytes(folder_.journal(), old);
  WriteBytes(folder_.journal_folder() / "launcher.log.1", "the oldest journal\n");

  Publish("1.2.0", 7);
  auto result = folder_.Launch({}, UntilThePassEnds());
  EXPECT_EQ(result.message, "");
  // The full journal took this name byte for byte, replacing the older file written there above.
  EXPECT_EQ(ReadBytes(folder_.journal_folder() / "launcher.log.1"), old);
  const auto lines = ReadJournal(folder_.journal());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["event"], "launch");
  EXPECT_EQ(lines.back()["event"], "game exit");
  // The count continues from the 41 in the renamed journal, although the new file started empty.
  for (const Json& entry : lines) EXPECT_EQ(entry["pass"], 42);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_.journal_folder())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "two files at most";
}

}  // namespace
}  // namespace qvn
