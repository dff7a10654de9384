// HTTPS test servers started outside the test program, for the Windows build: a program under
// Wine cannot start Linux processes, so tests/servers/start-test-servers runs nginx and the
// fault servers beside the Wine prefix and describes them in a file whose path is in the
// environment variable QVN_TEST_SERVERS (scripts/test does this). The classes here offer the
// part of tests/support/https_server.h's interface that tests use on servers that are already
// running: their URLs, the folder they serve and their request logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "tests/support/request_log.h"

namespace qvn::testing {

// The environment variable that names the description file.
inline constexpr char kTestServersVariable[] = "QVN_TEST_SERVERS";

// The test CA that the Wine prefix trusts.
class TestPki {
 public:
  explicit TestPki(std::filesystem::path ca_file) : ca_file_(std::move(ca_file)) {}
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  std::filesystem::path ca_file_;
};

// A running server: its base URL, the folder it serves and its request log.
class TestServer {
 public:
  TestServer(std::string base_url, std::filesystem::path root, std::filesystem::path log_file);
  virtual ~TestServer() = default;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>"
  const std::string& base_url() const { return base_url_; }
  // The folder the server serves; tests put their files here.
  const std::filesystem::path& root() const { return root_; }
  // Requests recorded since this object was made, in order: the servers outlive one test
  // program, so earlier programs' requests are left out. Waits up to 10 seconds until at least
  // `at_least` are there (nginx writes a request's line after its answer).
  std::vector<RecordedRequest> Requests(std::size_t at_least = 0) const;

 private:
  std::string base_url_;
  std::filesystem::path root_;
  std::filesystem::path log_file_;
  std::uintmax_t log_start_ = 0;
  int port_ = 0;
};

// nginx serving the shared folder: ranges answered with 206 and "Content-Range: bytes a-b/N",
// no gzip, up to 10000 requests per connection, each request logged with its connection.
class NginxServer : public TestServer {
 public:
  using TestServer::TestServer;
};

// tests/servers/fault_server.py: "/<scenario>/<file path>" is answered as the scenario says.
class FaultServer : public TestServer {
 public:
  using TestServer::TestServer;
  // base_url() + "/" + scenario
  std::string url(std::string_view scenario) const {
    return base_url() + "/" + std::string(scenario);
  }
};

// Everything start-test-servers describes.
class ExternalServers {
 public:
  // Reads the description named by QVN_TEST_SERVERS. Fails when the variable is unset or the
  // file is incomplete.
  [[nodiscard]] static Result<std::unique_ptr<ExternalServers>> FromEnvironment();

  NginxServer& nginx() { return *nginx_; }
  // The fault server with a valid certificate for localhost.
  FaultServer& fault() { return *fault_; }
  // Fault servers whose certificates a client must refuse: one of the test CA for the host
  // name other.invalid, and one for localhost from a CA nobody trusts.
  FaultServer& other_host() { return *other_host_; }
  FaultServer& untrusted() { return *untrusted_; }
  const TestPki& pki() const { return *pki_; }
  // nginx on the launcher's fixed port, serving a folder of its own; null when not started.
  NginxServer* launcher() { return launcher_.get(); }
  // While this file exists, the launcher's server sends bodies at 64 KiB/s.
  const std::filesystem::path& launcher_slow_file() const { return launcher_slow_file_; }
  // The folder all of them serve.
  const std::filesystem::path& root() const { return root_; }

 private:
  ExternalServers() = default;
  std::filesystem::path root_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<FaultServer> fault_;
  std::unique_ptr<FaultServer> other_host_;
  std::unique_ptr<FaultServer> untrusted_;
  std::unique_ptr<NginxServer> launcher_;
  std::filesystem::path launcher_slow_file_;
};

}  // namespace qvn::testing
