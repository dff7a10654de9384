// A path whose reader blocks in a system call until the test is over: a FIFO that no one opens
// for writing (POSIX: the reader waits in open) or a named pipe that no one writes (Windows: it
// waits in ReadFile). Test launchers hold their update pass on one (QVN_TEST_PASS_HOLD).
#pragma once

#include <filesystem>

namespace qvn::testing {

class BlockingRead {
 public:
  // POSIX: a FIFO named `name` in `folder`; Windows: a named pipe of a name of its own.
  BlockingRead(const std::filesystem::path& folder, const char* name);
  // Windows: closes the pipe, and a reader still waiting reads the end of it.
  ~BlockingRead();
  BlockingRead(const BlockingRead&) = delete;
  BlockingRead& operator=(const BlockingRead&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  void* pipe_ = nullptr;  // Windows: the server end of the pipe
};

}  // namespace qvn::testing
