// EndProcessNow ends the process at once, with its code, while another thread sleeps in a
// system call and an exit handler waits to run.
#include "platform/end_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace qvn {
namespace {

// Its destructor runs on an ordinary exit, and turns the exit code into 99.
struct MarksAnOrdinaryExit {
  ~MarksAnOrdinaryExit() { std::_Exit(99); }
};

[[noreturn]] void EndWhileAThreadSleeps() {
  static MarksAnOrdinaryExit exit_handler;
  std::promise<void> started;
  std::thread([&started] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::hours(24));
  }).detach();
  started.get_future().wait();
  EndProcessNow(3);
}

TEST(EndProcessNowTest, EndsWithItsCodeWithoutWaitingOrRunningExitHandlers) {
  // The statement runs in a fresh copy of this program, not in a fork of a threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndWhileAThreadSleeps(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace qvn
