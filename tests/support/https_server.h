// HTTPS servers on loopback for tests (Linux): a test CA and server certificates, Debian's nginx
// serving a folder (or caching another server's files, as a CDN's edge does), and the scriptable
// fault server (tests/servers/fault_server.py) for answers nginx never gives. The CA, the
// certificates and nginx's configuration come from tests/servers/server-setup, which also makes
// them for the servers beside Wine. Each server is a real process, stopped and reaped when its
// object is destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "tests/support/request_log.h"
#include "tests/support/temp_dir.h"

namespace qvn::testing {

struct ServerCertificate {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM, unencrypted
};

struct CertificateOptions {
  // The DNS name in the certificate's subjectAltName; "localhost" also gets IP:127.0.0.1.
  std::string host = "localhost";
  // Valid from now on, or expired a day ago (its end before its start).
  bool expired = false;
  // Issued by a second CA that clients of the tests do not trust.
  bool other_ca = false;
};

// A test CA, a second CA nobody trusts, and the certificates they issue, all in one folder.
class TestPki {
 public:
  // Makes both CAs in `directory` (created if missing): the trusted one is `directory`/ca.pem.
  [[nodiscard]] static Result<TestPki> Create(const std::filesystem::path& directory);

  // The PEM bundle a client trusts: the test CA only (HttpSettings::ca_file).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // A valid certificate of the test CA for localhost and 127.0.0.1.
  const ServerCertificate& localhost() const { return localhost_; }

  // A new server certificate and key, in a new subfolder of the PKI's folder.
  [[nodiscard]] Result<ServerCertificate> Issue(const CertificateOptions& options) const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path ca_file_;
  ServerCertificate localhost_;
};

// What both servers share: the process, a private folder, the port and the request log.
class TestServer {
 public:
  virtual ~TestServer() = default;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>"
  std::string base_url() const { return "https://localhost:" + std::to_string(port_); }
  // The folder the server serves; tests put their files here.
  const std::filesystem::path& root() const { return root_; }
  // Requests recorded so far, in order. Waits up to 10 seconds until at least `at_least` are
  // there (nginx writes a request's line after its answer).
  std::vector<RecordedRequest> Requests(std::size_t at_least = 0) const;

 protected:
  TestServer(std::filesystem::path root, std::string_view name);
  TempDir work_;
  std::filesystem::path root_;
  std::filesystem::path log_file_;
  int port_ = 0;
  std::optional<Process> process_;
};

// Debian's nginx (/usr/sbin/nginx) over HTTPS on 127.0.0.1, one process (master_process off),
// no gzip, up to 10000 requests per connection. Each request is recorded with nginx's connection
// number, so tests can count connections.
class NginxServer : public TestServer {
 public:
  // Serves `root` as a studio's origin: byte ranges answered with 206 and
  // "Content-Range: bytes a-b/N", latest.json with "Cache-Control: public, max-age=60" and
  // files under releases/ with "Cache-Control: public, max-age=31536000, immutable".
  // `port` 0 picks a free port. An empty `root` serves an empty folder of the server's own.
  // `limit_rate` (bytes per second, 0 for none) slows every response body down, for tests
  // that need a download to be under way for a while.
  [[nodiscard]] static Result<std::unique_ptr<NginxServer>> Start(
      const ServerCertificate& certificate, std::filesystem::path root = {}, int port = 0,
      std::size_t limit_rate = 0);

  // A CDN's edge in front of `origin`: a caching reverse proxy that checks the origin's
  // certificate against `ca_file`, keeps what the origin's Cache-Control allows, lets one
  // request per missing piece through, and fetches files under releases/ in slices of
  // `slice` bytes (nginx's size syntax, "64k") so that any byte range is answered from the
  // cache. Its request log also says, for each request, the cache's status (MISS, HIT...).
  [[nodiscard]] static Result<std::unique_ptr<NginxServer>> StartEdge(
      const ServerCertificate& certificate, const NginxServer& origin,
      const std::filesystem::path& ca_file, int port = 0, std::string_view slice = "1m");

  // The same edge in front of the public objects of an S3 bucket on loopback: `s3_url` is
  // "http://127.0.0.1:<port>/<bucket>[/<prefix>]", the server tree's paths below it.
  [[nodiscard]] static Result<std::unique_ptr<NginxServer>> StartS3Edge(
      const ServerCertificate& certificate, const std::string& s3_url, int port = 0,
      std::string_view slice = "1m");

  // The request log: one JSON object a line, with the body bytes sent as "sent".
  const std::filesystem::path& log_file() const { return log_file_; }

 private:
  using TestServer::TestServer;
  // Writes the configuration with server-setup's `options` for the server and starts nginx.
  [[nodiscard]] Status Run(const ServerCertificate& certificate, int port,
                           std::vector<std::string> options);
};

// tests/servers/fault_server.py under python3 on a free loopback port. A request for
// "/<scenario>/<file path>" is answered as the scenario says (see the script), the file taken
// from `root`; so a client whose base URL is url("range-200") meets that scenario everywhere.
class FaultServer : public TestServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FaultServer>> Start(
      const ServerCertificate& certificate, std::filesystem::path root = {});

  // base_url() + "/" + scenario
  std::string url(std::string_view scenario) const {
    return base_url() + "/" + std::string(scenario);
  }

 private:
  using TestServer::TestServer;
};

}  // namespace qvn::testing
