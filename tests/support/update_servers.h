// One test CA, nginx and the fault server for a whole test program, started on first use and
// stopped at its end; and a client that trusts exactly that CA.
//
// Windows (under Wine): the servers cannot be started from inside the program; they run outside
// it, started by tests/servers/start-test-servers and found through QVN_TEST_SERVERS
// (tests/support/external_servers.h), and the client trusts the test CA through the Wine
// prefix's Root store. The served folder is emptied when the program first uses it, so each
// program starts from an empty server as it does on Linux.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/http.h"
#include "platform/path_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"
#include "update/client.h"

namespace qvn::testing {

class ExternalServers;

class UpdateServers {
 public:
  static UpdateServers& Get() {
    static UpdateServers servers;
    return servers;
  }

  NginxServer& nginx() { return *nginx_; }
  FaultServer& fault() { return *fault_; }
  const TestPki& pki() const { return *pki_; }
  // The folder both servers serve.
  const std::filesystem::path& root() const { return root_; }

  std::shared_ptr<HttpClient> Http(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    HttpSettings settings;
    settings.request_timeout = timeout;
    settings.ca_file = PathToUtf8(pki_->ca_file());
    auto client = HttpClient::Create(settings);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return client.value_or(nullptr);
  }

  update::Client Nginx() { return {nginx_->base_url(), Http()}; }
  update::Client Fault(std::string_view scenario) { return {fault_->url(scenario), Http()}; }

  // Windows: everything start-test-servers started, the servers with refused certificates
  // included (defined in the Windows build only).
  ExternalServers& external();

 private:
  // Starts the servers (Linux) or finds them and empties the served folder (Windows).
  UpdateServers();

  // Whatever keeps the servers running: the processes and their folders on Linux, the
  // description of the external servers on Windows.
  struct Owned;
  std::shared_ptr<Owned> owned_;
  std::filesystem::path root_;
  NginxServer* nginx_ = nullptr;
  FaultServer* fault_ = nullptr;
  const TestPki* pki_ = nullptr;
};

}  // namespace qvn::testing
