/*
 * Creates the blocking path in the constructor, by one of two platform implementations, and
 * reports a failure to create it as a non-fatal test failure.
 */
#include "tests/support/blocking_read.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <string>
#else
#include <sys/stat.h>
#endif

namespace qvn::testing {

#ifdef _WIN32

BlockingRead::BlockingRead(const std::filesystem::path& /*folder*/, const char* name) {
  static std::atomic<int> counter = 0;
  // Pipe names are system-wide, so process id and counter keep them apart: "hold" in process 42
  // gives qvn-hold-42-0, then qvn-hold-42-1.
  path_ = L"\\\\.\\pipe\\qvn-" + std::filesystem::path(name).wstring() + L"-" +
          std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  // One instance, which a reader may open before it is connected; nothing is ever written.
  HANDLE pipe = ::CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   1, 0, 0, 0, nullptr);
  EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << "CreateNamedPipeW: " << ::GetLastError();
  // INVALID_HANDLE_VALUE is not null; leaving pipe_ null keeps the destructor from closing it.
  if (pipe != INVALID_HANDLE_VALUE) pipe_ = pipe;
}

BlockingRead::~BlockingRead() {
  if (pipe_ != nullptr) ::CloseHandle(static_cast<HANDLE>(pipe_));
}

#else

BlockingRead::BlockingRead(const std::filesystem::path& folder, const char* name)
    : path_(folder / name) {
  // Fails if the name already exists in the folder.
  EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
}

// The FIFO stays in the folder.
BlockingRead::~BlockingRead() = default;

#endif

}  // namespace qvn::testing
