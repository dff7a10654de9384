// The HTTPS client against real servers on loopback: nginx for honest answers, the fault server
// for the others.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "platform/path_text.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;
using testing::NginxServer;
using testing::TempDir;
using testing::TestPki;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigBytes = 3 * 1024 * 1024 + 7;

// Bytes that differ all over, so a misplaced or repeated piece shows.
std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 23);
  }
  return bytes;
}

std::string Repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// The servers and files all tests share; each test makes its own clients.
struct Servers {
  TempDir folder{"qvn-http-test"};
  std::optional<TestPki> pki;
  std::unique_ptr<NginxServer> nginx;
  std::unique_ptr<FaultServer> fault;
  std::string big = PatternBytes(kBigBytes);
  std::string small = "The quick brown fox jumps over the lazy dog, again and again and again.\n";
  std::string error;

  Servers() {
    auto made = TestPki::Create(folder / "pki");
    if (!made) {
      error = made.error().message();
      return;
    }
    pki = std::move(*made);
    auto started_nginx = NginxServer::Start(pki->localhost());
    auto started_fault = FaultServer::Start(pki->localhost());
    if (!started_nginx || !started_fault) {
      error = !started_nginx ? started_nginx.error().message() : started_fault.error().message();
      return;
    }
    nginx = std::move(*started_nginx);
    fault = std::move(*started_fault);
    for (const auto* root : {&nginx->root(), &fault->root()}) {
      testing::WriteBytes(*root / "big.bin", big);
      testing::WriteBytes(*root / "small.txt", small);
      testing::WriteBytes(*root / "page.txt", Repeated(small, 5000));
    }
  }
};

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new Servers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(servers_->error.empty()) << servers_->error; }

  static Servers& servers() { return *servers_; }
  static NginxServer& nginx() { return *servers_->nginx; }
  static FaultServer& fault() { return *servers_->fault; }

  static std::shared_ptr<HttpClient> NewClient(std::chrono::milliseconds limit = 240s) {
    HttpSettings settings;
    settings.request_timeout = limit;
    settings.ca_file = PathToUtf8(servers_->pki->ca_file());
    auto client = HttpClient::Create(settings);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return client.value_or(nullptr);
  }

 private:
  static Servers* servers_;
};
Servers* HttpTest::servers_ = nullptr;

// The whole body, read `chunk` bytes at a time.
Result<std::string> ReadAll(HttpResponse& response, std::size_t chunk = 1000) {
  std::string body;
  std::vector<std::byte> buffer(chunk);
  while (true) {
    auto count = response.Read(buffer);
    if (!count) return Fail(count.error());
    if (*count == 0) return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

const HttpHeaders kIdentity = {{"Accept-Encoding", "identity"}};

TEST_F(HttpTest, GetStreamsTheWholeFileInSmallReads) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, nginx().base_url() + "/big.bin", kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->Header("Content-Length"), std::to_string(kBigBytes));
  auto body = ReadAll(**response, 1000);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(*body == servers().big) << "body of " << body->size() << " bytes differs";
  // The end stays the end.
  std::vector<std::byte> buffer(10);
  EXPECT_EQ((*response)->Read(buffer).value_or(99), 0u);
}

TEST_F(HttpTest, LargeReadsGetTheSameBody) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, nginx().base_url() + "/big.bin", kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  auto body = ReadAll(**response, 1 << 20);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(*body == servers().big);
}

TEST_F(HttpTest, RangeRequestGets206WithTheExactContentRange) {
  auto client = NewClient();
  Signal signal(60s);
  struct Case {
    std::int64_t first, last;
  };
  for (Case range : {Case{100, 199}, Case{0, 0}, Case{kBigBytes - 5, kBigBytes - 1}}) {
    HttpHeaders headers = kIdentity;
    headers.emplace_back("Range",
                         "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last));
    auto response = client->Get(signal, nginx().base_url() + "/big.bin", headers);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ((*response)->status(), 206);
    EXPECT_EQ((*response)->Header("Content-Range"), "bytes " + std::to_string(range.first) + "-" +
                                                        std::to_string(range.last) + "/" +
                                                        std::to_string(kBigBytes));
    auto body = ReadAll(**response);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, servers().big.substr(static_cast<std::size_t>(range.first),
                                          static_cast<std::size_t>(range.last - range.first + 1)));
  }
}

TEST_F(HttpTest, HeaderLookupIgnoresLetterCaseAndKeepsTheValueAsSent) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, nginx().base_url() + "/small.txt", {{"Range", "bytes=4-8"}});
  ASSERT_TRUE(response) << response.error().message();
  std::string expected = "bytes 4-8/" + std::to_string(servers().small.size());
  EXPECT_EQ((*response)->Header("content-range"), expected);
  EXPECT_EQ((*response)->Header("CONTENT-RANGE"), expected);
  EXPECT_EQ((*response)->Header("Content-Length"), "5");
  EXPECT_EQ((*response)->Header("X-Not-There"), std::nullopt);
  EXPECT_EQ((*response)->Header("Content-Rang"), std::nullopt);
  response->reset();

  // Inner spaces and letter case of a value stay as the server sent them.
  auto odd = client->Get(signal, fault().url("range-extra-space") + "/small.txt",
                         {{"Range", "bytes=4-8"}});
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ((*odd)->Header("content-range"),
            "bytes  4-8/" + std::to_string(servers().small.size()));
}

TEST_F(HttpTest, SequentialRequestsShareOneConnection) {
  auto client = NewClient();
  Signal signal(60s);
  std::size_t before = nginx().Requests().size();
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) {
    std::int64_t first = i * 1000;
    auto response = client->Get(
        signal, nginx().base_url() + "/big.bin",
        {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + 999)}});
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_EQ((*response)->status(), 206);
    auto body = ReadAll(**response);
    ASSERT_TRUE(body) << body.error().message();
    ASSERT_EQ(body->size(), 1000u);
  }
  auto requests = nginx().Requests(before + kRequests);
  ASSERT_EQ(requests.size(), before + kRequests);
  std::set<std::int64_t> connections;
  for (std::size_t i = before; i < requests.size(); ++i) connections.insert(requests[i].connection);
  std::cout << "[   INFO   ] " << kRequests << " requests used " << connections.size()
            << " connection(s)\n";
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(HttpTest, NotFoundIsAResponseWithItsBody) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, nginx().base_url() + "/missing.bin", kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 404);
  auto body = ReadAll(**response);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_NE(body->find("404"), std::string::npos);
}

TEST_F(HttpTest, RequestCarriesExactlyTheGivenHeaders) {
  auto client = NewClient();
  Signal signal(60s);
  std::size_t before = fault().Requests().size();
  {
    auto plain = client->Get(signal, fault().url("ok") + "/small.txt", {});
    ASSERT_TRUE(plain) << plain.error().message();
  }
  {
    auto ranged = client->Get(signal, fault().url("ok") + "/small.txt",
                              {{"Accept-Encoding", "identity"}, {"Range", "bytes=0-9"}});
    ASSERT_TRUE(ranged) << ranged.error().message();
    EXPECT_EQ((*ranged)->status(), 206);
  }
  auto requests = fault().Requests(before + 2);
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].method, "GET");
  EXPECT_EQ(requests[before].path, "/ok/small.txt");
  // The client adds no Accept-Encoding of its own, and no Range unless given one.
  EXPECT_EQ(requests[before].accept_encoding, std::nullopt);
  EXPECT_EQ(requests[before].range, std::nullopt);
  EXPECT_EQ(requests[before + 1].accept_encoding, "identity");
  EXPECT_EQ(requests[before + 1].range, "bytes=0-9");
}

TEST_F(HttpTest, CancelFromAnotherThreadEndsAStalledBodyAtOnce) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, fault().url("stall") + "/big.bin", kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 200);
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelled_at = Clock::now();
    signal.Cancel();
  });
  std::vector<std::byte> buffer(4096);
  auto read = (*response)->Read(buffer);
  Clock::time_point returned_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(read.error().message(), signal.Reason().message());
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(returned_at - cancelled_at);
  std::cout << "[   INFO   ] cancel ended the body read after " << latency.count() << " us\n";
  EXPECT_LT(returned_at - cancelled_at, 5s);  // a hang guard, not a measurement
  // Reads after that keep failing the same way.
  auto again = (*response)->Read(buffer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kCancelled);
  // Once that response is closed, the client serves the next request under a new signal.
  response->reset();
  Signal next(60s);
  auto after = client->Get(next, fault().url("ok") + "/small.txt", kIdentity);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(ReadAll(**after).value_or(""), servers().small);
}

TEST_F(HttpTest, CancellingAParentEndsARequestWaitingForHeaders) {
  auto client = NewClient();
  Signal parent(60s);
  Signal child(parent, 60s);
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    parent.Cancel();
  });
  Clock::time_point start = Clock::now();
  auto response = client->Get(child, fault().url("stall-headers") + "/small.txt", kIdentity);
  Clock::duration took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kCancelled);
  EXPECT_LT(took, 5s);
}

TEST_F(HttpTest, SignalDeadlineEndsAStalledBody) {
  auto client = NewClient();
  Signal signal(700ms);
  auto response = client->Get(signal, fault().url("stall") + "/big.bin", kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  std::vector<std::byte> buffer(4096);
  auto read = (*response)->Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_LT(Clock::now() - (signal.deadline() - 700ms), 5s);
}

TEST_F(HttpTest, FiredSignalFailsBeforeAnythingIsSent) {
  auto client = NewClient();
  std::size_t before = fault().Requests().size();
  Signal cancelled(60s);
  cancelled.Cancel();
  auto response = client->Get(cancelled, fault().url("ok") + "/small.txt", kIdentity);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kCancelled);

  Signal expired(0s);
  response = client->Get(expired, fault().url("ok") + "/small.txt", kIdentity);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kDeadlineExceeded);

  // A request that does go out afterwards is the only one the server saw.
  Signal signal(60s);
  ASSERT_TRUE(client->Get(signal, fault().url("ok") + "/small.txt", kIdentity));
  EXPECT_EQ(fault().Requests(before + 1).size(), before + 1);
}

TEST_F(HttpTest, TimeLimitEndsABodyWhileBytesStillArrive) {
  auto client = NewClient(1500ms);
  Signal signal(60s);
  Clock::time_point start = Clock::now();
  auto response = client->Get(signal, fault().url("drip") + "/small.txt", kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  std::string received;
  std::vector<std::byte> buffer(100);
  Result<std::size_t> read;
  while ((read = (*response)->Read(buffer)) && *read > 0) {
    received.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
  ASSERT_FALSE(read) << "the whole drip arrived within the limit";
  EXPECT_EQ(read.error().kind(), ErrorKind::kFailed);
  EXPECT_NE(read.error().message().find("Timeout was reached"), std::string::npos)
      << read.error().message();
  EXPECT_NE(read.error().message().find(fault().url("drip") + "/small.txt"), std::string::npos);
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), servers().small.size());
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(HttpTest, TimeLimitEndsARequestWithoutAnswer) {
  auto client = NewClient(1s);
  Signal signal(60s);
  auto response = client->Get(signal, fault().url("stall-headers") + "/small.txt", kIdentity);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("Timeout was reached"), std::string::npos)
      << response.error().message();
}

TEST_F(HttpTest, RedirectComesBackUnfollowed) {
  auto client = NewClient();
  Signal signal(60s);
  std::size_t before = fault().Requests().size();
  auto response = client->Get(signal, fault().url("redirect") + "/small.txt", kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 302);
  EXPECT_EQ((*response)->Header("Location"), fault().url("ok") + "/small.txt");
  auto body = ReadAll(**response);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "");
  response->reset();
  auto requests = fault().Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().path, "/redirect/small.txt");
}

TEST_F(HttpTest, CompressedBodyArrivesAsSent) {
  TempDir dir;
  std::string command =
      "python3 -c \"import gzip,sys; sys.stdout.buffer.write(gzip.compress("
      "open(sys.argv[1],'rb').read(), mtime=0))\" '" +
      PathToUtf8(fault().root() / "page.txt") + "' > '" + PathToUtf8(dir / "page.txt.gz") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::string compressed = testing::ReadBytes(dir / "page.txt.gz");
  ASSERT_GT(compressed.size(), 2u);
  ASSERT_LT(compressed.size(), servers().small.size() * 5000);

  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, fault().url("gzip") + "/page.txt", kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->Header("Content-Encoding"), "gzip");
  auto body = ReadAll(**response, 4096);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), compressed.size());
  EXPECT_TRUE(*body == compressed) << "the body was changed on its way";
}

TEST_F(HttpTest, BrokenBodiesFailTheRead) {
  auto client = NewClient();
  Signal signal(60s);
  for (const char* scenario : {"cut-body", "reset-body"}) {
    SCOPED_TRACE(scenario);
    auto response = client->Get(signal, fault().url(scenario) + "/big.bin", kIdentity);
    ASSERT_TRUE(response) << response.error().message();
    auto body = ReadAll(**response, 8192);
    ASSERT_FALSE(body) << "read " << body->size() << " bytes without an error";
    EXPECT_EQ(body.error().kind(), ErrorKind::kFailed);
    EXPECT_NE(body.error().message().find(fault().url(scenario)), std::string::npos);
  }
  // The client goes on working on a new connection.
  auto response = client->Get(signal, fault().url("ok") + "/small.txt", kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(ReadAll(**response).value_or(""), servers().small);
}

TEST_F(HttpTest, DestroyingAResponseMidBodyLeavesTheClientUsable) {
  auto client = NewClient();
  Signal signal(60s);
  for (const std::string& url :
       {nginx().base_url() + "/big.bin", fault().url("huge") + "/big.bin"}) {
    SCOPED_TRACE(url);
    {
      auto response = client->Get(signal, url, kIdentity);
      ASSERT_TRUE(response) << response.error().message();
      std::vector<std::byte> buffer(1000);
      // Enough for the transfer to fill its buffer and pause.
      for (int i = 0; i < 300; ++i) ASSERT_TRUE((*response)->Read(buffer).value_or(0) > 0);
    }
    auto response = client->Get(signal, nginx().base_url() + "/big.bin", kIdentity);
    ASSERT_TRUE(response) << response.error().message();
    auto body = ReadAll(**response, 65536);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_TRUE(*body == servers().big) << "the next body differs";
  }
}

TEST_F(HttpTest, SecondRequestWhileAResponseIsOpenFails) {
  auto client = NewClient();
  Signal signal(60s);
  auto first = client->Get(signal, nginx().base_url() + "/small.txt", kIdentity);
  ASSERT_TRUE(first) << first.error().message();
  auto second = client->Get(signal, nginx().base_url() + "/small.txt", kIdentity);
  ASSERT_FALSE(second);
  EXPECT_EQ(ReadAll(**first).value_or(""), servers().small);
}

TEST_F(HttpTest, MalformedOrPlainHttpUrlsFail) {
  auto client = NewClient();
  Signal signal(60s);
  for (std::string url : {std::string("not a url"), std::string("https://"),
                          "http://localhost:" + std::to_string(nginx().port()) + "/small.txt"}) {
    auto response = client->Get(signal, url, kIdentity);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind(), ErrorKind::kFailed);
  }
}

TEST_F(HttpTest, SystemRootsDoNotTrustTheTestCa) {
  auto client = HttpClient::Create(HttpSettings{});
  ASSERT_TRUE(client) << client.error().message();
  Signal signal(60s);
  auto response = (*client)->Get(signal, nginx().base_url() + "/small.txt", kIdentity);
  ASSERT_FALSE(response);
  std::cout << "[   INFO   ] " << response.error().message() << "\n";
}

struct CertificateCase {
  const char* name;
  testing::CertificateOptions options;
};

class HttpCertificateTest : public HttpTest,
                            public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(HttpCertificateTest, UntrustedServerCertificateFails) {
  auto certificate = servers().pki->Issue(GetParam().options);
  ASSERT_TRUE(certificate) << certificate.error().message();
  auto server = FaultServer::Start(*certificate, fault().root());
  ASSERT_TRUE(server) << server.error().message();
  auto client = NewClient();
  Signal signal(60s);
  std::string url = (*server)->url("ok") + "/small.txt";
  auto response = client->Get(signal, url, kIdentity);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kFailed);
  EXPECT_NE(response.error().message().find(url), std::string::npos);
  std::cout << "[   INFO   ] " << response.error().message() << "\n";
  EXPECT_TRUE((*server)->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, HttpCertificateTest,
                         ::testing::Values(CertificateCase{"OtherCa", {.other_ca = true}},
                                           CertificateCase{"Expired", {.expired = true}},
                                           CertificateCase{"OtherHost", {.host = "other.invalid"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvn
