// The one place where test support chooses by operating system. Linux tests start their HTTPS
// servers themselves (tests/support/https_server.h); a test program under Wine cannot start
// Linux processes and finds the servers that tests/servers/start-test-servers runs beside the
// prefix (tests/support/external_servers.h). Both headers offer the same TestPki, NginxServer
// and FaultServer interface to tests. Everything else that differs lives in .cpp files.
#pragma once

#ifdef _WIN32
#include "tests/support/external_servers.h"
#else
#include "tests/support/https_server.h"
#endif

namespace qvn::testing {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace qvn::testing
