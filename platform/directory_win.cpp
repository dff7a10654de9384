// Windows backend of directory operations: CreateDirectoryW, MoveFileExW (directories, and a
// file replacing another), FlushFileBuffers, the tree removal and the removal of stale
// leftovers (FindFirstFileExW); nothing else.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "platform/path_text.h"
#include "platform/unique_name.h"
#include "platform/win_error.h"

namespace qvn {
namespace {

// Removes what `path` names without following it: a link or junction is removed as itself; a
// directory's entries go first. Read-only files are made writable first, as DeleteFileW refuses
// them. Errors are ignored: whatever cannot be removed stays.
void RemoveEntry(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (directory && !link) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        RemoveEntry(path + L"\\" + entry.cFileName, entry.dwFileAttributes);
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
  }
  if (directory) {
    RemoveDirectoryW(path.c_str());
  } else {
    DeleteFileW(path.c_str());
  }
}

}  // namespace

Result<std::filesystem::path> CreateUniqueDirectory(const std::filesystem::path& parent,
                                                    std::string_view prefix,
                                                    DirectoryAccess /*access*/) {
  std::filesystem::path path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = parent / PathFromUtf8(std::string(prefix) + UniqueNamePart());
    // Inherits the parent's access rules: the user's temp folder, or the launcher's own.
    if (CreateDirectoryW(path.c_str(), nullptr)) return path;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      return Fail(WindowsError("create directory " + PathToUtf8(path), error));
    }
  }
  return Fail(WindowsError("create directory " + PathToUtf8(path), ERROR_ALREADY_EXISTS));
}

Status RenameDirectoryNoReplace(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything exists at `to`, an empty
  // directory included. A virus scanner or indexer that has just opened a fresh file inside
  // makes it fail for a moment with access denied or a sharing violation: those are retried.
  constexpr int kAttempts = 20;
  constexpr auto kPause = std::chrono::milliseconds(150);
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPause);
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
  }
  return Fail(WindowsError("rename " + PathToUtf8(from) + " to " + PathToUtf8(to), error));
}

Status RenameFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // WRITE_THROUGH: the call returns once the move is on disk, like the flush before it.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  return Fail(LastWindowsError("rename " + PathToUtf8(from) + " to " + PathToUtf8(to)));
}

Status SyncDirectory(const std::filesystem::path&) { return {}; }

Status SyncFile(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle with write access; nothing is written through it. Sharing
  // everything, so that a reader or scanner holding the file does not make this fail.
  HANDLE file = CreateFileW(
      path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(LastWindowsError("open " + PathToUtf8(path)));
  const BOOL flushed = FlushFileBuffers(file);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!flushed) return Fail(WindowsError("sync " + PathToUtf8(path), error));
  return {};
}

void RemoveStaleDirectories(const std::filesystem::path& parent, std::string_view prefix,
                            std::chrono::seconds age) {
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  auto ticks = [](const FILETIME& time) {  // 100-nanosecond units
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  const std::uint64_t age_ticks = static_cast<std::uint64_t>(age.count()) * 10'000'000;
  const std::uint64_t now = ticks(now_time);
  const std::wstring wide_prefix = PathFromUtf8(prefix).wstring();
  const std::wstring pattern = (parent / (wide_prefix + L"*")).wstring();
  WIN32_FIND_DATAW entry;
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::pair<std::wstring, DWORD>> stale;
  do {
    // The pattern also matches short (8.3) names and ignores case: the name itself decides.
    if (!std::wstring_view(entry.cFileName).starts_with(wide_prefix)) continue;
    // A junction or symbolic link of that name is a reparse point: never removed through.
    const DWORD attributes = entry.dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    const std::uint64_t changed = ticks(entry.ftLastWriteTime);
    if (changed < now && now - changed > age_ticks) {
      stale.emplace_back((parent / entry.cFileName).wstring(), attributes);
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  for (const auto& [path, attributes] : stale) RemoveEntry(path, attributes);
}

void RemoveTree(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  DWORD attributes = GetFileAttributesW(text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  RemoveEntry(text, attributes);
}

Status RemoveEmptyDirectory(const std::filesystem::path& path) {
  if (!RemoveDirectoryW(path.c_str())) return Fail(LastWindowsError("remove " + PathToUtf8(path)));
  return {};
}

Status MakeExecutable(const std::filesystem::path& /*path*/) {
  // Windows runs any file it can read whose name ends in .exe: nothing to add.
  return {};
}

}  // namespace qvn
