// Compiled into test launchers only, never into the product: holds the update pass's task
// after the pass where a test says, so that tests and benchmarks can show that the launcher
// ends without a pass that does not; and tells tests the priority the pass ran at.
//   QVN_TEST_PASS_PRIORITY  a file to which the task writes, first, the priority of its own
//                           thread (tests/support/thread_priority.h) as JSON
//   QVN_TEST_PASS_HELD  a file that exists while the task is held (a game can wait for it; a
//                       test can see that the pass was still held when its launcher ended)
//   QVN_TEST_PASS_HOLD  a file from which the task then reads one byte: a FIFO (POSIX) or a
//                       named pipe (Windows) that no one writes holds it in a system call,
//                       open or read, that the pass's signal cannot end
#pragma once

#include <string>
#include <vector>

#include "cmd/launcher/launch.h"

namespace qvn::launcher {

// The settings that test launchers take from their environment:
//   QVN_TEST_TRY_LIMIT_MS    the time limit of a new launcher's try
//   QVN_TEST_CHECK_DELAY_MS  how long check mode waits before it checks
// and the hold below after the pass.
void ApplyTestHooks(LauncherSettings& settings, const std::vector<std::string>& environment);

// Does nothing unless `environment` names QVN_TEST_PASS_PRIORITY or QVN_TEST_PASS_HOLD.
void HoldPassForTests(const std::vector<std::string>& environment);

}  // namespace qvn::launcher
