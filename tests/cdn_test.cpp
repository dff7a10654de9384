// Releases served through a CDN: the origin is nginx serving the server tree with the cache
// headers a studio sets, and in front of it a second nginx as a caching reverse proxy (a CDN's
// edge, release files cached in slices) on the port compiled into the tests' launcher. Real
// launcher processes update through the edge, one alone and then two side by side; each
// installs the release, and the origin sends each piece of it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/http.h"
#include "platform/path_text.h"
#include "platform/signal.h"
#include "tests/support/https_server.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "update/client.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::LauncherFolder;
using testing::PatternPack;
using testing::ReadBytes;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kReady[] = "v1.3.0 is ready. Reopen Quorvane to apply it.";
constexpr char kPack[] = "/releases/v1.3.0/game.pck";
// The edge's slice: as small as the chunks, so that the test's packs span many slices.
constexpr char kSlice[] = "64k";

std::int64_t BytesSent(const std::vector<testing::RecordedRequest>& requests) {
  std::int64_t sent = 0;
  for (const auto& request : requests) sent += request.sent;
  return sent;
}

class CdnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = testing::TestPki::Create(pki_dir_.path());
    ASSERT_TRUE(pki.has_value()) << pki.error().message();
    pki_ = std::make_unique<testing::TestPki>(std::move(*pki));
    // The tests' launcher trusts the CA in this file and asks the compiled-in port: the edge's.
    fs::create_directories(fs::path(QVN_TEST_LAUNCHER_CA_FILE).parent_path());
    fs::copy_file(pki_->ca_file(), QVN_TEST_LAUNCHER_CA_FILE, fs::copy_options::overwrite_existing);
    auto origin = testing::NginxServer::Start(pki_->localhost(), origin_root_.path());
    ASSERT_TRUE(origin.has_value()) << origin.error().message();
    origin_ = std::move(*origin);
    auto edge = testing::NginxServer::StartEdge(pki_->localhost(), *origin_, pki_->ca_file(),
                                                QVN_TEST_HTTPS_PORT, kSlice);
    ASSERT_TRUE(edge.has_value()) << edge.error().message();
    edge_ = std::move(*edge);

    // 1.3.0 keeps the pack's first 1 MB and changes the rest: about 2 MB to fetch.
    old_pck_ = PatternPack(3000000, 31);
    new_pck_ = old_pck_.substr(0, 1000000) + PatternPack(2000000, 17);
  }

  void Publish() {
    auto release = testing::ReleaseOf("1.3.0", 8, game_, new_pck_, 65536);
    manifest_ = testing::SignedManifest(release);
    testing::PublishRelease(origin_root_.path(), "1.3.0", game_, new_pck_, manifest_);
  }

  std::unique_ptr<LauncherFolder> NewPlayer() {
    auto folder = std::make_unique<LauncherFolder>();
    // 1.2.0 lists its pack in chunks, so the launcher fetches 1.3.0's new chunks as ranges.
    testing::WriteBuild(folder->versions(), "1.2.0", 7, folder->game(), old_pck_, 65536);
    game_ = folder->game();
    return folder;
  }

  // The launcher started in `folder` while its game plays, and what it installed.
  void ExpectUpdated(const LauncherFolder& folder, const testing::LaunchResult& result,
                     const std::string& name) {
    EXPECT_EQ(result.message, "") << name;
    EXPECT_EQ(ReadBytes(folder.status_file()), kReady) << name;
    const fs::path installed = folder.versions() / "v1.3.0";
    EXPECT_EQ(ReadBytes(installed / "manifest.json"), manifest_) << name;
    EXPECT_TRUE(ReadBytes(installed / "game.pck") == new_pck_) << name;
  }

  update::Client EdgeClient() {
    HttpSettings settings;
    settings.request_timeout = 30s;
    settings.ca_file = PathToUtf8(pki_->ca_file());
    auto http = HttpClient::Create(settings);
    EXPECT_TRUE(http.has_value()) << http.error().message();
    return {edge_->base_url(), http.value_or(nullptr)};
  }

  // The edge's and the origin's request logs once every request has been written (nginx writes
  // a line after its answer).
  std::vector<testing::RecordedRequest> Log(const testing::NginxServer& server,
                                            std::size_t at_least = 0) {
    return server.Requests(at_least);
  }

  TempDir pki_dir_{"qvn-cdn-pki"};
  TempDir origin_root_{"qvn-cdn-origin"};
  std::unique_ptr<testing::TestPki> pki_;
  std::unique_ptr<testing::NginxServer> origin_;
  std::unique_ptr<testing::NginxServer> edge_;
  std::string game_, old_pck_, new_pck_, manifest_;
};

TEST_F(CdnTest, LaunchersUpdateThroughTheEdgeAndTheOriginSendsEachPieceOnce) {
  std::vector<std::unique_ptr<LauncherFolder>> players;
  for (int i = 0; i < 3; ++i) players.push_back(NewPlayer());
  Publish();

  // The first player alone: every piece it needs passes through the edge's cache.
  auto first = players[0]->Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120"});
  ExpectUpdated(*players[0], first, "first player");
  const auto first_fetched = Log(*edge_);
  ASSERT_FALSE(first_fetched.empty());
  const std::int64_t fetched = BytesSent(first_fetched);
  const auto origin_after_first = Log(*origin_);

  // Two more players side by side.
  testing::LaunchResult results[2];
  {
    std::jthread second(
        [&] { results[0] = players[1]->Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120"}); });
    std::jthread third(
        [&] { results[1] = players[2]->Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120"}); });
  }
  ExpectUpdated(*players[1], results[0], "second player");
  ExpectUpdated(*players[2], results[1], "third player");

  // The edge answered every range the launchers asked with 206 (the launcher refuses any
  // Content-Range but the exact one, so the installs above show they were exact).
  const auto edge_log = Log(*edge_, 3 * first_fetched.size());
  std::size_t ranges = 0;
  for (const auto& request : edge_log) {
    if (!request.range) continue;
    ++ranges;
    EXPECT_EQ(request.status, 206) << request.path << " " << *request.range;
  }
  EXPECT_GT(ranges, 0u) << "the launchers fetched ranges";

  // The origin sent what one launcher fetched, give or take the slices' edges, and no release
  // bytes more for the other two: each piece (path and slice) was asked of it once. (latest.json
  // may be asked again once its minute in the cache is over, on a slow machine.)
  const auto origin_log = Log(*origin_);
  auto release_requests = [](const std::vector<testing::RecordedRequest>& log) {
    return std::count_if(log.begin(), log.end(), [](const auto& request) {
      return request.path.starts_with("/releases/");
    });
  };
  EXPECT_EQ(release_requests(origin_log), release_requests(origin_after_first))
      << "the later players were served from the cache";
  std::set<std::pair<std::string, std::string>> pieces;
  for (const auto& request : origin_log) {
    if (!request.path.starts_with("/releases/")) continue;
    const std::string range = request.range.value_or("");
    EXPECT_TRUE(pieces.insert({request.path, range}).second)
        << request.path << " " << range << " asked of the origin twice";
  }
  const std::int64_t origin_sent = BytesSent(origin_log);
  EXPECT_LE(origin_sent * 10, fetched * 11)
      << "origin sent " << origin_sent << " bytes, one launcher fetched " << fetched;
  RecordProperty("launcher_fetched_bytes", std::to_string(fetched));
  RecordProperty("origin_sent_bytes", std::to_string(origin_sent));
}

TEST_F(CdnTest, EdgeAnswersAnyRangeWithExactlyThoseBytes) {
  NewPlayer();
  Publish();
  const std::int64_t length = static_cast<std::int64_t>(new_pck_.size());
  const std::int64_t slice = 64 * 1024;
  const update::Client client = EdgeClient();
  struct Case {
    const char* name;
    std::int64_t first, last;
  };
  const Case cases[] = {
      {"first byte", 0, 0},
      {"inside one slice", 1000, 1999},
      {"across a slice's end", slice - 10, slice + 9},
      {"exactly one slice", 3 * slice, 4 * slice - 1},
      {"many slices", 5 * slice + 7, 20 * slice + 3},
      {"to the file's end", length - 5000, length - 1},
      {"the whole file", 0, length - 1},
      {"cached already", 1000, 1999},
  };
  for (const Case& c : cases) {
    Signal signal(30s);
    auto body = client.rangeBytes(signal, kPack, c.first, c.last, length);
    ASSERT_TRUE(body.status) << c.name << ": " << body.status.error().message();
    EXPECT_TRUE(body.bytes == new_pck_.substr(static_cast<std::size_t>(c.first),
                                              static_cast<std::size_t>(c.last - c.first + 1)))
        << c.name;
  }
  // A whole-file download through the edge is the file.
  Signal signal(30s);
  auto response = client.get(signal, kPack, "");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ((*response)->status(), 200);
}

TEST_F(CdnTest, OriginAndEdgeSendTheCacheHeadersAStudioSets) {
  NewPlayer();
  Publish();
  const update::Client client = EdgeClient();
  HttpSettings settings;
  settings.request_timeout = 30s;
  settings.ca_file = PathToUtf8(pki_->ca_file());
  auto http = HttpClient::Create(settings);
  ASSERT_TRUE(http.has_value()) << http.error().message();
  const update::Client origin{origin_->base_url(), *http};
  const std::pair<const char*, const char*> expected[] = {
      {update::kLatestPath, "public, max-age=60"},
      {kPack, "public, max-age=31536000, immutable"},
      {"/releases/v1.3.0/game.exe", "public, max-age=31536000, immutable"},
  };
  for (const auto& [server, c] : {std::pair{"origin", &origin}, std::pair{"edge", &client}}) {
    for (const auto& [path, cache_control] : expected) {
      Signal signal(30s);
      auto response = c->get(signal, path, "");
      ASSERT_TRUE(response.has_value())
          << server << " " << path << ": " << response.error().message();
      EXPECT_EQ((*response)->status(), 200) << server << " " << path;
      EXPECT_EQ((*response)->Header("Cache-Control"), std::optional<std::string>(cache_control))
          << server << " " << path;
    }
  }
  // A range of a release file carries the same header.
  Signal signal(30s);
  auto response = client.get(signal, kPack, "bytes=10-19");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ((*response)->status(), 206);
  EXPECT_EQ((*response)->Header("Content-Range"), "bytes 10-19/" + std::to_string(new_pck_.size()));
  EXPECT_EQ((*response)->Header("Cache-Control"),
            std::optional<std::string>("public, max-age=31536000, immutable"));
}

}  // namespace
}  // namespace qvn
