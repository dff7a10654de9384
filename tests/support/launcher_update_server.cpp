/*
 * Puts an nginx on the fixed port QVN_TEST_HTTPS_PORT at a launcher test's disposal, with a folder
 * to fill. On Windows the constructor takes over a server that already runs and clears its folder;
 * elsewhere it makes a CA, hands it to the launcher and starts nginx itself. Both ways end with
 * nginx_ and root_ set, and nginx_ is a plain pointer into what owned_ keeps alive.
 */
#include "tests/support/launcher_update_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace qvn::testing {
namespace {

// A constructor has no Result to return, so a failed setup is reported to gtest and then ends the
// whole test program, with no later test run.
[[noreturn]] void Abort(const std::string& message) {
  ADD_FAILURE() << "launcher update server: " << message;
  std::abort();
}

}  // namespace

#ifdef _WIN32
struct LauncherUpdateServer::Owned {
  std::unique_ptr<ExternalServers> servers;
};

LauncherUpdateServer::LauncherUpdateServer(std::size_t limit_rate)
    : owned_(std::make_unique<Owned>()) {
  auto servers = ExternalServers::FromEnvironment();
  if (!servers) Abort(servers.error().message());
  owned_->servers = std::move(*servers);
  nginx_ = owned_->servers->launcher();
  if (nginx_ == nullptr || nginx_->port() != QVN_TEST_HTTPS_PORT) {
    Abort("start-test-servers was not given the launcher's port " +
          std::to_string(QVN_TEST_HTTPS_PORT));
  }
  if (limit_rate != 0 && limit_rate != kSlowRate) Abort("unsupported body rate");
  root_ = nginx_->root();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(root(), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  // A run that aborted never reached the destructor, and the file it left would slow this server
  // down too.
  std::filesystem::remove(owned_->servers->launcher_slow_file(), ignored);
  if (limit_rate != 0) {
    if (auto made = WriteWholeFile(owned_->servers->launcher_slow_file(), "", 0644); !made) {
      Abort(made.error().message());
    }
  }
}

LauncherUpdateServer::~LauncherUpdateServer() {
  std::error_code ignored;
  std::filesystem::remove(owned_->servers->launcher_slow_file(), ignored);
}
#else
// Members are destroyed in reverse order, so nginx goes before the folders it reads from.
struct LauncherUpdateServer::Owned {
  TempDir pki_dir{"qvn-launcher-pki"};
  TempDir root{"qvn-launcher-served"};
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<NginxServer> nginx;
};

LauncherUpdateServer::LauncherUpdateServer(std::size_t limit_rate)
    : owned_(std::make_unique<Owned>()) {
  auto pki = TestPki::Create(owned_->pki_dir.path());
  if (!pki) Abort(pki.error().message());
  owned_->pki = std::make_unique<TestPki>(std::move(*pki));
  std::filesystem::create_directories(
      std::filesystem::path(QVN_TEST_LAUNCHER_CA_FILE).parent_path());
  // The CA is new each time; without overwrite_existing a copy left by an earlier run would make
  // copy_file throw.
  std::filesystem::copy_file(owned_->pki->ca_file(), QVN_TEST_LAUNCHER_CA_FILE,
                             std::filesystem::copy_options::overwrite_existing);
  auto nginx = NginxServer::Start(owned_->pki->localhost(), owned_->root.path(),
                                  QVN_TEST_HTTPS_PORT, limit_rate);
  if (!nginx) Abort(nginx.error().message());
  owned_->nginx = std::move(*nginx);
  nginx_ = owned_->nginx.get();
  root_ = owned_->root.path();
}

LauncherUpdateServer::~LauncherUpdateServer() = default;
#endif

}  // namespace qvn::testing
