// The HTTPS client against real servers on loopback: nginx for honest answers, the fault server
// for the others (tests/support/update_servers.h: started by this program on Linux, beside the
// Wine prefix for the Windows build).
#include "platform/http.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "platform/path_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_servers.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;
using testing::NginxServer;
using Clock = std::chrono::steady_clock;

// That is 3145735 bytes: no multiple of the 1000-byte reads, so the last piece is a partial one,
// and smaller than the 4 MiB buffer of LargeReadsGetTheSameBody.
constexpr std::size_t kBigBytes = 3 * 1024 * 1024 + 7;

// Bytes that differ all over, so a misplaced or repeated piece shows.
std::string PatternBytes(std::size_t size) {
  // The seed is fixed, so each run serves and expects the same bytes.
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly: bit k has a period of 2^(k+1) steps. The
    // cast keeps bits 23 to 30, and even bit 23 repeats only after 16777216 steps, more than the
    // big file is long.
    byte = static_cast<char>(state >> 23);
  }
  return bytes;
}

std::string Repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// CRC-32 as gzip's trailer holds it (RFC 1952).
std::uint32_t Crc32(std::string_view bytes) {
  // The register starts as all ones and is inverted at the end, as the format requires; without
  // both steps the result would not match the trailer. Empty input gives 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    // The cast to an unsigned byte matters where char is signed: 0x80 would otherwise be
    // sign-extended and flip the upper 24 bits of the register too.
    crc ^= static_cast<std::uint8_t>(c);
    // Subtracting the low bit from zero gives a mask of all ones when that bit is 1 and of zeros
    // when it is 0, so the polynomial is applied only after a 1 is shifted out, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Needs at least four bytes; later ones are ignored. It goes from the last byte to the first, so
// 01 02 00 00 becomes 0, 0, 2 and then 2 * 256 + 1 = 513.
std::uint32_t LittleEndian32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// The files all tests share, in a folder of their own inside the served folder; each test makes
// its own clients.
struct Servers {
  std::string big = PatternBytes(kBigBytes);
  // These are 72 bytes, and bytes 4 to 8 are "quick", the range that the header tests ask for.
  std::string small = "The quick brown fox jumps over the lazy dog, again and again and again.\n";
  // Built from small, so it must stay declared after it: members are initialised in the order of
  // declaration. It holds 5000 * 72 = 360000 bytes, repetitive enough to shrink well under gzip.
  std::string page = Repeated(small, 5000);

  // The members hold their contents before this body runs, so what lands on disk is exactly what
  // the tests later compare with. An existing folder is no error, and files of an earlier run are
  // written again.
  Servers() {
    std::filesystem::path folder = testing::UpdateServers::Get().root() / "http";
    std::filesystem::create_directories(folder);
    testing::WriteBytes(folder / "big.bin", big);
    testing::WriteBytes(folder / "small.txt", small);
    testing::WriteBytes(folder / "page.txt", page);
  }
};

// Servers of the same folder whose certificates a client must refuse.
struct UntrustedServer {
  std::string name;
  // Does not own the server: it points either at one that UpdateServers keeps or at the one held
  // in owned.
  FaultServer* server = nullptr;
  // Set only when the server was started for this list; it then stops being available once the
  // entry is destroyed, so the list must outlive the requests made to it.
  std::unique_ptr<FaultServer> owned;
};

std::vector<UntrustedServer> UntrustedServers() {
  std::vector<UntrustedServer> servers;
  auto& shared = testing::UpdateServers::Get();
#ifdef _WIN32
  servers.push_back({"certificate for another host name", &shared.external().other_host(), {}});
  servers.push_back({"certificate from an untrusted CA", &shared.external().untrusted(), {}});
#else
  // Each entry departs from the default options in one respect, so a refusal can be put down to
  // that one property of the certificate.
  const std::pair<const char*, testing::CertificateOptions> kinds[] = {
      {"certificate for another host name", {.host = "other.invalid"}},
      {"certificate from an untrusted CA", {.other_ca = true}},
      {"expired certificate", {.expired = true}}};
  for (const auto& [name, options] : kinds) {
    auto certificate = shared.pki().Issue(options);
    // EXPECT and continue are used because ASSERT returns without a value, which does not compile
    // in a function that returns one. A kind that cannot be set up fails the test, and the other
    // kinds still run.
    EXPECT_TRUE(certificate) << certificate.error().message();
    if (!certificate) continue;
    auto started = FaultServer::Start(*certificate, shared.root());
    EXPECT_TRUE(started) << started.error().message();
    if (!started) continue;
    // The raw pointer is taken before the unique_ptr is moved from. Moving passes on ownership and
    // leaves the server where it is, so the pointer stays good, also when the vector grows.
    FaultServer* server = started->get();
    servers.push_back({name, server, std::move(*started)});
  }
#endif
  return servers;
}

class HttpTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the files are generated and written one time.
  // The tests share them and must not change them.
  static void SetUpTestSuite() { servers_ = new Servers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  static Servers& servers() { return *servers_; }
  static NginxServer& nginx() { return testing::UpdateServers::Get().nginx(); }
  static FaultServer& fault() { return testing::UpdateServers::Get().fault(); }
  // A file of the served folder on nginx, or on the fault server under a scenario.
  static std::string NginxUrl(const std::string& file) {
    return nginx().base_url() + "/http/" + file;
  }
  // The scenario forms the first part of the path, so "ok" and "small.txt" are requested as
  // /ok/http/small.txt, which is also how the server logs them.
  static std::string FaultUrl(const std::string& scenario, const std::string& file) {
    return fault().url(scenario) + "/http/" + file;
  }

  // The default limit lies well above the 60 s of the signals, so a signal ends a hanging request
  // first. Tests of the time limit pass a shorter one. The CA file makes the client accept the
  // test servers' certificates; SystemRootsDoNotTrustTheTestCa leaves it out and is refused.
  static std::shared_ptr<HttpClient> NewClient(std::chrono::milliseconds limit = 240s) {
    HttpSettings settings;
    settings.request_timeout = limit;
    settings.ca_file = PathToUtf8(testing::UpdateServers::Get().pki().ca_file());
    auto client = HttpClient::Create(settings);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return client.value_or(nullptr);
  }

 private:
  // Null except between SetUpTestSuite and TearDownTestSuite, so servers() may be called only from
  // within the tests.
  static Servers* servers_;
};
Servers* HttpTest::servers_ = nullptr;

// The whole body, read `chunk` bytes at a time.
Result<std::string> ReadAll(HttpResponse& response, std::size_t chunk = 1000) {
  std::string body;
  std::vector<std::byte> buffer(chunk);
  while (true) {
    auto count = response.Read(buffer);
    // An error drops what was read so far, so a transfer that breaks off cannot pass for a short
    // but complete body.
    if (!count) return Fail(count.error());
    // A count of zero is the end of the body; a short count is not, and the loop goes on after it.
    if (*count == 0) return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

// Asks the server for the plain bytes, so lengths, ranges and contents can be compared directly
// with the files in Servers.
const HttpHeaders kIdentity = {{"Accept-Encoding", "identity"}};

// The time limit's error names the request; its wording is the backend's.
void ExpectTimedOut(const Error& error, const std::string& url, const std::string& limit) {
  // The client's own limit is reported as kFailed; kDeadlineExceeded is kept for the deadline of a
  // Signal.
  EXPECT_EQ(error.kind(), ErrorKind::kFailed);
#ifdef _WIN32
  EXPECT_EQ(error.message(), "GET " + url + ": timed out after " + limit);
#else
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix and leaves the rest of the message open.
  EXPECT_EQ(error.message().rfind(url + ": Timeout was reached", 0), 0u) << error.message();
  // The limit is not part of the text checked here; the cast keeps the compiler from warning about
  // an unused parameter.
  static_cast<void>(limit);
#endif
}

TEST_F(HttpTest, GetStreamsTheWholeFileInSmallReads) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, NginxUrl("big.bin"), kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->Header("Content-Length"), std::to_string(kBigBytes));
  auto body = ReadAll(**response, 1000);
  ASSERT_TRUE(body) << body.error().message();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MB strings on a mismatch.
  EXPECT_TRUE(*body == servers().big) << "body of " << body->size() << " bytes differs";
  // The end stays the end.
  std::vector<std::byte> buffer(10);
  // The buffer has room for 10 bytes, so 99 cannot be a real count: it stands for an error and
  // makes the check fail.
  EXPECT_EQ((*response)->Read(buffer).value_or(99), 0u);
}

TEST_F(HttpTest, LargeReadsGetTheSameBody) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, NginxUrl("big.bin"), kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  // The buffer is 4194304 bytes, more than the whole file, so its size never limits a read.
  auto body = ReadAll(**response, 4 << 20);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(*body == servers().big);
}

TEST_F(HttpTest, RangeRequestGets206WithTheExactContentRange) {
  auto client = NewClient();
  Signal signal(60s);
  struct Case {
    // Both ends are inclusive, as in the Range header: 100 to 199 is 100 bytes, 0 to 0 is one
    // byte, and the last case, 3145730 to 3145734, is the final five.
    std::int64_t first, last;
  };
  for (Case range : {Case{100, 199}, Case{0, 0}, Case{kBigBytes - 5, kBigBytes - 1}}) {
    // A fresh copy for each case, so that no request carries the Range of the case before it.
    HttpHeaders headers = kIdentity;
    headers.emplace_back("Range",
                         "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last));
    auto response = client->Get(signal, NginxUrl("big.bin"), headers);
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
  auto response = client->Get(signal, NginxUrl("small.txt"), {{"Range", "bytes=4-8"}});
  ASSERT_TRUE(response) << response.error().message();
  std::string expected = "bytes 4-8/" + std::to_string(servers().small.size());
  EXPECT_EQ((*response)->Header("content-range"), expected);
  EXPECT_EQ((*response)->Header("CONTENT-RANGE"), expected);
  EXPECT_EQ((*response)->Header("Content-Length"), "5");
  EXPECT_EQ((*response)->Header("X-Not-There"), std::nullopt);
  // A name that is only the beginning of a real one must not match, so the lookup has to compare
  // whole names.
  EXPECT_EQ((*response)->Header("Content-Rang"), std::nullopt);
  // The response must be closed before the client's next Get, which fails while one is open.
  response->reset();

  // Inner spaces and letter case of a value stay as the server sent them.
  auto odd =
      client->Get(signal, FaultUrl("range-extra-space", "small.txt"), {{"Range", "bytes=4-8"}});
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ((*odd)->Header("content-range"),
            "bytes  4-8/" + std::to_string(servers().small.size()));
  odd->reset();
  auto upper =
      client->Get(signal, FaultUrl("range-upper-case", "small.txt"), {{"Range", "bytes=4-8"}});
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ((*upper)->Header("Content-Range"),
            "Bytes 4-8/" + std::to_string(servers().small.size()));
}

TEST_F(HttpTest, SequentialRequestsShareOneConnection) {
  auto client = NewClient();
  Signal signal(60s);
  // The log is shared with the other tests, so this test looks only at entries from this index on.
  std::size_t before = nginx().Requests().size();
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) {
    // The ranges are 0-999, 1000-1999 and so on up to 49000-49999, all inside the big file and
    // each with different contents, so an answer to the wrong request would show.
    std::int64_t first = i * 1000;
    auto response = client->Get(
        signal, NginxUrl("big.bin"),
        {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + 999)}});
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_EQ((*response)->status(), 206);
    // Reading each body to its end leaves nothing pending on the connection, which can then carry
    // the next request.
    auto body = ReadAll(**response);
    ASSERT_TRUE(body) << body.error().message();
    ASSERT_EQ(*body, servers().big.substr(static_cast<std::size_t>(first), 1000));
  }
  auto requests = nginx().Requests(before + kRequests);
  // Must be an ASSERT: the checks below rely on the new entries being there.
  ASSERT_EQ(requests.size(), before + kRequests);
  std::set<std::int64_t> connections;
  // The set keeps one entry for each distinct connection, so its size is the number of connections
  // used.
  for (std::size_t i = before; i < requests.size(); ++i) connections.insert(requests[i].connection);
  std::cout << "[   INFO   ] " << kRequests << " requests used " << connections.size()
            << " connection(s)\n";
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(HttpTest, NotFoundIsAResponseWithItsBody) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, NginxUrl("missing.bin"), kIdentity);
  // An HTTP error status is still an answer: Get succeeds, and the caller has to look at status().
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
    // The inner scope closes the response at its end, so the same client can send the second
    // request.
    auto plain = client->Get(signal, FaultUrl("ok", "small.txt"), {});
    ASSERT_TRUE(plain) << plain.error().message();
  }
  {
    auto ranged = client->Get(signal, FaultUrl("ok", "small.txt"),
                              {{"Accept-Encoding", "identity"}, {"Range", "bytes=0-9"}});
    ASSERT_TRUE(ranged) << ranged.error().message();
    EXPECT_EQ((*ranged)->status(), 206);
  }
  auto requests = fault().Requests(before + 2);
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].method, "GET");
  EXPECT_EQ(requests[before].path, "/ok/http/small.txt");
  // The client adds no Accept-Encoding of its own, and no Range unless given one.
  EXPECT_EQ(requests[before].accept_encoding, std::nullopt);
  EXPECT_EQ(requests[before].range, std::nullopt);
  EXPECT_EQ(requests[before + 1].accept_encoding, "identity");
  EXPECT_EQ(requests[before + 1].range, "bytes=0-9");
}

TEST_F(HttpTest, CancelFromAnotherThreadEndsAStalledBodyAtOnce) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, FaultUrl("stall", "big.bin"), kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 200);
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    // The pause gives the main thread time to get into Read, so that the cancel meets a read
    // already waiting.
    std::this_thread::sleep_for(300ms);
    cancelled_at = Clock::now();
    signal.Cancel();
  });
  std::vector<std::byte> buffer(4096);
  // This very first read is expected to fail, so the scenario has to stall after the headers
  // without delivering any of the body.
  auto read = (*response)->Read(buffer);
  Clock::time_point returned_at = Clock::now();
  // Joined before the first ASSERT, because that returns on failure, and destroying a thread not
  // yet joined ends the program. The join also makes cancelled_at, written by the other thread,
  // fit to read; returned_at is taken earlier so that the join is not measured.
  canceller.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(read.error().message(), signal.Reason().message());
  auto latency = std::chrono::duration_cast<std::chrono::microseconds>(returned_at - cancelled_at);
  std::cout << "[   INFO   ] cancel ended the body read after " << latency.count() << " us\n";
  EXPECT_LT(returned_at - cancelled_at, 10s);  // a hang guard, not a measurement
  // Reads after that keep failing the same way.
  auto again = (*response)->Read(buffer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kCancelled);
  // Once that response is closed, the client serves the next request under a new signal.
  response->reset();
  Signal next(60s);
  auto after = client->Get(next, FaultUrl("ok", "small.txt"), kIdentity);
  ASSERT_TRUE(after) << after.error().message();
  // An error turns into an empty string, which cannot equal the file, so one check covers both
  // failure and wrong contents.
  EXPECT_EQ(ReadAll(**after).value_or(""), servers().small);
}

TEST_F(HttpTest, CancellingAParentEndsARequestWaitingForHeaders) {
  auto client = NewClient();
  Signal parent(60s);
  // The child has a deadline of its own that is far off, so only the parent's cancel can end the
  // request this early.
  Signal child(parent, 60s);
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    parent.Cancel();
  });
  Clock::time_point start = Clock::now();
  auto response = client->Get(child, FaultUrl("stall-headers", "small.txt"), kIdentity);
  Clock::duration took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kCancelled);
  EXPECT_LT(took, 10s);
}

TEST_F(HttpTest, SignalDeadlineEndsAStalledBody) {
  auto client = NewClient();
  // The 700 ms run from here and also cover Get, which has to receive the headers within them for
  // the stalled read to be reached.
  Signal signal(700ms);
  auto response = client->Get(signal, FaultUrl("stall", "big.bin"), kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  std::vector<std::byte> buffer(4096);
  auto read = (*response)->Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::kDeadlineExceeded);
  // Taking the 700 ms off the deadline gives the time the signal was made, so the elapsed time is
  // counted from there.
  EXPECT_LT(Clock::now() - (signal.deadline() - 700ms), 10s);
}

TEST_F(HttpTest, FiredSignalFailsBeforeAnythingIsSent) {
  auto client = NewClient();
  std::size_t before = fault().Requests().size();
  Signal cancelled(60s);
  cancelled.Cancel();
  auto response = client->Get(cancelled, FaultUrl("ok", "small.txt"), kIdentity);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kCancelled);

  // A zero duration puts the deadline at the moment of construction, so it has passed before Get
  // is called.
  Signal expired(0s);
  response = client->Get(expired, FaultUrl("ok", "small.txt"), kIdentity);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::kDeadlineExceeded);

  // A request that does go out afterwards is the only one the server saw.
  Signal signal(60s);
  ASSERT_TRUE(client->Get(signal, FaultUrl("ok", "small.txt"), kIdentity));
  EXPECT_EQ(fault().Requests(before + 1).size(), before + 1);
}

TEST_F(HttpTest, TimeLimitEndsABodyWhileBytesStillArrive) {
  // Shorter than the 60 s signal, so the client's limit has to be what ends the transfer.
  auto client = NewClient(1500ms);
  Signal signal(60s);
  Clock::time_point start = Clock::now();
  auto response = client->Get(signal, FaultUrl("drip", "small.txt"), kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  std::string received;
  std::vector<std::byte> buffer(100);
  Result<std::size_t> read;
  // Ends on an error or at the end of the body; the count is looked at only if the read succeeded.
  // Afterwards read tells the two apart, which the next check uses.
  while ((read = (*response)->Read(buffer)) && *read > 0) {
    received.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
  ASSERT_FALSE(read) << "the whole drip arrived within the limit";
  EXPECT_EQ(read.error().kind(), ErrorKind::kFailed);
  ExpectTimedOut(read.error(), FaultUrl("drip", "small.txt"), "1500 ms");
  EXPECT_GT(received.size(), 0u);
  // Some bytes but not all 72 must have come: the limit covers the request as a whole and is not
  // put off by data that keeps arriving.
  EXPECT_LT(received.size(), servers().small.size());
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(HttpTest, TimeLimitEndsARequestWithoutAnswer) {
  auto client = NewClient(1s);
  Signal signal(60s);
  auto response = client->Get(signal, FaultUrl("stall-headers", "small.txt"), kIdentity);
  ASSERT_FALSE(response);
  // In the Windows message a whole second is written as "1 s", while the 1500 ms of the test above
  // stay in milliseconds.
  ExpectTimedOut(response.error(), FaultUrl("stall-headers", "small.txt"), "1 s");
}

TEST_F(HttpTest, RedirectComesBackUnfollowed) {
  auto client = NewClient();
  Signal signal(60s);
  std::size_t before = fault().Requests().size();
  auto response = client->Get(signal, FaultUrl("redirect", "small.txt"), kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->status(), 302);
  EXPECT_EQ((*response)->Header("Location"), FaultUrl("ok", "small.txt"));
  auto body = ReadAll(**response);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "");
  response->reset();
  auto requests = fault().Requests(before + 1);
  // Following the redirect would have added a second entry, with the path /ok/http/small.txt.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().path, "/redirect/http/small.txt");
}

TEST_F(HttpTest, CompressedBodyArrivesAsSent) {
  auto client = NewClient();
  Signal signal(60s);
  auto response = client->Get(signal, FaultUrl("gzip", "page.txt"), kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->Header("Content-Encoding"), "gzip");
  auto body = ReadAll(**response, 4096);
  ASSERT_TRUE(body) << body.error().message();
  // The gzip stream itself (RFC 1952): its magic at the start and, at the end, the CRC-32 and
  // the length of the page it holds. Decoded, it would be the page.
  ASSERT_GT(body->size(), 18u);
  EXPECT_LT(body->size(), servers().page.size());
  EXPECT_EQ(body->substr(0, 3), std::string("\x1f\x8b\x08", 3));
  // The trailer is the last 8 bytes: first the CRC-32 of the uncompressed data, then its length,
  // both with the low byte first.
  EXPECT_EQ(LittleEndian32(std::string_view(*body).substr(body->size() - 8, 4)),
            Crc32(servers().page));
  // The length is stored modulo 2^32, which changes nothing for 360000: it is stored as 40 7E 05
  // 00.
  EXPECT_EQ(LittleEndian32(std::string_view(*body).substr(body->size() - 4, 4)),
            servers().page.size());
  EXPECT_EQ((*response)->Header("Content-Length"), std::to_string(body->size()));
}

TEST_F(HttpTest, BrokenBodiesFailTheRead) {
  auto client = NewClient();
  Signal signal(60s);
  for (const char* scenario : {"cut-body", "reset-body"}) {
    SCOPED_TRACE(scenario);
    auto response = client->Get(signal, FaultUrl(scenario, "big.bin"), kIdentity);
    if (!response) {
      // A reset may also discard what the client had not read yet, headers included.
      EXPECT_NE(response.error().message().find(fault().url(scenario)), std::string::npos);
      continue;
    }
    auto body = ReadAll(**response, 8192);
    // A body that ends early must be an error; reporting it as a normal end would hand the caller
    // a truncated file.
    ASSERT_FALSE(body) << "read " << body->size() << " bytes without an error";
    EXPECT_EQ(body.error().kind(), ErrorKind::kFailed);
    EXPECT_NE(body.error().message().find(fault().url(scenario)), std::string::npos);
    std::cout << "[   INFO   ] " << body.error().message() << "\n";
  }
  // The client goes on working on a new connection.
  auto response = client->Get(signal, FaultUrl("ok", "small.txt"), kIdentity);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(ReadAll(**response).value_or(""), servers().small);
}

TEST_F(HttpTest, DestroyingAResponseMidBodyLeavesTheClientUsable) {
  auto client = NewClient();
  Signal signal(60s);
  for (const std::string& url : {NginxUrl("big.bin"), FaultUrl("huge", "big.bin")}) {
    SCOPED_TRACE(url);
    {
      auto response = client->Get(signal, url, kIdentity);
      ASSERT_TRUE(response) << response.error().message();
      std::vector<std::byte> buffer(1000);
      // At most 300 * 1000 = 300000 of the 3145735 bytes are taken, so the response is destroyed
      // with most of the body unread. Zero stands for both an error and an early end here, and
      // either one fails the test.
      for (int i = 0; i < 300; ++i) ASSERT_TRUE((*response)->Read(buffer).value_or(0) > 0);
    }
    // Bytes left over from the abandoned body would turn up in this one, which is why it is
    // compared in full.
    auto response = client->Get(signal, NginxUrl("big.bin"), kIdentity);
    ASSERT_TRUE(response) << response.error().message();
    auto body = ReadAll(**response, 65536);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_TRUE(*body == servers().big) << "the next body differs";
  }
}

TEST_F(HttpTest, SecondRequestWhileAResponseIsOpenFails) {
  auto client = NewClient();
  Signal signal(60s);
  auto first = client->Get(signal, NginxUrl("small.txt"), kIdentity);
  ASSERT_TRUE(first) << first.error().message();
  auto second = client->Get(signal, NginxUrl("small.txt"), kIdentity);
  // The second Get fails at once instead of waiting, and the open response stays readable to its
  // end.
  ASSERT_FALSE(second);
  EXPECT_EQ(ReadAll(**first).value_or(""), servers().small);
}

TEST_F(HttpTest, MalformedOrPlainHttpUrlsFail) {
  auto client = NewClient();
  Signal signal(60s);
  // The cases are text without a scheme, a scheme without a host, and a well-formed address that
  // is refused only because it is not https.
  for (std::string url :
       {std::string("not a url"), std::string("https://"),
        "http://localhost:" + std::to_string(nginx().port()) + "/http/small.txt"}) {
    auto response = client->Get(signal, url, kIdentity);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind(), ErrorKind::kFailed);
    EXPECT_NE(response.error().message().find(url + ": "), std::string::npos)
        << response.error().message();
  }
}

TEST_F(HttpTest, HeaderThatWouldBreakTheRequestFailsBeforeAnythingIsSent) {
  auto client = NewClient();
  Signal signal(60s);
  std::size_t before = fault().Requests().size();
  // In turn: a line break in the value, a line break in the name, a space in the name, and an
  // empty name. ValidRequestHeader turns down each of them.
  const HttpHeaders bad[] = {{{"Range", "bytes=0-1\r\nX: y"}},
                             {{"X-Split\nHost", "localhost"}},
                             {{"Bad Name", "value"}},
                             {{"", "value"}}};
  for (const HttpHeaders& headers : bad) {
    SCOPED_TRACE(headers[0].first);
    auto response = client->Get(signal, FaultUrl("ok", "small.txt"), headers);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), ErrorKind::kFailed);
    EXPECT_NE(response.error().message().find("invalid request header"), std::string::npos)
        << response.error().message();
  }
  // Only this request reaches the server.
  ASSERT_TRUE(client->Get(signal, FaultUrl("ok", "small.txt"), kIdentity));
  EXPECT_EQ(fault().Requests(before + 1).size(), before + 1);
}

#ifndef _WIN32
// Windows: the test CA is in the prefix's Root store, so the system does trust it there.
TEST_F(HttpTest, SystemRootsDoNotTrustTheTestCa) {
  // Default settings name no CA file, so only the roots of the system count.
  auto client = HttpClient::Create(HttpSettings{});
  ASSERT_TRUE(client) << client.error().message();
  Signal signal(60s);
  auto response = (*client)->Get(signal, NginxUrl("small.txt"), kIdentity);
  ASSERT_FALSE(response);
  std::cout << "[   INFO   ] " << response.error().message() << "\n";
}
#endif

TEST_F(HttpTest, UntrustedCertificatesAreRefused) {
  auto cases = UntrustedServers();
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(cases.empty());
  for (const UntrustedServer& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so no connection or response of an earlier one plays a part.
    auto client = NewClient();
    Signal signal(60s);
    std::string url = c.server->url("ok") + "/http/small.txt";
    auto response = client->Get(signal, url, kIdentity);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), ErrorKind::kFailed);
    EXPECT_NE(response.error().message().find(url), std::string::npos);
    std::cout << "[   INFO   ] " << response.error().message() << "\n";
    // The certificate is checked during the TLS handshake, before the request is sent, so the
    // server must not have logged one.
    EXPECT_TRUE(c.server->Requests().empty()) << "no request went over that connection";
  }
}

}  // namespace
}  // namespace qvn
