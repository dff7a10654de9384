// A hostile update server: every lie about statuses, headers, lengths, content and timing that
// the fault server can tell, against Latest, rangeBytes, full, a whole Stage and the whole update
// pass. Each case checks the outcome the protocol asks for, that nothing unverified stays
// installed, that every file and response is closed (the process's open descriptors come back
// to what they were), and the time the case took against a generous hang guard. One test
// measures the peak memory of reading endless bodies. Certificates that must be refused are
// tried last.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/launcher/installed.h"
#include "cmd/launcher/update_pass.h"
#include "platform/path_text.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/https_server.h"
#include "tests/support/process_resources.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_servers.h"
#include "update/client.h"
#include "update/integrity.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory aside (256 MiB by default) to catch late uses of it; in
// this program that would count as resident memory and hide what the memory test measures. A
// small quarantine still catches a use of recently freed memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::OpenDescriptors;
using testing::OpenFilesUnder;
using testing::ReadBytes;
using testing::TempDir;
using testing::UpdateServers;
using testing::WriteBytes;
namespace fs = std::filesystem;

constexpr auto kRequestTimeout = 1500ms;  // the client's limit per request, shortened
constexpr auto kCheckLimit = 1s;          // the release check's limit, shortened
constexpr auto kHangGuard = 30s;          // far beyond any limit above: only a hang exceeds it
constexpr char kReady[] = "v1.3.0 is ready. Reopen Quorvane to apply it.";
constexpr char kFailure[] = "The update could not be staged. The installed build is ready to play.";
constexpr char kPckPath[] = "/releases/v1.3.0/game.pck";

std::string Pattern(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>((i * seed + i / 251 + seed) % 256);
  }
  return bytes;
}

// A TCP listener on loopback that never accepts: connections complete in the kernel's backlog
// and then hear nothing, not even a TLS handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no silent listener";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url() const { return "https://localhost:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The release 1.3.0 on the servers, and the installed 1.2.0 that it updates: game.exe (the
// stand-in game, so that a staged build passes its smoke run) unchanged, game.pck changed in its
// last third, cut into 32 KiB chunks.
class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = ReadBytes(testing::FakeGamePath());
    old_pck_ = Pattern(300000, 7);
    new_pck_ = old_pck_.substr(0, 200000) + Pattern(100000, 13);
    current_ = testing::ReleaseOf("1.2.0", 7, game_, old_pck_, 32768);
    next_ = testing::ReleaseOf("1.3.0", 8, game_, new_pck_, 32768);
    manifest_ = testing::SignedManifest(next_);
    testing::PublishRelease(UpdateServers::Get().root(), "1.3.0", game_, new_pck_, manifest_);
    installed_ = testing::WriteBuild(versions(), "1.2.0", 7, game_, old_pck_);
    // Smoke runs make their check directories in the pass's temporary directory: a folder of
    // this test's own, so that tests elsewhere never see them.
    fs::create_directories(dir_ / "tmp");
    // One request first, so that whatever the TLS and HTTP libraries keep open for the whole
    // process from their first use counts as part of the baseline.
    {
      Signal signal(30s);
      auto latest = Fault("ok").Latest(signal, testing::TestPublicKey());
      ASSERT_TRUE(latest.has_value()) << latest.error().message();
    }
    baseline_ = OpenDescriptors().size();
  }

  fs::path versions() const { return dir_ / "versions"; }
  fs::path status_file() const { return dir_ / "update-status.txt"; }
  const update::File& pck() const { return next_.Files[1]; }

  update::Client Client(const std::string& base_url) const {
    return {base_url, UpdateServers::Get().Http(kRequestTimeout)};
  }
  update::Client Fault(const std::string& scenario) const {
    return Client(UpdateServers::Get().fault().url(scenario));
  }

  // Called once the case's client is gone: everything the case opened must be closed again.
  // `kept`: descriptors the test itself holds beyond the baseline (a listening socket).
  void ExpectNothingLeftOpen(const std::string& what, std::size_t kept = 0) const {
    auto open = OpenDescriptors();
    std::string listed;
    for (const auto& target : open) listed += " " + target;
    EXPECT_EQ(open.size(), baseline_ + kept) << what << ": a descriptor stayed open:" << listed;
    EXPECT_EQ(OpenFilesUnder(dir_.path()), std::vector<std::string>{}) << what;
  }

  // The entries of the versions directory, by name, but for the download cache that a failed
  // pass leaves for the next one.
  std::vector<std::string> VersionEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(versions())) {
      if (entry.path().filename() == launcher::kDownloadCacheName) continue;
      names.push_back(testing::PathName(entry.path()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs the update pass against `base_url` with shortened limits.
  void Pass(const std::string& base_url) {
    launcher::UpdateSettings settings;
    settings.base_url = base_url;
    settings.http.request_timeout = kRequestTimeout;
    settings.http.ca_file = PathToUtf8(UpdateServers::Get().pki().ca_file());
    settings.check_time_limit = kCheckLimit;
    settings.world = {Environment(), dir_ / "tmp", {}};
    // Each pass on its own: what an earlier one fetched would spare this one the server.
    fs::remove_all(versions() / launcher::kDownloadCacheName);
    WriteBytes(status_file(), "");
    Signal signal(120s);
    launcher::stageUpdate(signal, versions(), status_file(), testing::TestPublicKey(),
                          {installed_, current_}, settings);
  }

  TempDir dir_{"qvn-hostile"};
  std::string game_, old_pck_, new_pck_, manifest_;
  update::Release current_, next_;
  fs::path installed_;
  std::size_t baseline_ = 0;
};

// The scenarios that lie in the status line, by the status they send.
struct StatusLie {
  const char* scenario;
  int status;
};
constexpr StatusLie kStatusLies[] = {
    {"not-found", 404},  {"redirect", 302},   {"status-301", 301}, {"status-500", 500},
    {"status-503", 503}, {"status-201", 201}, {"status-203", 203}, {"status-204", 204},
    {"status-206", 206}, {"status-304", 304}, {"status-403", 403},
};

// Scenarios whose transfer breaks off or never ends: a transport error, text not fixed.
constexpr const char* kBrokenTransfers[] = {"cut-body",      "reset-body", "stall",
                                            "stall-headers", "drip",       "drip-1s"};

TEST_F(HostileServerTest, LatestRefusesEveryLieWithinItsLimit) {
  struct Case {
    std::string scenario;
    std::string error;  // empty: any transport error
    bool by_deadline = false;
  };
  std::vector<Case> cases;
  for (const StatusLie& lie : kStatusLies) {
    cases.push_back({lie.scenario, "release check HTTP " + std::to_string(lie.status)});
  }
  // A body over the size limit is cut at it and refused by size; a changed body fails the
  // signature or the envelope, which gives the same text.
  for (const char* scenario : {"long-body", "far-long", "huge", "short-body", "corrupt", "gzip"}) {
    cases.push_back({scenario, "release signature verification failed"});
  }
  cases.push_back({"cut-body", ""});
  cases.push_back({"reset-body", ""});
  for (const char* scenario : {"stall", "stall-headers", "drip", "drip-1s"}) {
    cases.push_back({scenario, "", true});
  }

  for (const Case& c : cases) {
    {
      Signal pass(60s);
      Signal check(pass, kCheckLimit);
      auto started = std::chrono::steady_clock::now();
      auto latest = Fault(c.scenario).Latest(check, testing::TestPublicKey());
      EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard) << c.scenario;
      ASSERT_FALSE(latest.has_value()) << c.scenario;
      if (!c.error.empty()) {
        EXPECT_EQ(latest.error().message(), c.error) << c.scenario;
      }
      if (c.by_deadline) {
        EXPECT_EQ(latest.error().kind(), ErrorKind::kDeadlineExceeded)
            << c.scenario << ": " << latest.error().message();
      }
    }
    ExpectNothingLeftOpen(c.scenario);
  }

  // A server that accepts the connection and never says a word.
  SilentListener silent;
  {
    Signal pass(60s);
    Signal check(pass, kCheckLimit);
    auto latest = Client(silent.url()).Latest(check, testing::TestPublicKey());
    ASSERT_FALSE(latest.has_value());
    EXPECT_EQ(latest.error().kind(), ErrorKind::kDeadlineExceeded) << latest.error().message();
  }
  ExpectNothingLeftOpen("silent listener", /*kept=*/1);
}

TEST_F(HostileServerTest, RangeBytesRefusesLiesAndNeverReadsPastTheRangeAndOneByte) {
  const std::int64_t first = 1000, last = 1099;  // 100 bytes
  const std::string asked = new_pck_.substr(1000, 100);
  enum Outcome { kRefused, kBytes, kBroken };
  struct Case {
    std::string scenario;
    Outcome outcome;
    std::size_t length = 0;  // kBytes: the length that comes back
    bool exact = false;      // kBytes: the bytes are the asked ones
  };
  std::vector<Case> cases = {
      {"ok", kBytes, 100, true},        {"range-200", kRefused},
      {"range-other-total", kRefused},  {"range-star-total", kRefused},
      {"range-extra-space", kRefused},  {"range-upper-case", kRefused},
      {"range-wrong-first", kRefused},  {"range-wrong-last", kRefused},
      {"range-leading-zero", kRefused}, {"range-two-headers", kRefused},
      {"range-no-header", kRefused},    {"gzip", kRefused},
      {"range-long-body", kBytes, 101}, {"long-body", kBytes, 101},
      {"far-long", kBytes, 101},        {"huge", kBytes, 101},
      {"short-body", kBytes, 99},       {"corrupt", kBytes, 100},
      {"range-shifted", kBytes, 100},
  };
  for (const StatusLie& lie : kStatusLies) cases.push_back({lie.scenario, kRefused});
  for (const char* scenario : kBrokenTransfers) cases.push_back({scenario, kBroken});

  for (const Case& c : cases) {
    {
      Signal signal(60s);
      auto started = std::chrono::steady_clock::now();
      update::RangeBody body =
          Fault(c.scenario).rangeBytes(signal, kPckPath, first, last, pck().Bytes);
      EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard) << c.scenario;
      EXPECT_LE(body.bytes.size(), 101u) << c.scenario;
      switch (c.outcome) {
        case kRefused:
          ASSERT_FALSE(body.status) << c.scenario;
          EXPECT_EQ(body.status.error().message(), "server did not honor range") << c.scenario;
          EXPECT_EQ(body.bytes, "") << c.scenario;
          break;
        case kBytes:
          EXPECT_TRUE(body.status) << c.scenario << ": " << body.status.error().message();
          EXPECT_EQ(body.bytes.size(), c.length) << c.scenario;
          EXPECT_EQ(body.bytes == asked, c.exact) << c.scenario;
          break;
        case kBroken:
          EXPECT_FALSE(body.status) << c.scenario;
          EXPECT_LT(body.bytes.size(), 100u) << c.scenario;
          break;
      }
    }
    ExpectNothingLeftOpen(c.scenario);
  }
}

TEST_F(HostileServerTest, FullStopsAtOneByteTooLongAndTouchesNothingBeforeA200) {
  const fs::path destination = dir_ / "game.pck";
  const std::int64_t bytes = pck().Bytes;
  enum Outcome { kStatus, kWritten, kBroken };
  struct Case {
    std::string scenario;
    Outcome outcome;
    std::int64_t written = 0;  // kWritten: bytes written
    bool verifies = false;     // kWritten: the file passes CheckFile
  };
  std::vector<Case> cases = {
      {"ok", kWritten, bytes, true},
      {"range-200", kWritten, bytes, true},  // a whole request is not a range request
      {"long-body", kWritten, bytes + 1},
      {"far-long", kWritten, bytes + 1},
      {"huge", kWritten, bytes + 1},
      {"short-body", kWritten, bytes - 1},
      {"corrupt", kWritten, bytes},
      {"gzip", kWritten, -1},  // the compressed length, whatever it is
  };
  for (const StatusLie& lie : kStatusLies) cases.push_back({lie.scenario, kStatus});
  for (const char* scenario : kBrokenTransfers) cases.push_back({scenario, kBroken});

  for (const Case& c : cases) {
    WriteBytes(destination, "left by an earlier strategy");
    {
      Signal signal(60s);
      auto started = std::chrono::steady_clock::now();
      update::Counted written = Fault(c.scenario).full(signal, kPckPath, destination, pck());
      EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard) << c.scenario;
      EXPECT_EQ(OpenFilesUnder(dir_.path()), std::vector<std::string>{})
          << c.scenario << ": the destination is closed before full returns";
      EXPECT_LE(written.count, bytes + 1) << c.scenario;
      switch (c.outcome) {
        case kStatus:
          ASSERT_FALSE(written.status) << c.scenario;
          EXPECT_TRUE(written.status.error().message().starts_with("full download HTTP "))
              << c.scenario << ": " << written.status.error().message();
          EXPECT_EQ(written.count, 0) << c.scenario;
          EXPECT_EQ(ReadBytes(destination), "left by an earlier strategy") << c.scenario;
          break;
        case kWritten:
          EXPECT_TRUE(written.status) << c.scenario << ": " << written.status.error().message();
          if (c.written >= 0) {
            EXPECT_EQ(written.count, c.written) << c.scenario;
          }
          EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(destination)), written.count)
              << c.scenario;
          EXPECT_EQ(static_cast<bool>(update::CheckFile(destination, pck())), c.verifies)
              << c.scenario;
          break;
        case kBroken:
          EXPECT_FALSE(written.status) << c.scenario;
          EXPECT_LT(written.count, bytes) << c.scenario;
          EXPECT_FALSE(update::CheckFile(destination, pck())) << c.scenario;
          break;
      }
    }
    ExpectNothingLeftOpen(c.scenario);
  }
}

// What a whole Stage ends with when the server lies only about release files.
enum class Staged { kVerified, kStatusError, kCheckError, kTransportError };
struct StageCase {
  std::string scenario;
  Staged outcome;
  int status = 0;  // kStatusError
};

std::vector<StageCase> StageCases() {
  std::vector<StageCase> cases = {{"ok", Staged::kVerified}};
  // Range lies: the rebuild stops and the honest whole download repairs the file.
  for (const char* scenario :
       {"range-200", "range-other-total", "range-star-total", "range-extra-space",
        "range-upper-case", "range-wrong-first", "range-wrong-last", "range-leading-zero",
        "range-two-headers", "range-no-header", "range-long-body", "range-shifted", "status-200"}) {
    cases.push_back({scenario, Staged::kVerified});
  }
  for (const StatusLie& lie : kStatusLies) {
    cases.push_back({lie.scenario, Staged::kStatusError, lie.status});
  }
  // Bodies that lie about the content: the whole download does not verify either.
  for (const char* scenario : {"long-body", "far-long", "huge", "short-body", "corrupt", "gzip"}) {
    cases.push_back({scenario, Staged::kCheckError});
  }
  for (const char* scenario : kBrokenTransfers) {
    cases.push_back({scenario, Staged::kTransportError});
  }
  return cases;
}

TEST_F(HostileServerTest, StageEndsWithTheRightOutcomeForEveryLie) {
  const fs::path staging = dir_ / "staging";
  for (const StageCase& c : StageCases()) {
    fs::remove_all(staging);
    fs::create_directories(staging);
    {
      Signal signal(120s);
      auto started = std::chrono::steady_clock::now();
      update::Staged result = Fault(c.scenario).Stage(signal, installed_, staging, current_, next_);
      EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard) << c.scenario;
      const update::Counted staged{result.count, result.status};
      result.files.clear();  // the checked handles, the caller's to close
      EXPECT_EQ(OpenFilesUnder(dir_.path()), std::vector<std::string>{}) << c.scenario;
      switch (c.outcome) {
        case Staged::kVerified:
          ASSERT_TRUE(staged.status) << c.scenario << ": " << staged.status.error().message();
          for (const update::File& file : next_.Files) {
            EXPECT_TRUE(update::CheckFile(staging / file.Name, file)) << c.scenario;
          }
          break;
        case Staged::kStatusError:
          ASSERT_FALSE(staged.status) << c.scenario;
          EXPECT_EQ(staged.status.error().message(),
                    "full download HTTP " + std::to_string(c.status))
              << c.scenario;
          break;
        case Staged::kCheckError:
          ASSERT_FALSE(staged.status) << c.scenario;
          EXPECT_EQ(staged.status.error().message(), "game.pck failed its length or hash check")
              << c.scenario;
          break;
        case Staged::kTransportError:
          ASSERT_FALSE(staged.status) << c.scenario;
          EXPECT_FALSE(update::CheckFile(staging / "game.pck", pck())) << c.scenario;
          break;
      }
    }
    ExpectNothingLeftOpen(c.scenario);
  }
  // The installed build was only read.
  EXPECT_TRUE(launcher::verify({installed_, testing::ReleaseOf("1.2.0", 7, game_, old_pck_)}));
}

TEST_F(HostileServerTest, UpdatePassInstallsOnlyVerifiedBuildsWhateverTheFilesServerSays) {
  for (const StageCase& c : StageCases()) {
    auto started = std::chrono::steady_clock::now();
    Pass(UpdateServers::Get().fault().url("files-" + c.scenario));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard) << c.scenario;
    const fs::path staged = versions() / "v1.3.0";
    if (c.outcome == Staged::kVerified) {
      EXPECT_EQ(ReadBytes(status_file()), kReady) << c.scenario;
      EXPECT_EQ(VersionEntries(), (std::vector<std::string>{"v1.2.0", "v1.3.0"})) << c.scenario;
      EXPECT_TRUE(launcher::verify({staged, next_})) << c.scenario;
      EXPECT_EQ(ReadBytes(staged / "manifest.json"), manifest_) << c.scenario;
      fs::remove_all(staged);
    } else {
      EXPECT_EQ(ReadBytes(status_file()), kFailure) << c.scenario;
      EXPECT_EQ(VersionEntries(), std::vector<std::string>{"v1.2.0"})
          << c.scenario << ": no version directory, no staging directory";
    }
    ExpectNothingLeftOpen(c.scenario);
  }
}

TEST_F(HostileServerTest, UpdatePassWritesNothingWhenTheReleaseCheckMeetsALie) {
  std::vector<std::string> urls;
  for (const StatusLie& lie : kStatusLies)
    urls.push_back(UpdateServers::Get().fault().url(lie.scenario));
  for (const char* scenario :
       {"long-body", "far-long", "huge", "short-body", "corrupt", "gzip", "cut-body", "reset-body",
        "stall", "stall-headers", "drip", "drip-1s"}) {
    urls.push_back(UpdateServers::Get().fault().url(scenario));
  }
  SilentListener silent;
  urls.push_back(silent.url());

  for (const std::string& url : urls) {
    auto started = std::chrono::steady_clock::now();
    Pass(url);
    // The check has 1 s; connecting, TLS and the body are all inside it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << url;
    EXPECT_EQ(ReadBytes(status_file()), "") << url;
    EXPECT_EQ(VersionEntries(), std::vector<std::string>{"v1.2.0"}) << url;
    ExpectNothingLeftOpen(url, /*kept=*/1);
  }
}

TEST_F(HostileServerTest, EndlessBodiesCostBoundedMemory) {
  WriteBytes(UpdateServers::Get().root() / "releases" / "v1.3.0" / "big.bin",
             Pattern(2 * 2097152, 5));
  if (!testing::ResetPeakMemory()) GTEST_SKIP() << "the kernel cannot reset the peak RSS";
  const std::int64_t before = testing::StatusKib("VmRSS");
  // A whole file the release says is 128 MiB, from a server that never stops sending: the
  // download streams through a fixed buffer to disk and stops one byte past the length.
  update::File big = pck();
  big.Bytes = std::int64_t{128} * 1024 * 1024;
  {
    update::Client client{UpdateServers::Get().fault().url("huge"),
                          UpdateServers::Get().Http(120s)};
    Signal signal(120s);
    update::Counted written = client.full(signal, kPckPath, dir_ / "big.pck", big);
    EXPECT_TRUE(written.status) << written.status.error().message();
    EXPECT_EQ(written.count, big.Bytes + 1);
    // The largest range a chunk may ask for, and the latest release, from the same server.
    update::RangeBody range =
        client.rangeBytes(signal, "/releases/v1.3.0/big.bin", 0, 2097151, 2 * 2097152);
    EXPECT_TRUE(range.status) << range.status.error().message();
    EXPECT_EQ(range.bytes.size(), 2097153u);
    auto latest = client.Latest(signal, testing::TestPublicKey());
    ASSERT_FALSE(latest.has_value());
    EXPECT_EQ(latest.error().message(), "release signature verification failed");
  }
  const std::int64_t growth_kib = testing::StatusKib("VmHWM") - before;
  RecordProperty("peak_growth_kib", std::to_string(growth_kib));
  EXPECT_LT(growth_kib, 64 * 1024) << "peak memory grew by " << growth_kib << " KiB";
  fs::remove(dir_ / "big.pck");
  ExpectNothingLeftOpen("endless bodies");
}

TEST_F(HostileServerTest, CertificatesThatMustNotBeTrustedAreRefusedAndThePassWritesNothing) {
  auto& servers = UpdateServers::Get();
  struct Case {
    const char* name;
    testing::CertificateOptions options;
    bool trusted;
  };
  const Case cases[] = {
      {"issued by another CA", {.other_ca = true}, false},
      {"expired", {.expired = true}, false},
      {"for another host name", {.host = "updates.quorvane.invalid"}, false},
      {"valid (control)", {}, true},
  };
  for (const Case& c : cases) {
    auto certificate = servers.pki().Issue(c.options);
    ASSERT_TRUE(certificate.has_value()) << certificate.error().message();
    auto nginx = testing::NginxServer::Start(*certificate, servers.root());
    ASSERT_TRUE(nginx.has_value()) << nginx.error().message();
    {
      Signal signal(30s);
      auto latest = Client((*nginx)->base_url()).Latest(signal, testing::TestPublicKey());
      EXPECT_EQ(latest.has_value(), c.trusted) << c.name;
    }
    Pass((*nginx)->base_url());
    if (c.trusted) {
      EXPECT_EQ(ReadBytes(status_file()), kReady) << c.name;
      fs::remove_all(versions() / "v1.3.0");
    } else {
      EXPECT_EQ(ReadBytes(status_file()), "") << c.name;
      EXPECT_EQ(VersionEntries(), std::vector<std::string>{"v1.2.0"}) << c.name;
      // The refused server was never asked for anything.
      EXPECT_EQ((*nginx)->Requests().size(), 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace qvn
