#include "tests/support/update_servers.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qvn::testing {
namespace {

[[noreturn]] void Abort(const Error& error) {
  std::fprintf(stderr, "test servers: %s\n", error.message().c_str());
  std::abort();
}

}  // namespace

#ifdef _WIN32
struct UpdateServers::Owned {
  std::unique_ptr<ExternalServers> external;
};

UpdateServers::UpdateServers() : owned_(std::make_shared<Owned>()) {
  auto servers = ExternalServers::FromEnvironment();
  if (!servers) Abort(servers.error());
  owned_->external = std::move(*servers);
  root_ = owned_->external->root();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  nginx_ = &owned_->external->nginx();
  fault_ = &owned_->external->fault();
  pki_ = &owned_->external->pki();
}

ExternalServers& UpdateServers::external() { return *owned_->external; }
#else
struct UpdateServers::Owned {
  TempDir pki_dir{"qvn-pki"};
  TempDir served{"qvn-served"};
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<NginxServer> nginx;
  std::unique_ptr<FaultServer> fault;
};

UpdateServers::UpdateServers() : owned_(std::make_shared<Owned>()) {
  root_ = owned_->served.path();
  auto pki = TestPki::Create(owned_->pki_dir.path());
  if (!pki) Abort(pki.error());
  owned_->pki = std::make_unique<TestPki>(std::move(*pki));
  auto nginx = NginxServer::Start(owned_->pki->localhost(), root_);
  auto fault = FaultServer::Start(owned_->pki->localhost(), root_);
  if (!nginx || !fault) Abort(!nginx ? nginx.error() : fault.error());
  owned_->nginx = std::move(*nginx);
  owned_->fault = std::move(*fault);
  nginx_ = owned_->nginx.get();
  fault_ = owned_->fault.get();
  pki_ = owned_->pki.get();
}
#endif

}  // namespace qvn::testing
