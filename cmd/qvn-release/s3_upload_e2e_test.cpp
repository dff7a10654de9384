// qvn-release upload against a real S3 server: the built tool as a process, sending server
// trees to a one-node Ceph's radosgw on loopback (tests/servers/start-ceph), and what landed
// read back with the curl program. First uploads, re-runs, a multipart upload killed and
// continued, refusals, a reader that must never see latest.json before its files, and launcher
// releases sent before the launcher.json that names them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "cmd/qvn-release/s3_client.h"
#include "platform/crypto.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "platform/signal.h"
#include "tests/support/ceph_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"
#include "update/hex.h"
#include "update/server_layout.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::CephServer;
using testing::ReadBytes;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kLatest[] = "updates/friends/windows-x64/latest.json";
constexpr char kLauncherJson[] = "updates/friends/windows-x64/launcher.json";

struct ToolRun {
  std::uint32_t code = 255;
  std::string out;
  std::string err;
};

// The "N bytes sent" figure of a summary.
std::int64_t BytesSent(const std::string& summary) {
  const auto at = summary.rfind(" bytes sent");
  if (at == std::string::npos) return -1;
  const auto start = summary.find_last_not_of("0123456789", at - 1) + 1;
  return std::stoll(summary.substr(start, at - start));
}

class S3UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = CephServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    ceph_ = started->release();
  }
  static void TearDownTestSuite() {
    delete ceph_;
    ceph_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(ceph_, nullptr);
    NewBucket();
  }

  // A bucket of each test's own (or each case's): bucket_ from now on.
  void NewBucket() {
    bucket_ = "t" + std::to_string(++buckets_) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    auto made = ceph_->CreateBucket(bucket_);
    ASSERT_TRUE(made) << made.error().message();
  }

  // Lays out a release as publish does: its folder with manifest.json, then latest.json.
  std::string Lay(const std::string& version, std::int64_t serial, const std::string& exe,
                  const std::string& pck) {
    const std::string manifest =
        testing::SignedManifest(testing::ReleaseOf(version, serial, exe, pck, 65536));
    testing::PublishRelease(root_.path(), version, exe, pck, manifest);
    testing::WriteBytes(root_.path() / "releases" / ("v" + version) / "manifest.json", manifest);
    return manifest;
  }

  // Publishes `program` as launcher release `version` into root_ with the tool's own
  // publish-launcher, signed by a launcher key made for the test.
  void PublishLauncher(const std::string& version, int serial, const std::string& program,
                       const std::string& name = "launcher.exe") {
    const fs::path key = work_ / "launcher.key";
    if (!fs::exists(key)) {
      ToolRun made = Tool({"keygen", "--kind", "launcher", "--out", PathToUtf8(key)});
      ASSERT_EQ(made.code, 0u) << made.err;
    }
    const fs::path dist = work_ / ("dist-" + version);
    fs::create_directories(dist);
    testing::WriteBytes(dist / name, program);
    ToolRun published = Tool({"publish-launcher", "--key", PathToUtf8(key), "--launcher",
                              PathToUtf8(dist / name), "--version", version, "--serial",
                              std::to_string(serial), "--root", PathToUtf8(root_.path())});
    ASSERT_EQ(published.code, 0u) << published.err;
  }

  ProcessOptions ToolOptions(const std::vector<std::string>& arguments,
                             std::vector<std::string> environment, const fs::path& out,
                             const fs::path& err) {
    ProcessOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$QVN_TOOL_OUT\"",
                         PathToUtf8(ExecutablePath().value().parent_path() / "qvn-release")};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = std::move(environment);
    options.environment.push_back("QVN_TOOL_OUT=" + PathToUtf8(out));
    options.standard_error_file = err;
    return options;
  }

  std::vector<std::string> UploadArguments(std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"upload",
                                          "--root",
                                          PathToUtf8(root_.path()),
                                          "--to",
                                          to_.empty() ? "s3://" + bucket_ + "/live" : to_,
                                          "--endpoint",
                                          endpoint_.empty() ? ceph_->url() : endpoint_,
                                          "--part-mib",
                                          "5"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  // Runs `qvn-release upload` of root_ to the test's bucket (prefix "live") to its end.
  ToolRun Upload(std::vector<std::string> more = {}, std::vector<std::string> environment = {}) {
    if (environment.empty()) environment = ceph_->Environment();
    return Tool(UploadArguments(std::move(more)), std::move(environment));
  }

  // Runs the built qvn-release with `arguments` to its end.
  ToolRun Tool(const std::vector<std::string>& arguments,
               std::vector<std::string> environment = Environment()) {
    const fs::path out = work_ / ("out-" + std::to_string(runs_));
    const fs::path err = work_ / ("err-" + std::to_string(runs_++));
    ToolRun run;
    auto process =
        Process::Start(ToolOptions(arguments, std::move(environment), out, err), nullptr);
    EXPECT_TRUE(process) << process.error().message();
    if (!process) return run;
    run.code = process->Wait(nullptr).value_or(255);
    run.out = ReadBytes(out);
    run.err = ReadBytes(err);
    return run;
  }

  testing::S3Answer Get(const std::string& tree_path, const char* method = "GET") {
    auto answer = ceph_->Request(method, "/" + bucket_ + "/live/" + tree_path);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer.value_or(testing::S3Answer{});
  }

  // Every key in the bucket, as its listing gives them.
  std::vector<std::string> Keys() {
    auto listed = ceph_->Request("GET", "/" + bucket_ + "?list-type=2");
    EXPECT_TRUE(listed && listed->status == 200);
    std::vector<std::string> keys;
    if (!listed) return keys;
    for (std::size_t at = 0; (at = listed->body.find("<Key>", at)) != std::string::npos;) {
      at += 5;
      keys.push_back(listed->body.substr(at, listed->body.find("</Key>", at) - at));
    }
    return keys;
  }

  // The tool's own S3 client, for the listings curl makes awkward (pending multipart uploads).
  release_tool::S3Client Client() {
    release_tool::S3Target target;
    target.endpoint = ceph_->url();
    target.region = ceph_->region();
    target.bucket = bucket_;
    target.prefix = "live";
    target.credentials = {ceph_->access_key(), ceph_->secret_key(), ""};
    return std::move(release_tool::S3Client::Open(target, 0).value());
  }

  // Every object of the tree is in the bucket with the same bytes and the headers players'
  // caches follow.
  void ExpectMirrored(const std::vector<std::string>& tree_paths) {
    for (const std::string& path : tree_paths) {
      testing::S3Answer answer = Get(path);
      ASSERT_EQ(answer.status, 200) << path;
      EXPECT_TRUE(answer.body == ReadBytes(root_.path() / path)) << path;
      const bool latest = path == kLatest || path == kLauncherJson;
      EXPECT_EQ(answer.headers["cache-control"],
                latest ? "public, max-age=60" : "public, max-age=31536000, immutable")
          << path;
      EXPECT_EQ(answer.headers["content-type"],
                path.ends_with(".json") ? "application/json" : "application/octet-stream")
          << path;
      EXPECT_EQ(answer.headers["x-amz-meta-sha256"],
                update::HexEncode(Sha256Of(std::as_bytes(std::span(answer.body)))))
          << path;
    }
  }

  static CephServer* ceph_;
  static int buckets_;
  TempDir root_{"qvn-upload-root"};
  TempDir work_{"qvn-upload-work"};
  std::string bucket_;
  std::string to_, endpoint_;  // --to and --endpoint when not the test's bucket and Ceph
  int runs_ = 0;
};

CephServer* S3UploadTest::ceph_ = nullptr;
int S3UploadTest::buckets_ = 0;

TEST_F(S3UploadTest, FirstUploadSendsTheTreeAndARerunSendsNothing) {
  const std::string exe = testing::RandomBytes(300000, 1);
  const std::string pck = testing::RandomBytes(12 << 20, 2);  // three parts of 5 MiB at most
  Lay("1.2.0", 7, exe, pck);
  const std::vector<std::string> v120 = {"releases/v1.2.0/game.exe", "releases/v1.2.0/game.pck",
                                         "releases/v1.2.0/manifest.json", kLatest};

  ToolRun first = Upload();
  ASSERT_EQ(first.code, 0u) << first.err;
  // latest.json holds the release's manifest.json: copied inside the bucket, with its own
  // headers.
  EXPECT_NE(first.out.find("3 objects sent, 1 copied in the bucket, 0 already there"),
            std::string::npos)
      << first.out;
  const std::int64_t tree_bytes =
      static_cast<std::int64_t>(exe.size() + pck.size() + ReadBytes(root_.path() / kLatest).size());
  EXPECT_GE(BytesSent(first.out), tree_bytes) << first.out;
  ExpectMirrored(v120);
  EXPECT_TRUE(Client().ListPendingUploads("live/")->empty());

  ToolRun again = Upload();
  ASSERT_EQ(again.code, 0u) << again.err;
  EXPECT_NE(again.out.find("0 objects sent, 4 already there; 0 bytes sent"), std::string::npos)
      << again.out;

  // The next release: its folder and latest.json are sent, the earlier folder is left as is,
  // and the unchanged game.exe is copied inside the bucket rather than sent again.
  const std::string next_pck = pck.substr(0, 6 << 20) + testing::RandomBytes(1 << 20, 3);
  Lay("1.3.0", 8, exe, next_pck);
  ToolRun next = Upload();
  ASSERT_EQ(next.code, 0u) << next.err;
  EXPECT_NE(next.out.find("2 objects sent, 2 copied in the bucket, 3 already there"),
            std::string::npos)
      << next.out;
  EXPECT_NE(next.out.find("game.exe (copied in the bucket from s3://" + bucket_ +
                          "/live/releases/v1.2.0/game.exe, no bytes sent)"),
            std::string::npos)
      << next.out;
  EXPECT_LT(BytesSent(next.out),
            static_cast<std::int64_t>(next_pck.size() + exe.size() / 2 + (1 << 20)))
      << next.out;
  EXPECT_NE(next.out.find("sent s3://" + bucket_ + "/live/" + kLatest), std::string::npos);
  ExpectMirrored({"releases/v1.3.0/game.exe", "releases/v1.3.0/game.pck",
                  "releases/v1.3.0/manifest.json", kLatest});
  ExpectMirrored(v120);

  // Byte ranges come back as a player's launcher needs them.
  auto range = ceph_->Request("GET", "/" + bucket_ + "/live/releases/v1.2.0/game.pck",
                              {"Range: bytes=5242870-5242889"});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->headers["content-range"], "bytes 5242870-5242889/" + std::to_string(pck.size()));
  EXPECT_EQ(range->body, pck.substr(5242870, 20));
}

TEST_F(S3UploadTest, AKilledMultipartUploadContinuesWhereItStopped) {
  const std::string pck = testing::RandomBytes(40 << 20, 4);  // eight parts of 5 MiB
  Lay("2.0.0", 1, "exe", pck);
  const std::string key = "live/releases/v2.0.0/game.pck";
  release_tool::S3Client client = Client();

  // Slowed to 10 MiB/s so that the kill lands mid-file: after two parts are in the bucket.
  {
    const fs::path out = work_ / "killed-out", err = work_ / "killed-err";
    auto process = Process::Start(
        ToolOptions(UploadArguments({"--limit-kib", "10240"}), ceph_->Environment(), out, err),
        nullptr);
    ASSERT_TRUE(process) << process.error().message();
    Signal kill(120s);
    std::jthread watcher([&] {
      while (!kill.Fired()) {
        auto uploads = client.ListPendingUploads("live/");
        if (uploads && !uploads->empty()) {
          auto parts = client.ListParts(uploads->front().key, uploads->front().upload_id);
          if (parts && parts->size() >= 2) break;
        }
        std::this_thread::sleep_for(20ms);
      }
      kill.Cancel();
    });
    auto code = process->Wait(&kill);
    EXPECT_FALSE(code) << "the upload ended before the kill: " << ReadBytes(err);
  }
  ASSERT_EQ(Get("releases/v2.0.0/game.pck", "HEAD").status, 404);
  ASSERT_EQ(Get(kLatest, "HEAD").status, 404) << "latest.json is never sent before its files";
  auto pending = client.ListPendingUploads("live/");
  ASSERT_TRUE(pending && pending->size() == 1u);
  const std::int64_t parts_there =
      static_cast<std::int64_t>(client.ListParts(key, pending->front().upload_id)->size());
  ASSERT_GE(parts_there, 2);
  ASSERT_LT(parts_there, 8);

  // Another abandoned upload of ours to the same key, with no parts: aborted, and the one with
  // parts continued.
  static_cast<void>(client.StartMultipart(key, {"application/octet-stream", "x", "y"}));

  ToolRun resumed = Upload();
  ASSERT_EQ(resumed.code, 0u) << resumed.err;
  const std::int64_t continued = parts_there * (5 << 20);
  EXPECT_NE(resumed.out.find(std::to_string(continued) + " of them already there"),
            std::string::npos)
      << resumed.out;
  // Only the parts missing (and the small files) were sent again.
  EXPECT_LT(BytesSent(resumed.out), static_cast<std::int64_t>(pck.size()) - continued + (1 << 20))
      << resumed.out;
  ExpectMirrored({"releases/v2.0.0/game.pck", "releases/v2.0.0/manifest.json", kLatest});
  EXPECT_TRUE(client.ListPendingUploads("live/")->empty()) << "no multipart upload is left";
}

TEST_F(S3UploadTest, APartOfOtherBytesIsSentAgainAndTheObjectGetsOurHeaders) {
  // A killed upload whose file was then changed: its first part no longer matches.
  const std::string pck = testing::RandomBytes(11 << 20, 5);
  Lay("2.1.0", 1, "exe", pck);
  const std::string key = "live/releases/v2.1.0/game.pck";
  release_tool::S3Client client = Client();
  auto id = client.StartMultipart(key, {"text/plain", "no-store", std::string(64, '0')});
  ASSERT_TRUE(id);
  const std::string stale = testing::RandomBytes(5 << 20, 6);
  ASSERT_TRUE(client.PutPart(key, *id, 1, std::as_bytes(std::span(stale)), {}));
  const std::string same = pck.substr(5 << 20, 5 << 20);
  ASSERT_TRUE(client.PutPart(key, *id, 2, std::as_bytes(std::span(same)), {}));

  ToolRun run = Upload();
  ASSERT_EQ(run.code, 0u) << run.err;
  EXPECT_NE(run.out.find(std::to_string(5 << 20) + " of them already there"), std::string::npos)
      << run.out;
  ExpectMirrored({"releases/v2.1.0/game.pck", kLatest});
}

// A game release file and a launcher program alike: an object there with other bytes stops the
// upload before anything is sent, and stays as it is.
TEST_F(S3UploadTest, AFolderFileOfOtherBytesIsRefusedNotReplaced) {
  Lay("3.0.0", 1, "the exe", "the pack");
  PublishLauncher("1.4.0", 4, "the launcher");
  for (const std::string path : {"releases/v3.0.0/game.exe", "launchers/v1.4.0/launcher.exe"}) {
    SCOPED_TRACE(path);
    NewBucket();
    auto put = ceph_->Request("PUT", "/" + bucket_ + "/live/" + path, {},
                              std::string("someone else's bytes"));
    ASSERT_TRUE(put && put->status == 200);

    ToolRun run = Upload();
    EXPECT_EQ(run.code, 1u);
    EXPECT_NE(run.err.find("s3://" + bucket_ + "/live/" + path + " exists with other bytes"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("never replaced"), std::string::npos) << run.err;
    EXPECT_EQ(Get(path).body, "someone else's bytes");
    EXPECT_EQ(Keys(), std::vector<std::string>{"live/" + path})
        << "refused before anything was sent";
  }
}

TEST_F(S3UploadTest, AReaderNeverSeesLatestJsonBeforeItsFiles) {
  const std::string pck = testing::RandomBytes(16 << 20, 7);
  Lay("4.0.0", 1, testing::RandomBytes(6 << 20, 8), pck);
  const std::vector<std::string> files = {"releases/v4.0.0/game.exe", "releases/v4.0.0/game.pck",
                                          "releases/v4.0.0/manifest.json"};
  std::atomic<bool> done = false;
  std::atomic<int> polls_before = 0, polls_after = 0, early = 0;
  std::jthread reader([&] {
    release_tool::S3Client client = Client();
    while (!done) {
      auto latest = client.Head("live/" + std::string(kLatest));
      if (!latest) continue;
      if (!*latest) {
        ++polls_before;
        continue;
      }
      ++polls_after;
      for (const std::string& file : files) {
        auto there = client.Head("live/" + file);
        if (!there || !*there) ++early;
      }
    }
  });
  ToolRun run = Upload({"--limit-kib", "20480"});
  // A last look once the upload is over, so the reader has seen latest.json at least once.
  std::this_thread::sleep_for(100ms);
  done = true;
  reader.join();
  ASSERT_EQ(run.code, 0u) << run.err;
  EXPECT_EQ(early.load(), 0) << "latest.json was visible before a file it names";
  EXPECT_GT(polls_before.load(), 10) << "the reader looked during the upload";
  EXPECT_GT(polls_after.load(), 0);
}

TEST_F(S3UploadTest, ClearErrorsForBadCredentialsAMissingBucketAndBadUsage) {
  Lay("5.0.0", 1, "exe", "pck");
  std::vector<std::string> wrong_secret = ceph_->Environment();
  wrong_secret.push_back("AWS_SECRET_ACCESS_KEY=not-the-secret-at-all");
  ToolRun secret = Upload({}, wrong_secret);
  EXPECT_EQ(secret.code, 1u);
  EXPECT_NE(secret.err.find("refused the credentials"), std::string::npos) << secret.err;
  EXPECT_NE(secret.err.find("SignatureDoesNotMatch"), std::string::npos) << secret.err;
  EXPECT_EQ(secret.err.find("not-the-secret-at-all"), std::string::npos) << "never printed";

  std::vector<std::string> wrong_key = ceph_->Environment();
  wrong_key.push_back("AWS_ACCESS_KEY_ID=NOSUCHKEY0000000");
  ToolRun key = Upload({}, wrong_key);
  EXPECT_EQ(key.code, 1u);
  EXPECT_NE(key.err.find("refused the credentials"), std::string::npos) << key.err;
  EXPECT_NE(key.err.find("InvalidAccessKeyId"), std::string::npos) << key.err;

  std::vector<std::string> none = Environment();
  none.push_back("AWS_ACCESS_KEY_ID=");
  none.push_back("AWS_SECRET_ACCESS_KEY=");
  ToolRun missing_credentials = Upload({}, none);
  EXPECT_EQ(missing_credentials.code, 1u);
  EXPECT_NE(missing_credentials.err.find("no credentials"), std::string::npos);

  to_ = "s3://no-such-bucket-here";
  ToolRun bucket = Upload();
  to_.clear();
  EXPECT_EQ(bucket.code, 1u);
  EXPECT_NE(bucket.err.find("the bucket no-such-bucket-here does not exist at " + ceph_->url()),
            std::string::npos)
      << bucket.err;

  endpoint_ = "http://s3.example.com";
  ToolRun plain = Upload();
  endpoint_.clear();
  EXPECT_EQ(plain.code, 2u);
  EXPECT_NE(plain.err.find("loopback address only"), std::string::npos) << plain.err;

  // A tree whose latest.json is no release's manifest is not uploaded at all.
  testing::WriteBytes(root_.path() / kLatest, "{}");
  ToolRun foreign = Upload();
  EXPECT_EQ(foreign.code, 1u);
  EXPECT_NE(foreign.err.find("is not the manifest.json of any release folder"), std::string::npos)
      << foreign.err;
  EXPECT_EQ(Get("releases/v5.0.0/game.exe", "HEAD").status, 404);
}

TEST_F(S3UploadTest, SpecialFilesInTheTreeAreRefused) {
  Lay("6.0.0", 1, "exe", "pck");
  const fs::path folder = root_.path() / "releases" / "v6.0.0";
  fs::create_symlink("/etc/passwd", folder / "linked");
  ToolRun link = Upload();
  EXPECT_EQ(link.code, 1u);
  EXPECT_NE(link.err.find("linked is not a regular file"), std::string::npos) << link.err;
  fs::remove(folder / "linked");
  ASSERT_EQ(::mkfifo(PathToUtf8(folder / "fifo").c_str(), 0644), 0);
  ToolRun fifo = Upload();
  EXPECT_EQ(fifo.code, 1u);
  EXPECT_NE(fifo.err.find("fifo is not a regular file"), std::string::npos) << fifo.err;
  EXPECT_EQ(Get("releases/v6.0.0/game.exe", "HEAD").status, 404);
}

// Launcher releases that publish-launcher laid out go up as release folders do, alone or
// beside game releases: the program (in parts) and its manifest, immutable, then launcher.json,
// short-lived, after latest.json; a re-run sends nothing, and a launcher program with the
// bytes of one already in the bucket is copied there.
TEST_F(S3UploadTest, LauncherReleasesGoUpBeforeTheLauncherJsonThatNamesThem) {
  const std::string program = testing::RandomBytes(6 << 20, 10);  // two parts of 5 MiB at most
  PublishLauncher("1.4.0", 4, program);
  const std::vector<std::string> v140 = {"launchers/v1.4.0/launcher.exe",
                                         "launchers/v1.4.0/manifest.json", kLauncherJson};
  // The lines of a summary that name `path`, in the order sent.
  const auto line_of = [](const std::string& summary, const std::string& path) {
    return summary.find("/live/" + path + " ");
  };

  ToolRun first = Upload();
  ASSERT_EQ(first.code, 0u) << first.err;
  // launcher.json holds the folder's manifest.json: copied inside the bucket, with its own
  // headers.
  EXPECT_NE(first.out.find("2 objects sent, 1 copied in the bucket, 0 already there"),
            std::string::npos)
      << first.out;
  EXPECT_GE(BytesSent(first.out), static_cast<std::int64_t>(program.size())) << first.out;
  EXPECT_LT(line_of(first.out, v140[0]), line_of(first.out, v140[1])) << first.out;
  EXPECT_LT(line_of(first.out, v140[1]), line_of(first.out, kLauncherJson)) << first.out;
  EXPECT_NE(line_of(first.out, kLauncherJson), std::string::npos) << first.out;
  ExpectMirrored(v140);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"live/launchers/v1.4.0/launcher.exe",
                                              "live/launchers/v1.4.0/manifest.json",
                                              "live/" + std::string(kLauncherJson)}));
  EXPECT_EQ(Get("launchers/v1.4.0/launcher.exe").body, program);

  ToolRun again = Upload();
  ASSERT_EQ(again.code, 0u) << again.err;
  EXPECT_NE(again.out.find("0 objects sent, 3 already there; 0 bytes sent"), std::string::npos)
      << again.out;

  // A game release and the next launcher, whose program is unchanged: the game's files and the
  // new manifests are sent, the program copied; latest.json, then launcher.json, last.
  const std::string exe = testing::RandomBytes(300000, 11);
  Lay("1.2.0", 7, exe, "pck");
  PublishLauncher("1.5.0", 5, program);
  const std::vector<std::string> added = {"releases/v1.2.0/game.exe",
                                          "releases/v1.2.0/game.pck",
                                          "releases/v1.2.0/manifest.json",
                                          "launchers/v1.5.0/launcher.exe",
                                          "launchers/v1.5.0/manifest.json",
                                          kLatest,
                                          kLauncherJson};
  ToolRun both = Upload();
  ASSERT_EQ(both.code, 0u) << both.err;
  EXPECT_NE(both.out.find("4 objects sent, 3 copied in the bucket, 2 already there"),
            std::string::npos)
      << both.out;
  EXPECT_NE(both.out.find("launcher.exe (copied in the bucket from s3://" + bucket_ +
                          "/live/launchers/v1.4.0/launcher.exe, no bytes sent)"),
            std::string::npos)
      << both.out;
  EXPECT_LT(BytesSent(both.out), static_cast<std::int64_t>(program.size())) << both.out;
  for (std::size_t i = 1; i < added.size(); ++i) {
    EXPECT_NE(line_of(both.out, added[i]), std::string::npos) << added[i] << "\n" << both.out;
    EXPECT_LT(line_of(both.out, added[i - 1]), line_of(both.out, added[i]))
        << added[i - 1] << " before " << added[i] << "\n"
        << both.out;
  }
  ExpectMirrored(added);
  EXPECT_EQ(ReadBytes(root_.path() / kLauncherJson),
            ReadBytes(root_.path() / "launchers/v1.5.0/manifest.json"));

  ToolRun third = Upload();
  ASSERT_EQ(third.code, 0u) << third.err;
  EXPECT_NE(third.out.find("0 objects sent, 9 already there; 0 bytes sent"), std::string::npos)
      << third.out;
}

// A bucket that refuses launcher.json stops the upload right there: whatever it holds then went
// up before launcher.json, and that is every file it names (and the game release). Once the
// bucket takes it, the next run sends launcher.json alone.
TEST_F(S3UploadTest, LauncherJsonGoesUpOnlyAfterEverythingElse) {
  Lay("1.2.0", 7, "exe", "pck");
  PublishLauncher("1.4.0", 4, testing::RandomBytes(6 << 20, 12));
  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Deny","Principal":"*",)"
      R"("Action":["s3:PutObject"],"Resource":["arn:aws:s3:::)" +
      bucket_ + "/live/" + kLauncherJson + R"("]}]})";
  auto set =
      ceph_->Request("PUT", "/" + bucket_ + "?policy=", {"Content-Type: application/json"}, policy);
  ASSERT_TRUE(set && (set->status == 200 || set->status == 204)) << (set ? set->body : "");

  ToolRun stopped = Upload();
  EXPECT_EQ(stopped.code, 1u) << stopped.out;
  EXPECT_NE(stopped.err.find("to s3://" + bucket_ + "/live/" + kLauncherJson), std::string::npos)
      << stopped.err;
  const std::vector<std::string> before = {
      "launchers/v1.4.0/launcher.exe", "launchers/v1.4.0/manifest.json", "releases/v1.2.0/game.exe",
      "releases/v1.2.0/game.pck",      "releases/v1.2.0/manifest.json",  kLatest};
  std::vector<std::string> keys;
  for (const std::string& path : before) keys.push_back("live/" + path);
  EXPECT_EQ(Keys(), keys);
  ExpectMirrored(before);

  auto removed = ceph_->Request("DELETE", "/" + bucket_ + "?policy=");
  ASSERT_TRUE(removed && (removed->status == 200 || removed->status == 204));
  ToolRun finished = Upload();
  ASSERT_EQ(finished.code, 0u) << finished.err;
  EXPECT_NE(finished.out.find("0 objects sent, 1 copied in the bucket, 6 already there"),
            std::string::npos)
      << finished.out;
  ExpectMirrored({kLauncherJson});
}

// A launcher.json that is not the manifest.json of a launcher folder in the tree is refused
// before anything is sent, the game release beside it too.
TEST_F(S3UploadTest, ALauncherJsonOfNoLauncherFolderIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> spoil;
  };
  const Case cases[] = {
      {"its folder left out of the tree",
       [](const fs::path& root) { fs::remove_all(root / "launchers" / "v1.5.0"); }},
      {"no launcher folders at all",
       [](const fs::path& root) { fs::remove_all(root / "launchers"); }},
      {"the game release's manifest",
       [](const fs::path& root) {
         testing::WriteBytes(root / kLauncherJson, ReadBytes(root / kLatest));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    Lay("1.2.0", 7, "exe", "pck");
    PublishLauncher("1.4.0", 4, "launcher 1.4.0");
    PublishLauncher("1.5.0", 5, "launcher 1.5.0");
    c.spoil(root_.path());
    NewBucket();

    ToolRun run = Upload();
    EXPECT_EQ(run.code, 1u) << run.out;
    EXPECT_NE(run.err.find(PathToUtf8(root_.path() / kLauncherJson) +
                           " is not the manifest.json of any launcher release folder"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(Keys().empty());
  }
}

}  // namespace
}  // namespace qvn
