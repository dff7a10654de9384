// Players updating from an S3 bucket: `qvn-release upload` sends the server tree to a one-node
// Ceph's S3 gateway on loopback (tests/servers/start-ceph), the bucket lets anyone read its
// objects, and nginx in front of it is the CDN's caching edge on the port compiled into the
// tests' launcher. Real launchers update through the edge: one rebuilding its pack from byte
// ranges, one downloading it whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "tests/support/ceph_server.h"
#include "tests/support/https_server.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace qvn {
namespace {

using testing::LauncherFolder;
using testing::PatternPack;
using testing::ReadBytes;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kReady[] = "v1.3.0 is ready. Reopen Quorvane to apply it.";
constexpr char kBucket[] = "quorvane-releases";

TEST(S3CdnTest, LaunchersUpdateFromTheBucketThroughTheEdgeByRangeAndWhole) {
  TempDir pki_dir("qvn-s3-cdn-pki"), root("qvn-s3-cdn-root"), work("qvn-s3-cdn-work");
  auto pki = testing::TestPki::Create(pki_dir.path());
  ASSERT_TRUE(pki) << pki.error().message();
  fs::create_directories(fs::path(QVN_TEST_LAUNCHER_CA_FILE).parent_path());
  fs::copy_file(pki->ca_file(), QVN_TEST_LAUNCHER_CA_FILE, fs::copy_options::overwrite_existing);
  auto ceph = testing::CephServer::Start();
  ASSERT_TRUE(ceph) << ceph.error().message();
  auto bucket = (*ceph)->CreateBucket(kBucket, /*public_read=*/true);
  ASSERT_TRUE(bucket) << bucket.error().message();

  // Two players on 1.2.0: one whose pack is listed in chunks (1.3.0's changed chunks come as
  // ranges), one whose pack is not (1.3.0's pack comes whole).
  const std::string old_pck = PatternPack(3000000, 31);
  const std::string new_pck = old_pck.substr(0, 1000000) + PatternPack(2000000, 17);
  LauncherFolder by_range, whole;
  const std::string game = ReadBytes(testing::FakeGamePath());
  testing::WriteBuild(by_range.versions(), "1.2.0", 7, game, old_pck, 65536);
  testing::WriteBuild(whole.versions(), "1.2.0", 7, game, old_pck, 0);

  // The studio publishes 1.3.0 and uploads the tree to the bucket.
  const std::string manifest =
      testing::SignedManifest(testing::ReleaseOf("1.3.0", 8, game, new_pck, 65536));
  testing::PublishRelease(root.path(), "1.3.0", game, new_pck, manifest);
  testing::WriteBytes(root.path() / "releases" / "v1.3.0" / "manifest.json", manifest);
  ProcessOptions upload;
  upload.executable = testing::BinaryBesideTests("qvn-release");
  upload.arguments = {PathToUtf8(upload.executable),
                      "upload",
                      "--root",
                      PathToUtf8(root.path()),
                      "--to",
                      std::string("s3://") + kBucket + "/live",
                      "--endpoint",
                      (*ceph)->url()};
  upload.environment = (*ceph)->Environment();
  upload.standard_error_file = work / "upload-err.txt";
  auto uploading = Process::Start(upload, nullptr);
  ASSERT_TRUE(uploading) << uploading.error().message();
  ASSERT_EQ(uploading->Wait(nullptr).value_or(255), 0u) << ReadBytes(work / "upload-err.txt");

  auto edge = testing::NginxServer::StartS3Edge(
      pki->localhost(), (*ceph)->url() + "/" + kBucket + "/live", QVN_TEST_HTTPS_PORT, "64k");
  ASSERT_TRUE(edge) << edge.error().message();

  for (const LauncherFolder* player : {&by_range, &whole}) {
    const std::string name = player == &by_range ? "by range" : "whole";
    auto result = player->Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=120"});
    EXPECT_EQ(result.message, "") << name;
    EXPECT_EQ(ReadBytes(player->status_file()), kReady) << name;
    const fs::path installed = player->versions() / "v1.3.0";
    EXPECT_EQ(ReadBytes(installed / "manifest.json"), manifest) << name;
    EXPECT_TRUE(ReadBytes(installed / "game.pck") == new_pck) << name;
  }

  // The first player asked ranges of the pack, the second the whole pack; the edge answered
  // every range with 206 (the launcher refuses any Content-Range but the exact one).
  const auto log = (*edge)->Requests();
  int ranges = 0, wholes = 0;
  for (const auto& request : log) {
    if (request.path != "/releases/v1.3.0/game.pck") continue;
    if (request.range) {
      ++ranges;
      EXPECT_EQ(request.status, 206) << *request.range;
    } else {
      ++wholes;
      EXPECT_EQ(request.status, 200);
    }
  }
  EXPECT_GT(ranges, 0);
  EXPECT_EQ(wholes, 1);
}

}  // namespace
}  // namespace qvn
