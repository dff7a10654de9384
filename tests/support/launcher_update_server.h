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

#include <filesystem>
#include <memory>

#include "tests/support/test_platform.h"

namespace qvn::testing {

class LauncherUpdateServer {
 public:
  // The body rate of a slow server, in bytes per second: the one start-test-servers sets.
  static constexpr std::size_t kSlowRate = 64 * 1024;

  // `limit_rate`: bytes per second for every response body, 0 for full speed. Under Wine only
  // 0 and kSlowRate are offered.
  explicit LauncherUpdateServer(std::size_t limit_rate = 0);
  ~LauncherUpdateServer();
  LauncherUpdateServer(const LauncherUpdateServer&) = delete;
  LauncherUpdateServer& operator=(const LauncherUpdateServer&) = delete;

  // The folder the server serves.
  const std::filesystem::path& root() const { return root_; }
  NginxServer& nginx() { return *nginx_; }

 private:
  // The server's process, CA and folder (Linux) or the external servers' description (Windows).
  struct Owned;
  std::unique_ptr<Owned> owned_;
  NginxServer* nginx_ = nullptr;
  std::filesystem::path root_;
};

}  // namespace qvn::testing
