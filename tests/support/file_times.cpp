// Apart from its header so that <windows.h> and its macros stay out of the tests that use it.
#include "tests/support/file_times.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#endif

#include <cstdint>

namespace qvn::testing {

void SetLastChangeBack(const std::filesystem::path& path, std::chrono::seconds age) {
#ifdef _WIN32
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  ticks -= static_cast<std::uint64_t>(age.count()) * 10'000'000;  // 100 ns units
  const FILETIME then{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS; a link is opened as itself.
  HANDLE handle = CreateFileW(
      path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path << ": error " << GetLastError();
  const BOOL set = SetFileTime(handle, nullptr, nullptr, &then);
  CloseHandle(handle);
  ASSERT_TRUE(set) << path;
#else
  const time_t then = ::time(nullptr) - static_cast<time_t>(age.count());
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
}

}  // namespace qvn::testing
