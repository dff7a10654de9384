// The update server of end-to-end tests of the built launcher: nginx on the loopback port
// compiled into launcher-test-key (QVN_TEST_HTTPS_PORT), serving a folder of the test's own.
//
// Linux: the test starts nginx itself, with a fresh test CA written where that launcher reads
// its CA file (QVN_TEST_LAUNCHER_CA_FILE). Test programs that use it hold the CTest resource
// lock on that port, so they never run side by side.
// Windows (under Wine): tests/servers/start-test-servers runs nginx on that port beside the
// prefix, whose Root store trusts the test CA; the folder is emptied when the server is made,
// and a slow server is one whose body rate the test switches on with a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#ifdef _WIN32
#include "platform/file.h"
#include "tests/support/external_servers.h"
#else
#include "tests/support/https_server.h"
#endif
#include "tests/support/temp_dir.h"

namespace qvn::testing {

class LauncherUpdateServer {
 public:
  // The body rate of a slow server, in bytes per second: the one start-test-servers sets.
  static constexpr std::size_t kSlowRate = 64 * 1024;

  // `limit_rate`: bytes per second for every response body, 0 for full speed. Under Wine only
  // 0 and kSlowRate are offered.
#ifdef _WIN32
  explicit LauncherUpdateServer(std::size_t limit_rate = 0) {
    auto servers = ExternalServers::FromEnvironment();
    if (!servers) Abort(servers.error().message());
    servers_ = std::move(*servers);
    nginx_ = servers_->launcher();
    if (nginx_ == nullptr || nginx_->port() != QVN_TEST_HTTPS_PORT) {
      Abort("start-test-servers was not given the launcher's port " +
            std::to_string(QVN_TEST_HTTPS_PORT));
    }
    if (limit_rate != 0 && limit_rate != kSlowRate) Abort("unsupported body rate");
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root(), ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    std::filesystem::remove(servers_->launcher_slow_file(), ignored);
    if (limit_rate != 0) {
      if (auto made = WriteWholeFile(servers_->launcher_slow_file(), "", 0644); !made) {
        Abort(made.error().message());
      }
    }
  }
  ~LauncherUpdateServer() {
    std::error_code ignored;
    std::filesystem::remove(servers_->launcher_slow_file(), ignored);
  }
  LauncherUpdateServer(const LauncherUpdateServer&) = delete;
  LauncherUpdateServer& operator=(const LauncherUpdateServer&) = delete;

  const std::filesystem::path& root() const { return nginx_->root(); }
  NginxServer& nginx() { return *nginx_; }

 private:
  std::unique_ptr<ExternalServers> servers_;
  NginxServer* nginx_ = nullptr;
#else
  explicit LauncherUpdateServer(std::size_t limit_rate = 0)
      : pki_dir_("qvn-launcher-pki"), root_("qvn-launcher-served") {
    auto pki = TestPki::Create(pki_dir_.path());
    if (!pki) Abort(pki.error().message());
    pki_ = std::make_unique<TestPki>(std::move(*pki));
    std::filesystem::create_directories(
        std::filesystem::path(QVN_TEST_LAUNCHER_CA_FILE).parent_path());
    std::filesystem::copy_file(pki_->ca_file(), QVN_TEST_LAUNCHER_CA_FILE,
                               std::filesystem::copy_options::overwrite_existing);
    auto nginx =
        NginxServer::Start(pki_->localhost(), root_.path(), QVN_TEST_HTTPS_PORT, limit_rate);
    if (!nginx) Abort(nginx.error().message());
    nginx_ = std::move(*nginx);
  }

  const std::filesystem::path& root() const { return root_.path(); }
  NginxServer& nginx() { return *nginx_; }

 private:
  TempDir pki_dir_;
  TempDir root_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<NginxServer> nginx_;
#endif

  [[noreturn]] static void Abort(const std::string& message) {
    ADD_FAILURE() << "launcher update server: " << message;
    std::abort();
  }
};

}  // namespace qvn::testing
