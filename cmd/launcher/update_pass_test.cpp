// The update pass against nginx and the fault server over HTTPS on loopback, with the stand-in
// game as the staged build's smoke run.
#include "cmd/launcher/update_pass.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/path_text.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/file_times.h"
#include "tests/support/file_tree.h"
#include "tests/support/signed_build.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_servers.h"
#include "update/timestamp.h"

namespace qvn::launcher {
namespace {

using namespace std::chrono_literals;
using testing::ReadBytes;
using testing::TempDir;
using testing::UpdateServers;
using testing::WriteBytes;
namespace fs = std::filesystem;

constexpr char kFailure[] = "The update could not be staged. The installed build is ready to play.";

std::string Pack(char tag, std::size_t length) {
  std::string pack(length, tag);
  for (std::size_t i = 0; i < length; i += 89) pack[i] = static_cast<char>(i % 251);
  return pack;
}

class UpdatePassTest : public ::testing::Test {
 public:
  void SetUp() override {
    game_ = ReadBytes(testing::FakeGamePath());
    old_pck_ = Pack('o', 300000);
    // The new pack keeps the old one's first two thirds and changes the rest.
    new_pck_ = old_pck_.substr(0, 200000) + Pack('n', 120000);
    build_ = {testing::WriteBuild(versions(), "1.2.0", 7, game_, old_pck_), {}};
    build_.release = testing::ReleaseOf("1.2.0", 7, game_, old_pck_, 50000);
    fs::create_directories(temporary());
  }

  fs::path versions() const { return dir_ / "versions"; }
  fs::path status_file() const { return dir_ / "update-status.txt"; }
  // The pass's temporary directory: this test's own, as the launcher hands it its system's.
  fs::path temporary() const { return dir_ / "tmp"; }

  // Settings for the servers at `base_url`, the smoke run's stand-in game told by
  // `smoke_variables` how to end.
  UpdateSettings Settings(const std::string& base_url,
                          const std::vector<std::string>& smoke_variables = {}) const {
    UpdateSettings settings;
    settings.base_url = base_url;
    settings.http.ca_file = PathToUtf8(UpdateServers::Get().pki().ca_file());
    settings.world.environment = Environment();
    settings.world.environment.insert(settings.world.environment.end(), smoke_variables.begin(),
                                      smoke_variables.end());
    settings.world.temporary_directory = temporary();
    return settings;
  }

  // Publishes a release of the stand-in game and the new pack; returns its manifest.
  std::string Publish(const std::string& version, std::int64_t serial,
                      const std::vector<std::uint8_t>& seed = testing::TestSeed(),
                      const char* expires = "2099-01-01T00:00:00Z") {
    auto release = testing::ReleaseOf(version, serial, game_, new_pck_, 50000);
    release.Expires = update::ParseTimestamp(expires).value();
    std::string manifest = testing::SignedManifest(release, seed);
    testing::PublishRelease(UpdateServers::Get().root(), version, game_, new_pck_, manifest);
    return manifest;
  }

  void Run(const std::string& base_url, std::chrono::milliseconds check = 5s,
           const std::vector<std::string>& smoke_variables = {}) {
    UpdateSettings settings = Settings(base_url, smoke_variables);
    settings.http.request_timeout = 30s;
    settings.check_time_limit = check;
    Signal signal(120s);
    WriteBytes(status_file(), "");
    stageUpdate(signal, versions(), status_file(), testing::TestPublicKey(), build_, settings);
  }
  void RunOnNginx() { Run(UpdateServers::Get().nginx().base_url()); }

  // The entries of the versions directory, by name, the download cache's included.
  std::vector<std::string> Versions() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(versions())) {
      names.push_back(testing::PathName(entry.path()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::string game_, old_pck_, new_pck_;
  installed build_;
};

TEST_F(UpdatePassTest, NewerReleaseIsStagedCheckedAndRenamedIntoPlace) {
  const std::string manifest = Publish("1.3.0", 8);
  RunOnNginx();
  EXPECT_EQ(ReadBytes(status_file()), "v1.3.0 is ready. Reopen Quorvane to apply it.");
  EXPECT_EQ(Versions(), (std::vector<std::string>{"v1.2.0", "v1.3.0"})) << "no staging left";
  EXPECT_EQ(ReadBytes(versions() / "v1.3.0" / "manifest.json"), manifest) << "byte for byte";
  EXPECT_EQ(ReadBytes(versions() / "v1.3.0" / "game.pck"), new_pck_);
  EXPECT_EQ(ReadBytes(versions() / "v1.3.0" / "game.exe"), game_);
  // Only the changed part of the pack came from the server, by range.
  auto requests = UpdateServers::Get().nginx().Requests();
  std::size_t ranges = 0;
  for (const auto& request : requests) ranges += request.range.has_value();
  EXPECT_GT(ranges, 0u);
}

TEST_F(UpdatePassTest, LowerVersionWithHigherSerialIsStagedToo) {
  Publish("1.1.0", 8);
  RunOnNginx();
  EXPECT_EQ(ReadBytes(status_file()), "v1.1.0 is ready. Reopen Quorvane to apply it.");
  EXPECT_TRUE(fs::is_directory(versions() / "v1.1.0"));
}

TEST_F(UpdatePassTest, NothingNewerOrNothingTrustedWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(UpdatePassTest&)> publish;
    std::string scenario;
  };
  const Case cases[] = {
      {"same serial", [](UpdatePassTest& t) { t.Publish("1.3.0", 7); }, ""},
      {"lower serial", [](UpdatePassTest& t) { t.Publish("1.3.0", 6); }, ""},
      {"same version, higher serial", [](UpdatePassTest& t) { t.Publish("1.2.0", 9); }, ""},
      {"signed with another key",
       [](UpdatePassTest& t) { t.Publish("1.3.0", 8, std::vector<std::uint8_t>(32, 9)); }, ""},
      {"expired",
       [](UpdatePassTest& t) {
         t.Publish("1.3.0", 8, testing::TestSeed(), "2020-01-01T00:00:00Z");
       },
       ""},
      {"redirect", [](UpdatePassTest& t) { t.Publish("1.3.0", 8); }, "redirect"},
      {"not found", [](UpdatePassTest& t) { t.Publish("1.3.0", 8); }, "not-found"},
  };
  for (const Case& c : cases) {
    c.publish(*this);
    c.scenario.empty() ? RunOnNginx() : Run(UpdateServers::Get().fault().url(c.scenario));
    EXPECT_EQ(ReadBytes(status_file()), "") << c.name;
    EXPECT_EQ(Versions(), std::vector<std::string>{"v1.2.0"}) << c.name;
  }
}

TEST_F(UpdatePassTest, SlowReleaseCheckEndsThePassWithoutWriting) {
  Publish("1.3.0", 8);
  auto started = std::chrono::steady_clock::now();
  Run(UpdateServers::Get().fault().url("stall-headers"), 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(ReadBytes(status_file()), "");
  EXPECT_EQ(Versions(), std::vector<std::string>{"v1.2.0"});
}

TEST_F(UpdatePassTest, ExistingVersionDirectoryIsNeverReplaced) {
  Publish("1.3.0", 8);
  fs::create_directories(versions() / "v1.3.0");
  RunOnNginx();
  EXPECT_EQ(ReadBytes(status_file()), kFailure);
  EXPECT_TRUE(fs::is_empty(versions() / "v1.3.0")) << "an empty directory stays empty";

  WriteBytes(versions() / "v1.3.0" / "game.exe", "someone else's");
  RunOnNginx();
  EXPECT_EQ(ReadBytes(status_file()), kFailure);
  EXPECT_EQ(ReadBytes(versions() / "v1.3.0" / "game.exe"), "someone else's");
  EXPECT_EQ(Versions(), (std::vector<std::string>{kDownloadCacheName, "v1.2.0", "v1.3.0"}))
      << "no staging left; what the pass fetched is kept for the next";
}

// Another account's pass may rename its build of the same release into place first: when
// the folder that took the name holds that release and verifies, the release is ready; any
// other folder of that name is left as it is and the pass fails.
TEST_F(UpdatePassTest, ATakenVersionNameCountsAsInstalledOnlyWithTheSameVerifiedRelease) {
  struct Case {
    const char* name;
    std::function<void(UpdatePassTest&)> take;
    bool ready;
  };
  const Case cases[] = {
      {"the same release, verified",
       [](UpdatePassTest& t) {
         testing::WriteBuild(t.versions(), "1.3.0", 8, t.game_, t.new_pck_);
       },
       true},
      {"the same release, a damaged pack",
       [](UpdatePassTest& t) {
         auto folder = testing::WriteBuild(t.versions(), "1.3.0", 8, t.game_, t.new_pck_);
         WriteBytes(folder / "game.pck", t.old_pck_);
       },
       false},
      {"the same version under another serial",
       [](UpdatePassTest& t) {
         testing::WriteBuild(t.versions(), "1.3.0", 9, t.game_, t.new_pck_);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(versions() / "v1.3.0");
    Publish("1.3.0", 8);
    c.take(*this);
    const auto before = ReadBytes(versions() / "v1.3.0" / "game.pck");
    RunOnNginx();
    EXPECT_EQ(ReadBytes(status_file()), c.ready ? ReadyMessage("1.3.0") : kFailure);
    EXPECT_EQ(ReadBytes(versions() / "v1.3.0" / "game.pck"), before) << "left as it was";
    // The cache goes with an installed release and stays for the next pass otherwise.
    std::vector<std::string> left = {"v1.2.0", "v1.3.0"};
    if (!c.ready) left.insert(left.begin(), kDownloadCacheName);
    EXPECT_EQ(Versions(), left) << "no staging left";
  }
}

// The status file is rewritten in place, but never through a link: a link (symbolic or hard)
// planted in its place never carries the text into another file, and a FIFO never holds the
// pass up.
TEST_F(UpdatePassTest, TheStatusFileIsNeverWrittenThroughALinkOrWaitedOn) {
  Publish("1.3.0", 8);
  const fs::path victim = dir_ / "players-own-file";
  for (const testing::SpecialFileCase& special : testing::SpecialFiles()) {
    SCOPED_TRACE(special.name);
    fs::remove_all(versions() / "v1.3.0");
    WriteBytes(status_file(), "");
    if (!testing::MakeSpecialFile(status_file(), special.kind)) continue;
    const auto before = testing::TreeListing(dir_.path(), versions());
    Signal signal(120s);
    stageUpdate(signal, versions(), status_file(), testing::TestPublicKey(), build_,
                Settings(UpdateServers::Get().nginx().base_url()));
    EXPECT_EQ(testing::TreeListing(dir_.path(), versions()), before) << "nothing written";
    EXPECT_TRUE(fs::exists(versions() / "v1.3.0" / "manifest.json")) << "installed all the same";
    fs::remove_all(status_file());
  }
  {
    SCOPED_TRACE("a hard link to the player's file");
    fs::remove_all(versions() / "v1.3.0");
    WriteBytes(victim, "private");
    std::error_code error;
    fs::create_hard_link(victim, status_file(), error);
    if (!error) {
      Signal signal(120s);
      stageUpdate(signal, versions(), status_file(), testing::TestPublicKey(), build_,
                  Settings(UpdateServers::Get().nginx().base_url()));
      EXPECT_EQ(ReadBytes(victim), "private");
      EXPECT_TRUE(fs::exists(versions() / "v1.3.0" / "manifest.json"));
    }
  }
}

TEST_F(UpdatePassTest, FailedSmokeRunOrStagingInstallsNothing) {
  struct Case {
    const char* name;
    const char* smoke_log;
    const char* smoke_exit;
    std::string scenario;
  };
  const Case cases[] = {
      {"ERROR: in the smoke log", "ERROR: shader cache", "", ""},
      {"smoke exit code 3", "", "3", ""},
      {"no smoke log", "<none>", "", ""},
      {"files missing on the server", "", "", "not-found-files"},
  };
  for (const Case& c : cases) {
    Publish("1.3.0", 8);
    // Each case on its own: what an earlier case's pass fetched would stage it without a server.
    fs::remove_all(versions() / kDownloadCacheName);
    std::vector<std::string> smoke_variables;
    if (*c.smoke_log) {
      smoke_variables.push_back(std::string("QVN_FAKE_GAME_SMOKE_LOG=") + c.smoke_log);
    }
    if (*c.smoke_exit) {
      smoke_variables.push_back(std::string("QVN_FAKE_GAME_SMOKE_EXIT=") + c.smoke_exit);
    }
    // The release's files vanish from the server after it announced them.
    if (!c.scenario.empty()) fs::remove_all(UpdateServers::Get().root() / "releases" / "v1.3.0");
    Run(UpdateServers::Get().nginx().base_url(), 5s, smoke_variables);
    EXPECT_EQ(ReadBytes(status_file()), kFailure) << c.name;
    EXPECT_EQ(Versions(), (std::vector<std::string>{kDownloadCacheName, "v1.2.0"}))
        << c.name << ": no staging left; what the pass fetched is kept for the next";
  }
}

TEST_F(UpdatePassTest, StagingDirectoryThatCannotBeMadeEndsWithTheFailureText) {
  Publish("1.3.0", 8);
  Signal signal(60s);
  stageUpdate(signal, dir_ / "no-such-versions", status_file(), testing::TestPublicKey(), build_,
              Settings(UpdateServers::Get().nginx().base_url()));
  EXPECT_EQ(ReadBytes(status_file()), kFailure);
}

TEST_F(UpdatePassTest, UnwritableStatusFileDoesNotStopTheInstall) {
  Publish("1.3.0", 8);
  fs::create_directories(dir_ / "status-is-a-directory");
  Signal signal(60s);
  stageUpdate(signal, versions(), dir_ / "status-is-a-directory", testing::TestPublicKey(), build_,
              Settings(UpdateServers::Get().nginx().base_url()));
  EXPECT_TRUE(fs::exists(versions() / "v1.3.0" / "manifest.json"));
}

// Work folders of killed launchers go at the start of the next pass, whatever its check finds
// (here nothing newer); a folder changed within the limit may be a pass under way and stays.
TEST_F(UpdatePassTest, LeftoversOlderThanAnyPassAreRemovedYoungerOnesStay) {
  Publish("1.3.0", 7);  // nothing newer: the pass ends after its check
  const std::string tag = "leftover";
  struct Leftover {
    fs::path path;
    std::chrono::seconds age;
    bool stays;
  };
  const Leftover leftovers[] = {
      {versions() / ".staging-old", kLeftoverAge + 60s, false},
      {versions() / ".staging-young", kLeftoverAge - 60s, true},
      {temporary() / (kCheckPrefix + tag + "-old"), kLeftoverAge + 60s, false},
      {temporary() / (kCheckPrefix + tag + "-young"), kLeftoverAge - 60s, true},
      {temporary() / ("qvn-other-" + tag), kLeftoverAge + 60s, true},
      // Set aside by a pass that ended with the game: no pass works in it, whatever its age.
      {versions() / (std::string(kDiscardedPrefix) + "young"), 60s, false},
  };
  for (const Leftover& leftover : leftovers) {
    fs::create_directories(leftover.path);
    WriteBytes(leftover.path / "game.pck", "partial");
    testing::SetLastChangeBack(leftover.path, leftover.age);
  }
  RunOnNginx();
  EXPECT_EQ(ReadBytes(status_file()), "");
  for (const Leftover& leftover : leftovers) {
    EXPECT_EQ(fs::exists(leftover.path / "game.pck"), leftover.stays) << leftover.path;
    fs::remove_all(leftover.path);
  }
}

TEST_F(UpdatePassTest, APassCutShortIsContinuedByTheNextAndTheCacheGoesWithTheInstall) {
  // The new pack has no chunk list: only a whole download brings it.
  const auto release = testing::ReleaseOf("1.3.0", 8, game_, new_pck_);
  testing::PublishRelease(UpdateServers::Get().root(), "1.3.0", game_, new_pck_,
                          testing::SignedManifest(release, testing::TestSeed()));
  const fs::path cache = versions() / kDownloadCacheName;
  // The pack's body stops half-way and the connection closes, as when the player quits.
  Run(UpdateServers::Get().fault().url("files-cut-body"));
  EXPECT_EQ(ReadBytes(status_file()), kFailure);
  EXPECT_EQ(Versions(), (std::vector<std::string>{kDownloadCacheName, "v1.2.0"}));
  const auto kept = ReadBytes(cache / "1.part");
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), new_pck_.size());

  auto& nginx = UpdateServers::Get().nginx();
  const std::size_t before = nginx.Requests().size();
  RunOnNginx();
  EXPECT_EQ(ReadBytes(status_file()), ReadyMessage("1.3.0"));
  EXPECT_EQ(ReadBytes(versions() / "v1.3.0" / "game.pck"), new_pck_);
  const auto requests = nginx.Requests(before + 2);
  ASSERT_EQ(requests.size(), before + 2) << "the release check and the rest of the pack";
  EXPECT_EQ(requests.back().path, "/releases/v1.3.0/game.pck");
  EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_EQ(Versions(), (std::vector<std::string>{"v1.2.0", "v1.3.0"}));
  EXPECT_FALSE(fs::exists(cache)) << "the cache went with the install";
}

// A whole download is written once: into the cache, moved into the staged build, and moved back
// when that build is not installed, so the next pass has it without asking the server.
TEST_F(UpdatePassTest, AWholeDownloadOfABuildThatFailsItsSmokeRunServesTheNextPass) {
  // The new pack has no chunk list: only a whole download brings it.
  const auto release = testing::ReleaseOf("1.3.0", 8, game_, new_pck_);
  testing::PublishRelease(UpdateServers::Get().root(), "1.3.0", game_, new_pck_,
                          testing::SignedManifest(release, testing::TestSeed()));
  const fs::path cache = versions() / kDownloadCacheName;
  Run(UpdateServers::Get().nginx().base_url(), 5s, {"QVN_FAKE_GAME_SMOKE_EXIT=3"});
  EXPECT_EQ(ReadBytes(status_file()), kFailure);
  EXPECT_EQ(Versions(), (std::vector<std::string>{kDownloadCacheName, "v1.2.0"}))
      << "the staging went, the download stayed";
  EXPECT_EQ(ReadBytes(cache / "1.part"), new_pck_);

  auto& nginx = UpdateServers::Get().nginx();
  const std::size_t before = nginx.Requests().size();
  RunOnNginx();
  EXPECT_EQ(ReadBytes(status_file()), ReadyMessage("1.3.0"));
  EXPECT_EQ(ReadBytes(versions() / "v1.3.0" / "game.pck"), new_pck_);
  const auto requests = nginx.Requests(before + 1);
  ASSERT_EQ(requests.size(), before + 1) << "the release check alone";
  EXPECT_EQ(requests.back().path, update::kLatestPath);
  EXPECT_EQ(Versions(), (std::vector<std::string>{"v1.2.0", "v1.3.0"}));
}

TEST_F(UpdatePassTest, ACacheIsRemovedWhenNothingNewerIsOnOffer) {
  Publish("1.2.0", 7);
  fs::create_directories(versions() / kDownloadCacheName);
  WriteBytes(versions() / kDownloadCacheName / "0.part", "left by an earlier pass");
  RunOnNginx();
  EXPECT_EQ(ReadBytes(status_file()), "");
  EXPECT_FALSE(fs::exists(versions() / kDownloadCacheName));
}

}  // namespace
}  // namespace qvn::launcher
