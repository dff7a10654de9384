// One test CA, nginx and the fault server for a whole test program, started on first use and
// stopped at its end; and a client that trusts exactly that CA.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/http.h"
#include "tests/support/https_server.h"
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
  const std::filesystem::path& root() const { return root_.path(); }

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

 private:
  UpdateServers() : pki_dir_("qvn-pki"), root_("qvn-served") {
    auto pki = TestPki::Create(pki_dir_.path());
    if (!pki) std::abort();
    pki_ = std::make_unique<TestPki>(std::move(*pki));
    auto nginx = NginxServer::Start(pki_->localhost(), root_.path());
    auto fault = FaultServer::Start(pki_->localhost(), root_.path());
    if (!nginx || !fault) {
      std::fprintf(stderr, "test servers: %s\n",
                   (!nginx ? nginx.error() : fault.error()).message().c_str());
      std::abort();
    }
    nginx_ = std::move(*nginx);
    fault_ = std::move(*fault);
  }

  TempDir pki_dir_;
  TempDir root_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<FaultServer> fault_;
};

}  // namespace qvn::testing
