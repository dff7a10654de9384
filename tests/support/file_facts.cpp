// Apart from its header so that <windows.h> and its macros stay out of the tests that use it.
#include "tests/support/file_facts.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>

namespace qvn::testing {

std::int64_t AllocatedBytes(const std::filesystem::path& path) {
#ifdef _WIN32
  DWORD high = 0;
  const DWORD low = GetCompressedFileSizeW(path.c_str(), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
#else
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  return static_cast<std::int64_t>(status.st_blocks) * 512;
#endif
}

bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string FileIdentity(const std::filesystem::path& path) {
#ifdef _WIN32
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL got = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!got) return "";
  const std::uint64_t index =
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
#else
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
#endif
}

FileHandle HandleThatCannotBeFlushed(const std::filesystem::path& folder) {
#ifdef _WIN32
  const auto path = folder / "read-only-handle";
  if (!WriteWholeFile(path, "x", 0644)) std::abort();
  auto file = FileHandle::OpenForRead(path);
  if (!file) std::abort();
  return std::move(*file);
#else
  (void)folder;
  int ends[2];
  if (::pipe(ends) != 0) std::abort();
  ::close(ends[0]);
  return FileHandle::Adopt(ends[1], "pipe");
#endif
}

}  // namespace qvn::testing
