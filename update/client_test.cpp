// The update server client against nginx and the fault server, over HTTPS on loopback.
#include "update/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_servers.h"
#include "update/integrity.h"

namespace qvn::update {
namespace {

using namespace std::chrono_literals;
using testing::ReadBytes;
using testing::TempDir;
using testing::UpdateServers;
using testing::WriteBytes;

// A release published on both servers (they share one folder).
struct Published {
  std::string exe = std::string(3000, 'e');
  std::string pck;
  Release release;
  std::string manifest;

  // Publishing happens on construction, so a test needs only to declare one. The default version
  // must stay 1.3.0, because the tests fetch /releases/v1.3.0/game.pck by that literal path. Both
  // servers read one folder, so each new Published also replaces a manifest that an earlier test
  // changed, such as the expired one.
  explicit Published(const std::string& version = "1.3.0", std::int64_t serial = 8) {
    // The pattern repeats every 251 bytes, which does not divide 1024, so a range read from the
    // wrong offset shows up: byte 0 is 0, but byte 1024 is 1024 * 7 % 251 = 140.
    for (int i = 0; i < 5000; ++i) pck.push_back(static_cast<char>(i * 7 % 251));
    release = testing::ReleaseOf(version, serial, exe, pck, 1024);
    manifest = testing::SignedManifest(release);
    testing::PublishRelease(UpdateServers::Get().root(), version, exe, pck, manifest);
  }
  // Returned by value, so a test can alter its copy, as BodiesAreCappedAndNeverDecoded does with
  // Bytes, and leave the published release as it is.
  File pck_entry() const { return release.Files[1]; }
};

TEST(LatestTest, ReturnsTheDocumentExactlyAsServedAndItsRelease) {
  Published published;
  Signal signal(30s);
  auto latest = UpdateServers::Get().Nginx().Latest(signal, testing::TestPublicKey());
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  EXPECT_EQ(latest->document, published.manifest);
  EXPECT_EQ(latest->release, published.release);
}

TEST(LatestTest, RefusesWhatIsNotAValidCurrentRelease) {
  Published published;
  auto& servers = UpdateServers::Get();
  struct Case {
    const char* name;
    update::Client client;
    const char* error;
  };
  // A redirect is reported by its own status, 302, which shows that the client did not go on to
  // the target. The endless body has no error of its own: what was read up to the cap simply fails
  // as a signature.
  Case cases[] = {
      {"not found", servers.Fault("not-found"), "release check HTTP 404"},
      {"redirect not followed", servers.Fault("redirect"), "release check HTTP 302"},
      {"endless body read to its cap only", servers.Fault("huge"),
       "release signature verification failed"},
  };
  for (Case& c : cases) {
    Signal signal(30s);
    auto latest = c.client.Latest(signal, testing::TestPublicKey());
    ASSERT_FALSE(latest.has_value()) << c.name;
    EXPECT_EQ(latest.error().message(), c.error) << c.name;
  }

  // Signed again after the change, so the signature still holds and the expiry alone can cause the
  // refusal. With the old signature the test would stop at the verification error instead.
  auto expired = published.release;
  expired.Expires = ParseTimestamp("2020-01-01T00:00:00Z").value();
  testing::PublishRelease(servers.root(), "1.3.0", published.exe, published.pck,
                          testing::SignedManifest(expired));
  Signal signal(30s);
  auto latest = servers.Nginx().Latest(signal, testing::TestPublicKey());
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(latest.error().message(), "remote release metadata expired");
}

TEST(LatestTest, ManifestOverTheLimitIsRefusedBySize) {
  // The padding fills the document up to 1048577 bytes, one more than 1024 * 1024. The manifest
  // must be shorter than that, or the unsigned subtraction wraps round.
  Published published;
  // Valid JSON with trailing white space: only the size makes it fail.
  std::string padded = published.manifest + std::string(1048577 - published.manifest.size(), ' ');
  testing::PublishRelease(UpdateServers::Get().root(), "1.3.0", published.exe, published.pck,
                          padded);
  Signal signal(30s);
  auto latest = UpdateServers::Get().Nginx().Latest(signal, testing::TestPublicKey());
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(latest.error().message(), "release signature verification failed");

  // One space less makes exactly 1048576 bytes, and that is accepted: the limit is inclusive. It
  // also proves that trailing spaces harm neither the signature nor the parsing, so the refusal
  // above came from the size.
  padded.pop_back();
  testing::PublishRelease(UpdateServers::Get().root(), "1.3.0", published.exe, published.pck,
                          padded);
  EXPECT_TRUE(UpdateServers::Get().Nginx().Latest(signal, testing::TestPublicKey()).has_value());
}

TEST(RangeBytesTest, NginxRangesComeBackExactlyWithTheProtocolHeaders) {
  Published published;
  auto& servers = UpdateServers::Get();
  Signal signal(30s);
  // The server is shared by the tests and its request list keeps growing, so this test's own
  // requests are found by their position after this count.
  const std::size_t before = servers.nginx().Requests().size();
  // Both ends of a range are inclusive: 0 to 0 is one byte, and 1024 to 2047 below is 2047 - 1024
  // + 1 = 1024 bytes. The last argument is the whole file's length, which the answer must also
  // state.
  auto first = servers.Nginx().rangeBytes(signal, "/releases/v1.3.0/game.pck", 0, 0, 5000);
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.bytes, published.pck.substr(0, 1));
  auto middle = servers.Nginx().rangeBytes(signal, "/releases/v1.3.0/game.pck", 1024, 2047, 5000);
  EXPECT_EQ(middle.bytes, published.pck.substr(1024, 1024));

  auto requests = servers.nginx().Requests(before + 2);
  // Must be an ASSERT: it ends the test before the indexing below could run past the end of a
  // shorter list.
  ASSERT_GE(requests.size(), before + 2);
  EXPECT_EQ(requests[before].range, "bytes=0-0");
  // Asking for no compression matters here, since a range of a compressed answer would count
  // compressed bytes, not those of the file.
  EXPECT_EQ(requests[before].accept_encoding, "identity");
  EXPECT_EQ(requests[before + 1].range, "bytes=1024-2047");
}

TEST(RangeBytesTest, AnswersThatDoNotHonourTheRangeAreRefused) {
  Published published;
  // A 404 gives the same error as a wrong range answer, unlike Latest and full, whose errors name
  // the status.
  for (const char* scenario : {"range-200", "range-other-total", "range-star-total",
                               "range-extra-space", "range-upper-case", "not-found"}) {
    Signal signal(30s);
    auto body = UpdateServers::Get().Fault(scenario).rangeBytes(signal, "/releases/v1.3.0/game.pck",
                                                                100, 199, 5000);
    ASSERT_FALSE(body.status) << scenario;
    EXPECT_EQ(body.status.error().message(), "server did not honor range") << scenario;
  }
}

TEST(RangeBytesTest, OverlongBodyComesBackOneByteTooLongWithoutError) {
  Published published;
  Signal signal(30s);
  auto body = UpdateServers::Get()
                  .Fault("range-long-body")
                  .rangeBytes(signal, "/releases/v1.3.0/game.pck", 100, 199, 5000);
  ASSERT_TRUE(body.status) << body.status.error().message();
  // Bytes 100 to 199 are 100 bytes, so 101 is the request plus one. The status stays good, which
  // leaves it to the caller to notice the excess by checking the length or the content.
  EXPECT_EQ(body.bytes.size(), 101u);
}

TEST(FullTest, DownloadsTheWholeFileAndReportsItsLength) {
  Published published;
  TempDir dir;
  Signal signal(30s);
  auto written = UpdateServers::Get().Nginx().full(signal, "/releases/v1.3.0/game.pck",
                                                   dir / "game.pck", published.pck_entry());
  ASSERT_TRUE(written.status) << written.status.error().message();
  EXPECT_EQ(written.count, 5000);
  EXPECT_EQ(ReadBytes(dir / "game.pck"), published.pck);
}

TEST(FullTest, OtherStatusLeavesTheDestinationUntouched) {
  Published published;
  TempDir dir;
  // Content already in place shows whether the file is opened too early: truncating it before the
  // status is known would lose these bytes.
  WriteBytes(dir / "game.pck", "partial rebuild");
  Signal signal(30s);
  const std::pair<const char*, const char*> cases[] = {{"not-found", "full download HTTP 404"},
                                                       {"redirect", "full download HTTP 302"}};
  for (const auto& [scenario, error] : cases) {
    auto written = UpdateServers::Get().Fault(scenario).full(
        signal, "/releases/v1.3.0/game.pck", dir / "game.pck", published.pck_entry());
    EXPECT_EQ(written.count, 0) << scenario;
    ASSERT_FALSE(written.status) << scenario;
    EXPECT_EQ(written.status.error().message(), error);
    EXPECT_EQ(ReadBytes(dir / "game.pck"), "partial rebuild") << scenario;
  }
}

TEST(FullTest, BodiesAreCappedAndNeverDecoded) {
  Published published;
  TempDir dir;
  File shorter = published.pck_entry();
  // The server still sends all 5000 bytes; only the client's idea of the length shrinks, so it
  // stops at 1000 + 1.
  shorter.Bytes = 1000;
  Signal signal(30s);
  auto capped = UpdateServers::Get().Nginx().full(signal, "/releases/v1.3.0/game.pck",
                                                  dir / "capped", shorter);
  ASSERT_TRUE(capped.status);
  EXPECT_EQ(capped.count, 1001) << "one byte past the length, so the check fails";

  auto endless = UpdateServers::Get().Fault("huge").full(signal, "/releases/v1.3.0/game.pck",
                                                         dir / "endless", shorter);
  EXPECT_EQ(endless.count, 1001);

  // The transfer itself succeeds, as full does not judge content. CheckFile against the release's
  // entry is what turns the compressed bytes down.
  auto gzip = UpdateServers::Get().Fault("gzip").full(signal, "/releases/v1.3.0/game.pck",
                                                      dir / "gzip", published.pck_entry());
  ASSERT_TRUE(gzip.status);
  EXPECT_NE(ReadBytes(dir / "gzip"), published.pck) << "compressed bytes arrive as sent";
  EXPECT_FALSE(CheckFile(dir / "gzip", published.pck_entry()));
}

TEST(FullTest, BrokenTransfersReportTheBytesWritten) {
  Published published;
  TempDir dir;
  // Each scenario writes to a file of its own name, so the second cannot pass on bytes left by the
  // first.
  for (const char* scenario : {"cut-body", "reset-body"}) {
    Signal signal(30s);
    // A reset may also discard what the client had not read yet, headers included.
    auto written = UpdateServers::Get().Fault(scenario).full(signal, "/releases/v1.3.0/game.pck",
                                                             dir / scenario, published.pck_entry());
    EXPECT_FALSE(written.status) << scenario;
    // Only an upper bound, because how much arrives before the break varies. The rule that holds
    // is the next one: the count equals the bytes really on disk, even after a failure.
    EXPECT_LT(written.count, 5000) << scenario;
    EXPECT_EQ(static_cast<std::int64_t>(ReadBytes(dir / scenario).size()), written.count)
        << scenario;
  }
}

TEST(FullTest, CancellationEndsAStalledDownloadAtOnce) {
  Published published;
  TempDir dir;
  Signal root(1h);
  // The download gets the child while the parent is cancelled, so the test also covers
  // cancellation passing down. With an hour on both, a timeout cannot be what ends the stall.
  Signal signal(root, 1h);
  // Declared after both signals, so it is destroyed, and thereby joined, before the root it holds
  // by reference. The pause gives the download time to start before the cancel.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    root.Cancel();
  });
  auto written = UpdateServers::Get().Fault("stall").full(signal, "/releases/v1.3.0/game.pck",
                                                          dir / "game.pck", published.pck_entry());
  ASSERT_FALSE(written.status);
  EXPECT_EQ(written.status.error().kind(), ErrorKind::kCancelled);
}

}  // namespace
}  // namespace qvn::update
