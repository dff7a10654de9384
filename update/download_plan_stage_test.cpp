// The prediction against the real thing: the same two releases staged by Client::Stage from
// nginx over HTTPS, counting what it fetched and which requests it sent.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/signal.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_servers.h"
#include "update/client.h"
#include "update/download_plan.h"

namespace qvn::update {
namespace {

using namespace std::chrono_literals;
using testing::ChunkedFile;
using testing::TempDir;
using testing::UpdateServers;
using testing::WriteBytes;
namespace fs = std::filesystem;

// Distinct bytes for each tag, so that every piece has a hash of its own.
std::string Piece(char tag, std::size_t length) {
  // Every 89th byte, starting with the first, is overwritten, so even a piece of length 1 is
  // changed: Piece('y', 1) is the single byte 121 * 7 = 847, cut to 79.
  std::string piece(length, tag);
  for (std::size_t i = 0; i < length; i += 89) piece[i] = static_cast<char>(tag * 7 + i % 11);
  return piece;
}

// When chunks is not empty, its lengths follow the order of content and add up to its size.
struct Build {
  std::string content;
  std::vector<std::size_t> chunks;  // empty: the file has no chunk list
};

// Appends each piece to the content and its length to the chunk list, so chunk boundaries fall
// exactly where the pieces meet. A piece with the same tag and length in two builds is therefore
// the same chunk.
Build Pieces(std::initializer_list<std::pair<char, std::size_t>> pieces) {
  Build build;
  for (auto [tag, length] : pieces) {
    build.content += Piece(tag, length);
    build.chunks.push_back(length);
  }
  return build;
}

// Works on its own copy: the caller's build keeps its chunk list, which the other cases still
// need.
Build Unchunked(Build build) {
  build.chunks.clear();
  return build;
}

File Entry(const std::string& name, const Build& build) {
  return ChunkedFile(name, build.content, build.chunks);
}

struct Case {
  const char* name;
  Build old_exe, old_pck, new_exe, new_pck;
};

TEST(PlanDownloadAgainstStage, CountsWhatARealStagingFetches) {
  const Build exe = Pieces({{'e', 40000}, {'f', 30000}});
  const Build pck = Pieces({{'a', 50000}, {'b', 70000}, {'c', 20000}, {'d', 65536}});
  // Expected by the plan's rules: the first case fetches x twice and y once, 12345 + 1 + 12345 =
  // 24691 bytes in three ranges. The second fetches g and the longer b, 5000 + 70001 = 75001 bytes
  // in two ranges. The third fetches both files whole, 40100 + 50003 = 90103 bytes.
  const std::vector<Case> cases = {
      {"copy and rebuild: chunks moved, repeated and new", exe, pck, exe,
       Pieces({{'c', 20000},
               {'a', 50000},
               {'x', 12345},
               {'a', 50000},
               {'y', 1},
               {'d', 65536},
               {'x', 12345}})},
      {"rebuild of both files", exe, pck, Pieces({{'f', 30000}, {'g', 5000}}),
       Pieces({{'a', 50000}, {'b', 70001}})},
      {"whole downloads: no chunks on one side or the other", Unchunked(exe), pck,
       Pieces({{'e', 40000}, {'h', 100}}), Unchunked(Pieces({{'a', 50000}, {'z', 3}}))},
  };
  auto& servers = UpdateServers::Get();
  Client client = servers.Nginx();
  // The servers and the client are shared by the cases, so each case publishes under a version of
  // its own.
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++serial;
    TempDir dir("qvn-plan-stage");
    const fs::path installed = dir / "installed";
    const fs::path staging = dir / "staging";
    fs::create_directories(installed);
    fs::create_directories(staging);
    // The files on disk must hold exactly what `current` records, since Stage downloads a file
    // whole when a copy or a reused chunk does not verify, and the counts would then differ.
    WriteBytes(installed / "game.exe", c.old_exe.content);
    WriteBytes(installed / "game.pck", c.old_pck.content);
    Release current = testing::ReleaseOf("1.0." + std::to_string(serial), serial, "x", "x");
    current.Files = {Entry("game.exe", c.old_exe), Entry("game.pck", c.old_pck)};
    Release next = testing::ReleaseOf("2.0." + std::to_string(serial), 100 + serial, "x", "x");
    next.Files = {Entry("game.exe", c.new_exe), Entry("game.pck", c.new_pck)};
    testing::PublishRelease(servers.root(), next.Version, c.new_exe.content, c.new_pck.content);

    const DownloadPlan plan = PlanDownload(current, next);
    // The request list carries over from case to case; entries from this index on belong to this
    // staging.
    const std::size_t before = servers.nginx().Requests().size();
    Signal signal(60s);
    Staged staged = client.Stage(signal, installed, staging, current, next);
    ASSERT_TRUE(staged.status) << staged.status.error().message();
    EXPECT_EQ(staged.count, plan.fetched_bytes());

    std::size_t ranges = 0, wholes = 0, expected_ranges = 0, expected_wholes = 0;
    // A copied file adds to neither count, and a whole download has no fetched chunks, so it adds
    // only to the wholes.
    for (const FilePlan& file : plan.files) {
      expected_ranges += file.fetched_chunks;
      expected_wholes += file.strategy == Strategy::kWhole ? 1 : 0;
    }
    const auto requests = servers.nginx().Requests(before + expected_ranges + expected_wholes);
    // Runs to the end of the list, not to the predicted number, so a surplus request in it breaks
    // the equalities below.
    for (std::size_t i = before; i < requests.size(); ++i) {
      (requests[i].range ? ranges : wholes) += 1;
    }
    EXPECT_EQ(ranges, expected_ranges);
    EXPECT_EQ(wholes, expected_wholes);
    // A case that fetched nothing would compare zero with zero and prove little.
    EXPECT_GT(plan.fetched_bytes(), 0);
  }
}

}  // namespace
}  // namespace qvn::update
