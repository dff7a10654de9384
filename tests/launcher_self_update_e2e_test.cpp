// The launcher's own updates through the built launchers: launcher releases published with
// qvn-release and served by nginx are fetched, tried in check mode, waited beside the player's
// launcher and switched in at the next start; what must not switch does not; a kill at each
// step of the switch leaves a launcher that plays; and a studio rotates its release key.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include "platform/crypto.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "tests/support/blocking_read.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "update/download_cache.h"
#include "update/hex.h"
#include "update/release_json.h"
#include "update/timestamp.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::BinaryBesideTests;
using testing::LauncherFolder;
using testing::PatternPack;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

constexpr char kExe[] = QVN_EXE_SUFFIX;
const std::string kProgram = std::string("launcher") + kExe;

std::vector<std::uint8_t> SeedOf(const char* hex) { return update::HexDecode(hex).value(); }

// What a signed document says, its signature not looked at.
update::Release DecodeSignedRelease(const std::string& document) {
  auto envelope = update::DecodeEnvelope(document).value();
  return update::DecodeRelease(std::string(envelope.Payload.begin(), envelope.Payload.end()))
      .value();
}

// How a start ended: the launcher's error text (empty when none) and whether the game ran.
struct LaunchResultOr {
  std::string message;
  bool played = false;
  bool played_before_the_launcher_ended = false;
};

class LauncherSelfUpdateTest : public ::testing::Test {
 public:  // the cases' lambdas use the fixture
  void SetUp() override {
    WriteBytes(launcher_key_, std::string("launcher:") + QVN_TEST_LAUNCHER_SEED_HEX + "\n");
    WriteBytes(release_key_, std::string(QVN_TEST_RELEASE_SEED_HEX) + "\n");
    for (const fs::path& key : {launcher_key_, release_key_}) {
      fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    }
    folder_.AddBuild("1.2.0", 7, PatternPack(100000, 3));
    // The game release on offer is the installed one: a launcher that is tried finds it there.
    PublishGame("1.2.0", 7, SeedOf(QVN_TEST_RELEASE_SEED_HEX));
  }

  fs::path main() const { return folder_.dir() / kProgram; }
  fs::path next() const { return folder_.dir() / ("launcher.next" + std::string(kExe)); }
  fs::path next_manifest() const { return folder_.dir() / "launcher.next.json"; }
  fs::path previous() const { return folder_.dir() / ("launcher.previous" + std::string(kExe)); }
  fs::path launcher_json() const {
    return server_->root() / "updates" / "friends" / "windows-x64" / "launcher.json";
  }
  // The published launcher.json signed again with `seed`, changed by `change` first.
  void Resign(const std::vector<std::uint8_t>& seed,
              const std::function<void(update::Release&)>& change = {}) {
    auto release = DecodeSignedRelease(ReadBytes(launcher_json()));
    if (change) change(release);
    WriteBytes(launcher_json(), testing::SignedManifest(release, seed));
  }
  // Launcher 2 published, fetched and tried at a start: waiting beside launcher 1. Returns its
  // manifest as it waits.
  std::string LeaveLauncher2Waiting() {
    EXPECT_EQ(PublishLauncher(Binary("launcher-self-2"), "1.5.0", 2, launcher_key_), 0u);
    EXPECT_TRUE(Launch().played);
    EXPECT_TRUE(ReadBytes(next()) == Binary("launcher-self-2"));
    return ReadBytes(next_manifest());
  }
  // A start plays, launcher 1 is the player's launcher after it, and nothing waits beside.
  void ExpectAStartPlaysWithLauncher1Alone() {
    auto launched = Launch();
    EXPECT_EQ(launched.message, "");
    EXPECT_TRUE(launched.played);
    EXPECT_TRUE(ReadBytes(main()) == Binary("launcher-self-1"));
    EXPECT_FALSE(fs::exists(next()));
    EXPECT_FALSE(fs::exists(next_manifest()));
  }
  // The account's record of the launcher's own updates (in its state folder, not the install).
  fs::path account_record() const { return folder_.journal_folder() / "launcher-updates"; }
  // Whether the record says "tried <serial> <failed tries> refused".
  bool Refused(std::int64_t serial) const {
    std::error_code error;
    if (!fs::is_regular_file(account_record(), error)) return false;
    std::istringstream lines(ReadBytes(account_record()));
    std::string word, serial_word, tries, state;
    while (lines >> word >> serial_word >> tries >> state) {
      if (word == "tried" && serial_word == std::to_string(serial)) return state == "refused";
    }
    return false;
  }
  static std::string Binary(const std::string& name) {
    return ReadBytes(BinaryBesideTests(name + QVN_EXE_SUFFIX));
  }

  // Runs qvn-release publish-launcher on a copy of `bytes` named as the launcher program.
  std::uint32_t PublishLauncher(const std::string& bytes, const std::string& version,
                                std::int64_t serial, const fs::path& key,
                                std::vector<std::string> more = {}) {
    const fs::path dist = tools_ / ("dist-" + std::to_string(runs_++));
    fs::create_directories(dist);
    WriteBytes(dist / kProgram, bytes);
    ProcessOptions options;
    options.executable = BinaryBesideTests(std::string("qvn-release") + kExe);
    options.arguments = {PathToUtf8(options.executable),
                         "publish-launcher",
                         "--key",
                         PathToUtf8(key),
                         "--launcher",
                         PathToUtf8(dist / kProgram),
                         "--version",
                         version,
                         "--serial",
                         std::to_string(serial),
                         "--root",
                         PathToUtf8(server_->root())};
    options.arguments.insert(options.arguments.end(), more.begin(), more.end());
    options.working_directory = tools_.path();
    options.environment = Environment();
    options.standard_error_file = tools_ / "publish-err.txt";
    auto process = Process::Start(options, nullptr);
    EXPECT_TRUE(process) << process.error().message();
    if (!process) return 255;
    const std::uint32_t code = process->Wait(nullptr).value_or(255);
    EXPECT_TRUE(code == 0 || !more.empty() || key != launcher_key_)
        << ReadBytes(tools_ / "publish-err.txt");
    return code;
  }

  // A game release signed with `seed`, as latest.json.
  void PublishGame(const std::string& version, std::int64_t serial,
                   const std::vector<std::uint8_t>& seed) {
    const std::string pck = PatternPack(100000, static_cast<int>(serial));
    auto release = testing::ReleaseOf(version, serial, folder_.game(), pck);
    testing::PublishRelease(server_->root(), version, folder_.game(), pck,
                            testing::SignedManifest(release, seed));
  }

  // One start to its end, with the pass, launcher part included, run to its end: the pass task
  // is then held, the game ends and the launcher leaves the held task behind. A start that hands
  // over to a waiting launcher ends once the launcher it started has played; that one's end (the
  // rename of its program over the main name) is waited for by the lock.
  LaunchResultOr Launch(std::vector<std::string> environment = {}) {
    fs::remove(folder_.record());
    const std::string hold_name = "hold-" + std::to_string(launches_++);
    testing::BlockingRead hold(folder_.dir().path(), hold_name.c_str());
    const fs::path held = folder_.dir() / "held";
    Signal give_up(120s);
    environment.insert(environment.end(), {"QVN_TEST_PASS_HOLD=" + PathToUtf8(hold.path()),
                                           "QVN_TEST_PASS_HELD=" + PathToUtf8(held),
                                           "QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(held)});
    auto result = folder_.Launch({"--player-arg"}, environment, &give_up);
    const bool played_before_end = folder_.GameRan();
    folder_.WaitForSwitchToEnd(give_up);
    fs::remove(held);
    return {result.message, folder_.GameRan(), played_before_end};
  }

  std::unique_ptr<testing::LauncherUpdateServer> server_ =
      std::make_unique<testing::LauncherUpdateServer>();
  LauncherFolder folder_{"launcher-self-1" QVN_EXE_SUFFIX};
  TempDir tools_{"qvn-self-update-tools"};
  fs::path launcher_key_ = tools_ / "launcher.key";
  fs::path release_key_ = tools_ / "release.key";
  int runs_ = 0;
  int launches_ = 0;
};

// From launcher 1 to launcher 2, published by the tool: fetched and tried while the player
// plays, waiting beside it after that start, switched in at the next, which still plays; the
// start after that runs launcher 2 and lets the previous one go.
TEST_F(LauncherSelfUpdateTest, ALauncherReleaseIsTriedWaitsAndIsSwitchedInAndPlays) {
  const std::string one = Binary("launcher-self-1");
  const std::string two = Binary("launcher-self-2");
  ASSERT_EQ(PublishLauncher(two, "1.5.0", 2, launcher_key_), 0u);

  auto first = Launch();
  EXPECT_EQ(first.message, "");
  EXPECT_TRUE(first.played);
  EXPECT_TRUE(ReadBytes(next()) == two) << "launcher 2 waits beside launcher 1";
  EXPECT_EQ(ReadBytes(next_manifest()),
            ReadBytes(server_->root() / "launchers" / "v1.5.0" / "manifest.json"));
  EXPECT_TRUE(ReadBytes(main()) == one);

  // Launcher 1 hands the start over to launcher 2, which takes the main name and plays with
  // the player's arguments and environment.
  auto second = Launch({"QVN_PLAYER_SETTING=kept"});
  EXPECT_EQ(second.message, "");
  EXPECT_TRUE(second.played);
  EXPECT_EQ(folder_.Record().args.back(), "--player-arg");
  EXPECT_EQ(folder_.Record().args.size(), 2u);
  const auto env = folder_.Record().env;
  EXPECT_NE(std::ranges::find(env, "QVN_PLAYER_SETTING=kept"), env.end());
  EXPECT_TRUE(second.played_before_the_launcher_ended)
      << "the process the player started lives until the game has ended";
  EXPECT_TRUE(ReadBytes(main()) == two) << "switched in";
  EXPECT_TRUE(ReadBytes(previous()) == one) << "kept until launcher 2 has started two games";
  EXPECT_FALSE(fs::exists(next()));
  EXPECT_FALSE(fs::exists(next_manifest()));

  auto third = Launch();
  EXPECT_EQ(third.message, "");
  EXPECT_TRUE(third.played);
  EXPECT_TRUE(ReadBytes(main()) == two);
  EXPECT_FALSE(fs::exists(previous())) << "launcher 2 has started two games: launcher 1 goes";
  EXPECT_FALSE(fs::exists(next())) << "nothing newer on offer";
}

// What must never replace the player's launcher: each is offered, the player plays twice, and
// launcher 1 is still the program, with nothing waiting.
TEST_F(LauncherSelfUpdateTest,
       NothingSwitchesThatIsNotANewerCheckedLauncherSignedByTheLauncherKey) {
  struct Case {
    const char* name;
    const char* launcher;  // published with the launcher key as version 1.5.0
    std::int64_t serial;
    std::function<void(LauncherSelfUpdateTest&)> then;  // what is changed on the server after
    bool refused;                                       // recorded as refused, never tried again
  } cases[] = {
      // The tool refuses the wrong kind of key file, so the document is signed by hand.
      {"signed with a release key", "launcher-self-2", 2,
       [](LauncherSelfUpdateTest& t) { t.Resign(SeedOf(QVN_TEST_RELEASE_SEED_HEX)); }, false},
      {"not above the running launcher's serial", "launcher-self-2", 1, nullptr, false},
      {"expired", "launcher-self-2", 2,
       [](LauncherSelfUpdateTest& t) {
         t.Resign(SeedOf(QVN_TEST_LAUNCHER_SEED_HEX), [](update::Release& release) {
           release.Expires = update::ParseTimestamp("2001-01-01T00:00:00Z").value();
         });
       },
       false},
      {"a damaged program on the server", "launcher-self-2", 2,
       [](LauncherSelfUpdateTest& t) {
         const fs::path program = t.server_->root() / "launchers" / "v1.5.0" / kProgram;
         std::string bytes = ReadBytes(program);
         bytes[bytes.size() / 2] ^= 1;
         WriteBytes(program, bytes);
       },
       false},
      {"a launcher that fails its check (it has no release key)", "launcher-no-key", 2, nullptr,
       true},
      {"a launcher that finds no build it can verify (keys of a later rotation)", "launcher-self-3",
       3, nullptr, true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(server_->root() / "launchers");
    fs::remove(launcher_json());
    fs::remove(account_record());
    ASSERT_EQ(PublishLauncher(Binary(c.launcher), "1.5.0", c.serial, launcher_key_), 0u);
    if (c.then) c.then(*this);
    for (int start = 0; start < 2; ++start) ExpectAStartPlaysWithLauncher1Alone();
    EXPECT_EQ(Refused(c.serial), c.refused);
  }
}

// A launcher download that an earlier pass cut off goes on from the start it kept; a kept start
// that is damaged fails the check and costs one download of the whole program. Either way
// launcher 2 waits after the start, and the cache is gone.
TEST_F(LauncherSelfUpdateTest, ALauncherDownloadGoesOnFromTheStartAnEarlierPassKept) {
  const std::string two = Binary("launcher-self-2");
  ASSERT_EQ(PublishLauncher(two, "1.5.0", 2, launcher_key_), 0u);
  const std::string document = ReadBytes(launcher_json());
  const fs::path cache_folder = folder_.versions() / ".launcher-download-cache";
  const std::size_t kept = two.size() / 2;
  const std::string continued = "bytes=" + std::to_string(kept) + "-";
  struct Case {
    const char* name;
    bool damaged;
    std::vector<std::optional<std::string>> ranges;  // of the program's requests, in order
  } cases[] = {
      {"a kept start", false, {continued}},
      {"a damaged kept start", true, {continued, std::nullopt}},
  };
  // The Range headers of the program's requests so far, once there are at least `count` (nginx
  // writes a request's line after its answer).
  auto program_ranges = [&](std::size_t count) {
    std::vector<std::optional<std::string>> ranges;
    for (auto waited = 0ms; waited < 10s; waited += 20ms) {
      ranges.clear();
      for (const auto& request : server_->nginx().Requests()) {
        if (request.path.ends_with("/launchers/v1.5.0/" + kProgram)) {
          ranges.push_back(request.range);
        }
      }
      if (ranges.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return ranges;
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(next());
    fs::remove(next_manifest());
    {
      auto cache =
          update::DownloadCache::Open(cache_folder, DecodeSignedRelease(document), document);
      std::string start = two.substr(0, kept);
      if (c.damaged) start[kept / 2] ^= 1;
      ASSERT_TRUE(cache.File(0).Append(0, std::as_bytes(std::span(start))));
    }
    EXPECT_TRUE(Launch().played);
    EXPECT_TRUE(ReadBytes(next()) == two);
    sent += c.ranges.size();
    const auto ranges = program_ranges(sent);
    ASSERT_EQ(ranges.size(), sent);
    EXPECT_EQ(
        std::vector(ranges.end() - static_cast<std::ptrdiff_t>(c.ranges.size()), ranges.end()),
        c.ranges);
    EXPECT_FALSE(fs::exists(cache_folder));
  }
}

// What may be planted where a start reads before the game: a FIFO, a link or a directory in
// place of the account's record of the launcher's updates or of the waiting launcher's
// manifest. The start neither blocks on it nor reads through it, and plays. A record that is not
// a regular file refuses nothing, so the waiting launcher is switched in; a manifest that is not
// one leaves nothing waiting. A refusal that another account of a shared install writes into
// versions/ (where older launchers kept it) counts for nothing.
TEST_F(LauncherSelfUpdateTest, WhatIsPlantedWhereAStartReadsNeverHoldsIt) {
  const std::string one = Binary("launcher-self-1");
  const std::string two = Binary("launcher-self-2");
  const std::string manifest = LeaveLauncher2Waiting();
  struct Place {
    const char* name;
    fs::path path;
    bool switched;
  } places[] = {
      {"the account's record", account_record(), true},
      {"the waiting launcher's manifest", next_manifest(), false},
  };
  for (const Place& place : places) {
    for (const auto& special : testing::SpecialFiles()) {
      // A copy would be left beside the launcher's temporary folder.
      if (place.path == next_manifest() && special.kind == testing::SpecialFile::kLinkToCopy) {
        continue;
      }
      SCOPED_TRACE(std::string(special.name) + " as " + place.name);
      WriteBytes(main(), one);
      WriteBytes(next(), two);
      fs::permissions(next(), fs::perms::owner_all);
      WriteBytes(next_manifest(), manifest);
      WriteBytes(folder_.versions() / ".launcher-refused", "2\n");
      fs::create_directories(folder_.journal_folder());
      if (!testing::MakeSpecialFile(place.path, special.kind)) continue;
      auto launched = Launch();
      EXPECT_EQ(launched.message, "");
      EXPECT_TRUE(launched.played);
      EXPECT_EQ(ReadBytes(main()) == two, place.switched);
      std::error_code ignored;
      fs::remove_all(place.path, ignored);
    }
  }
}

// Launcher 2, as the studio might publish it wrong, or as a player's machine might treat it:
// offered, fetched and tried while launcher 1 plays, and at the next starts switched in or not.
// Every start that can play plays; only the new launcher's own failure refuses it for good, and
// a failure that may not be its own (a time limit beside a busy or hung machine) is tried again
// at the next passes, three tries in all. Each start lists its extra environment and whether it
// plays; then the player's launcher, whether launcher 2 is refused and whether it waits.
TEST_F(LauncherSelfUpdateTest, ACandidateLauncherIsJudgedByWhatItDoesItself) {
  const std::vector<std::string> busy = {"QVN_TEST_TRY_LIMIT_MS=1500",
                                         "QVN_TEST_CHECK_DELAY_MS=4000"};
  const std::vector<std::string> hung = {"QVN_TEST_TRY_LIMIT_MS=1500",
                                         "QVN_TEST_CHECK_DELAY_MS=600000"};
  struct Start {
    std::vector<std::string> environment;
    bool plays = true;
  };
  struct Case {
    const char* name;
    const char* program;  // published as launcher 1.5.0
    std::int64_t serial;
    std::vector<Start> starts;
    const char* player_launcher_after;
    bool refused;
    bool waiting;
  } cases[] = {
      {"crashes in the try", "crashing_program", 2, {{}, {}}, "launcher-self-1", true, false},
      {"hangs in the try",
       "launcher-self-2",
       2,
       {{hung}, {hung}, {hung}, {hung}},
       "launcher-self-1",
       true,
       false},
      {"passes the try and fails at a normal start: the same start plays with launcher 1",
       "launcher-self-2-fails",
       2,
       {{}, {}, {}},
       "launcher-self-1",
       true,
       false},
      {"fails at its second start: launcher 1 comes back from launcher.previous",
       "launcher-self-2-fails-as-main",
       2,
       {{}, {}, {{}, false}, {{}, false}, {}, {}},
       "launcher-self-1",
       true,
       false},
      {"built for another update server",
       "launcher-self-2-elsewhere",
       2,
       {{}, {}},
       "launcher-self-1",
       true,
       false},
      {"its compiled serial is not the one published",
       "launcher-self-2",
       4,
       {{}, {}},
       "launcher-self-1",
       true,
       false},
      {"its try outlasts the limit on a busy machine, then passes",
       "launcher-self-2",
       2,
       {{busy}, {}, {}},
       "launcher-self-2",
       false,
       false},
  };
  const std::string one = Binary("launcher-self-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(main(), one);
    fs::permissions(main(), fs::perms::owner_all, fs::perm_options::add);
    for (const fs::path& file : {next(), next_manifest(), previous(), account_record()}) {
      fs::remove(file);
    }
    fs::remove_all(server_->root() / "launchers");
    fs::remove(launcher_json());
    ASSERT_EQ(PublishLauncher(Binary(c.program), "1.5.0", c.serial, launcher_key_), 0u);
    int number = 0;
    for (const Start& start : c.starts) {
      SCOPED_TRACE("start " + std::to_string(++number));
      auto launched = Launch(start.environment);
      EXPECT_EQ(launched.played, start.plays) << launched.message;
      if (start.plays) {
        EXPECT_EQ(launched.message, "");
        EXPECT_TRUE(launched.played_before_the_launcher_ended);
      }
    }
    EXPECT_TRUE(ReadBytes(main()) == Binary(c.player_launcher_after));
    EXPECT_EQ(Refused(c.serial), c.refused);
    EXPECT_EQ(fs::exists(next()), c.waiting);
    EXPECT_EQ(fs::exists(next_manifest()), c.waiting);
  }
}

#ifndef _WIN32
// The build that the try looks for renamed away while launcher 2 is tried (as another account of
// a shared install could do), and back after it: the try's failure is not the new launcher's
// own, so it is tried again at the next pass, passes and is switched in. (Windows keeps the
// playing build's folder from being renamed.)
TEST_F(LauncherSelfUpdateTest, ABuildRenamedAwayDuringTheTryRefusesNothing) {
  ASSERT_EQ(PublishLauncher(Binary("launcher-self-2"), "1.5.0", 2, launcher_key_), 0u);
  const fs::path build = folder_.versions() / "v1.2.0";
  const fs::path away = folder_.dir() / "v1.2.0-away";
  // While the candidate waits in check mode, the build goes; it comes back once the try has
  // been counted.
  std::thread other_account([&] {
    Signal give_up(120s);
    while (!fs::exists(next()) && !give_up.Fired()) std::this_thread::sleep_for(5ms);
    fs::rename(build, away);
    while (!fs::exists(account_record()) && !give_up.Fired()) std::this_thread::sleep_for(5ms);
    fs::rename(away, build);
  });
  auto first = Launch({"QVN_TEST_CHECK_DELAY_MS=2000"});
  other_account.join();
  EXPECT_TRUE(first.played);
  EXPECT_FALSE(Refused(2));
  EXPECT_FALSE(fs::exists(next_manifest())) << "not waiting yet";
  EXPECT_TRUE(Launch().played);  // tried again: it passes
  EXPECT_TRUE(ReadBytes(next()) == Binary("launcher-self-2"));
  EXPECT_TRUE(Launch().played);  // switched in
  EXPECT_TRUE(ReadBytes(main()) == Binary("launcher-self-2"));
}
#endif

// The switch cut short at each step, as a kill or power cut leaves it: every state starts and
// plays, and ends with one whole launcher at the player's name.
TEST_F(LauncherSelfUpdateTest, AKillAtEveryStepOfTheSwitchLeavesALauncherThatPlays) {
  const std::string one = Binary("launcher-self-1");
  const std::string two = Binary("launcher-self-2");
  const std::string manifest = LeaveLauncher2Waiting();
  const fs::path partial_previous =
      folder_.dir() / (".launcher.previous" + std::string(kExe) + ".partial");
  struct Step {
    const char* name;
    std::function<void()> leave;
    bool switched;  // launcher 2 is the player's launcher after the start
  } steps[] = {
      {"the program beside, its manifest not yet (cut during its check)",
       [&] { fs::remove(next_manifest()); }, false},
      {"a manifest without its program", [&] { fs::remove(next()); }, false},
      {"the program cut short under its name (a power cut before its flush)",
       [&] { WriteBytes(next(), two.substr(0, two.size() / 2)); }, false},
      {"the previous copy half written", [&] { WriteBytes(partial_previous, one.substr(0, 1000)); },
       true},
      {"the previous copy in place, the new launcher not yet started (or killed before its "
       "rename, its game played)",
       [&] { WriteBytes(previous(), one); }, true},
      {"renamed over the main name, the manifest not yet removed",
       [&] {
         WriteBytes(previous(), one);
         WriteBytes(main(), two);
         fs::remove(next());
       },
       true},
      {"renamed over the main name and done, the previous copy still there",
       [&] {
         WriteBytes(previous(), one);
         WriteBytes(main(), two);
         fs::remove(next());
         fs::remove(next_manifest());
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The state the first start left: launcher 1, launcher 2 waiting, then the step's cut.
    WriteBytes(main(), one);
    fs::permissions(main(), fs::perms::owner_all, fs::perm_options::add);
    WriteBytes(next(), two);
    WriteBytes(next_manifest(), manifest);
    fs::remove(previous());
    fs::remove(partial_previous);
    step.leave();
    for (const fs::path& program : {main(), next(), previous()}) {
      if (fs::exists(program))
        fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    }
    // Nothing new on offer now: whatever the start finds, it must play.
    fs::remove(launcher_json());
    for (int start = 0; start < 2; ++start) {
      auto launched = Launch();
      EXPECT_EQ(launched.message, "");
      EXPECT_TRUE(launched.played);
      EXPECT_TRUE(ReadBytes(main()) == (step.switched ? two : one));
      EXPECT_FALSE(fs::exists(partial_previous));
    }
    EXPECT_FALSE(fs::exists(next()));
    EXPECT_FALSE(fs::exists(next_manifest()));
  }
}

// A waiting launcher is checked again, through the handle it is started from, right before it
// is used: one changed after its check (same length, another byte), or one that cannot be
// started (POSIX: no execute bit), is not started and goes; launcher 1 plays.
TEST_F(LauncherSelfUpdateTest, AWaitingLauncherChangedAfterItsCheckIsNotStarted) {
  const std::string two = Binary("launcher-self-2");
  const std::string manifest = LeaveLauncher2Waiting();
  struct Change {
    const char* name;
    std::function<void()> make;
  } changes[] = {
      {"one byte changed",
       [&] {
         std::string changed = two;
         changed[changed.size() / 3] ^= 0x20;
         WriteBytes(next(), changed);
       }},
      {"another launcher put in its place", [&] { WriteBytes(next(), Binary("launcher-self-3")); }},
#ifndef _WIN32
      {"no execute bit",
       [&] {
         WriteBytes(next(), two);
         fs::permissions(next(), fs::perms::owner_read | fs::perms::owner_write);
       }},
#endif
  };
  // Nothing on offer now: a waiting launcher can only come from the cases.
  fs::remove(launcher_json());
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    WriteBytes(next(), two);
    WriteBytes(next_manifest(), manifest);
    fs::permissions(next(), fs::perms::owner_all, fs::perm_options::add);
    change.make();
    ExpectAStartPlaysWithLauncher1Alone();
  }
}

// Check mode, run by hand as a launcher runs it in a try, with launcher 1 published as 1.4.0,
// serial 1: its exit code for each thing it proves. It finds the launcher folder from the
// program's own place, never from the working folder it is started in; it talks to its own
// update server; and it compares its own serial and version with the document that offered it.
TEST_F(LauncherSelfUpdateTest, CheckModeProvesWhatAStartAndTheNextUpdateNeed) {
  ASSERT_EQ(PublishLauncher(Binary("launcher-self-1"), "1.4.0", 1, launcher_key_), 0u);
  const std::string document = ReadBytes(launcher_json());
  const std::string offered = update::HexEncode(Sha256Of(std::as_bytes(std::span(document))));
  TempDir empty("qvn-self-check-empty");
  const fs::path beside = folder_.dir() / ("launcher.next" + std::string(kExe));
  struct Case {
    const char* name;
    const char* launcher;
    bool in_the_launcher_folder;  // else alone in an empty folder, started in the launcher folder
    std::string value;            // of QVN_LAUNCHER_SELF_CHECK
    std::uint32_t exit_code;
  } cases[] = {
      {"the launcher offered, as older launchers try it", "launcher-self-1", true, "1", 0},
      {"the launcher offered, with the document's hash", "launcher-self-1", true, offered, 0},
      {"a document other than its server's", "launcher-self-1", true, std::string(64, '0'), 3},
      {"no build in its own folder", "launcher-self-1", false, offered, 4},
      {"its compiled serial is not the published one", "launcher-self-2", true, offered, 1},
      {"built for another update server", "launcher-self-2-elsewhere", true, offered, 3},
      {"no release key", "launcher-no-key", true, offered, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = c.in_the_launcher_folder ? beside : empty / kProgram;
    fs::remove(program);
    fs::copy_file(BinaryBesideTests(std::string(c.launcher) + kExe), program);
    ProcessOptions options;
    options.executable = program;
    options.arguments = {PathToUtf8(program)};
    options.working_directory = c.in_the_launcher_folder ? empty.path() : folder_.dir().path();
    options.environment = Environment();
    options.environment.push_back("QVN_LAUNCHER_SELF_CHECK=" + c.value);
    auto process = Process::Start(options, nullptr);
    ASSERT_TRUE(process) << process.error().message();
    EXPECT_EQ(process->Wait(nullptr).value_or(255), c.exit_code);
    fs::remove(program);
  }
  EXPECT_FALSE(folder_.GameRan());
}

// The studio's key rotation: launcher 1 knows release key A, launcher 2 knows A and B, launcher
// 3 knows B. A release signed by A, then launcher 2, then a release signed by B, then launcher
// 3: every start plays and every step updates.
TEST_F(LauncherSelfUpdateTest, AKeyRotationWalkThrough) {
  const auto a = SeedOf(QVN_TEST_RELEASE_SEED_HEX);
  const auto b = SeedOf(QVN_TEST_RELEASE_B_SEED_HEX);
  auto played = [&](const char* build) {
    auto launched = Launch();
    EXPECT_EQ(launched.message, "");
    EXPECT_TRUE(launched.played);
    return PathFromUtf8(folder_.Record().cwd) == folder_.versions() / build;
  };
  PublishGame("1.3.0", 8, a);
  EXPECT_TRUE(played("v1.2.0"));  // installs 1.3.0
  ASSERT_EQ(PublishLauncher(Binary("launcher-self-2"), "1.5.0", 2, launcher_key_), 0u);
  EXPECT_TRUE(played("v1.3.0"));  // launcher 2 waits
  EXPECT_TRUE(played("v1.3.0"));  // switched in
  EXPECT_TRUE(ReadBytes(main()) == Binary("launcher-self-2"));
  PublishGame("1.4.0", 9, b);
  EXPECT_TRUE(played("v1.3.0"));  // launcher 2 installs the release signed by B
  EXPECT_TRUE(fs::exists(folder_.versions() / "v1.4.0"));
  ASSERT_EQ(PublishLauncher(Binary("launcher-self-3"), "1.6.0", 3, launcher_key_), 0u);
  EXPECT_TRUE(played("v1.4.0"));  // launcher 3 is tried: it finds 1.4.0, signed by B
  EXPECT_TRUE(played("v1.4.0"));  // switched in
  EXPECT_TRUE(played("v1.4.0"));  // launcher 3, which trusts only B, plays
  EXPECT_TRUE(ReadBytes(main()) == Binary("launcher-self-3"));
  EXPECT_FALSE(Refused(2) || Refused(3));
}

}  // namespace
}  // namespace qvn
