// Windows backend of directory operations: CreateDirectoryW, MoveFileExW (directories, and a
// file replacing another), the tree removal; nothing else.
#include <windows.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "platform/directory.h"
#include "platform/path_text.h"
#include "platform/win_error.h"

namespace qvn {
namespace {

// Ten characters from [0-9a-z]: about 52 bits, so a clash (which just draws again) is rare.
std::wstring UniquePart() {
  static constexpr wchar_t kAlphabet[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, 35);
  std::wstring part;
  for (int i = 0; i < 10; ++i) part.push_back(kAlphabet[pick(device)]);
  return part;
}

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
                                                    std::string_view prefix) {
  std::filesystem::path path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = parent / std::filesystem::path(PathFromUtf8(prefix).wstring() + UniquePart());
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

void RemoveTree(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  DWORD attributes = GetFileAttributesW(text.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  RemoveEntry(text, attributes);
}

Status MakeExecutable(const std::filesystem::path& /*path*/) {
  // Windows runs any file it can read whose name ends in .exe: nothing to add.
  return {};
}

}  // namespace qvn
