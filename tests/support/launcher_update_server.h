// The update server of end-to-end tests of the built launcher (Linux): nginx on the loopback port
// compiled into launcher-test-key (QVN_TEST_HTTPS_PORT), with a fresh test CA written where that
// launcher reads its CA file (QVN_TEST_LAUNCHER_CA_FILE). Test programs that use it hold the
// CTest resource lock on that port, so they never run side by side.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace qvn::testing {

class LauncherUpdateServer {
 public:
  // `limit_rate`: bytes per second for every response body, 0 for full speed.
  explicit LauncherUpdateServer(std::size_t limit_rate = 0)
      : pki_dir_("qvn-launcher-pki"), root_("qvn-launcher-served") {
    auto pki = TestPki::Create(pki_dir_.path());
    if (!pki) {
      ADD_FAILURE() << pki.error().message();
      std::abort();
    }
    pki_ = std::make_unique<TestPki>(std::move(*pki));
    std::filesystem::create_directories(
        std::filesystem::path(QVN_TEST_LAUNCHER_CA_FILE).parent_path());
    std::filesystem::copy_file(pki_->ca_file(), QVN_TEST_LAUNCHER_CA_FILE,
                               std::filesystem::copy_options::overwrite_existing);
    auto nginx =
        NginxServer::Start(pki_->localhost(), root_.path(), QVN_TEST_HTTPS_PORT, limit_rate);
    if (!nginx) {
      ADD_FAILURE() << nginx.error().message();
      std::abort();
    }
    nginx_ = std::move(*nginx);
  }

  const std::filesystem::path& root() const { return root_.path(); }
  NginxServer& nginx() { return *nginx_; }

 private:
  TempDir pki_dir_;
  TempDir root_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<NginxServer> nginx_;
};

}  // namespace qvn::testing
