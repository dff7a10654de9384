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
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/http.h"
#include "platform/path_text.h"
#ifdef _WIN32
#include "tests/support/external_servers.h"
#else
#include "tests/support/https_server.h"
#endif
#include "tests/support/temp_dir.h"
#include "update/client.h"

namespace qvn::testing {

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

#ifdef _WIN32
  // Everything start-test-servers started, the servers with refused certificates included.
  ExternalServers& external() { return *external_; }
#endif

 private:
#ifdef _WIN32
  UpdateServers() {
    auto servers = ExternalServers::FromEnvironment();
    if (!servers) Abort(servers.error());
    external_ = std::move(*servers);
    root_ = external_->root();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    nginx_ = &external_->nginx();
    fault_ = &external_->fault();
    pki_ = &external_->pki();
  }

  std::unique_ptr<ExternalServers> external_;
  std::filesystem::path root_;
  NginxServer* nginx_ = nullptr;
  FaultServer* fault_ = nullptr;
  const TestPki* pki_ = nullptr;
#else
  UpdateServers() : pki_dir_("qvn-pki"), served_("qvn-served"), root_(served_.path()) {
    auto pki = TestPki::Create(pki_dir_.path());
    if (!pki) Abort(pki.error());
    pki_ = std::make_unique<TestPki>(std::move(*pki));
    auto nginx = NginxServer::Start(pki_->localhost(), root_);
    auto fault = FaultServer::Start(pki_->localhost(), root_);
    if (!nginx || !fault) Abort(!nginx ? nginx.error() : fault.error());
    nginx_ = std::move(*nginx);
    fault_ = std::move(*fault);
  }

  TempDir pki_dir_;
  TempDir served_;
  std::filesystem::path root_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<FaultServer> fault_;
#endif

  [[noreturn]] static void Abort(const Error& error) {
    std::fprintf(stderr, "test servers: %s\n", error.message().c_str());
    std::abort();
  }
};

}  // namespace qvn::testing
