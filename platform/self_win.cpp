// Windows backend: the running program's own path, arguments, environment and temp folder.
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/self.h"
#include "platform/win_error.h"
#include "platform/win_text.h"
#include "platform/windows_command_line.h"

namespace qvn {

Result<std::filesystem::path> ExecutablePath() {
  // Long paths exceed MAX_PATH; GetModuleFileNameW then fills the buffer, cut, and we retry with
  // a bigger one (the system's limit is 32767 characters).
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Fail(LastWindowsError("executable path"));
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 65536) {
      return Fail(WindowsError("executable path", ERROR_INSUFFICIENT_BUFFER));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> Arguments() {
  // Split by the C runtime's rules, as the game splits the command line we give it, not by
  // CommandLineToArgvW's: they differ for "" inside quotes. The text is WTF-8, so unpaired
  // surrogates pass through unchanged; splitting looks only at ASCII characters.
  return SplitWindowsCommandLine(Utf8FromWide(GetCommandLineW()));
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // "NAME=value\0NAME=value\0\0", entries such as "=C:=C:\dir" included: they belong to the
  // environment that a child inherits too.
  for (const wchar_t* entry = block; *entry != L'\0';) {
    std::wstring_view text(entry);
    entries.push_back(Utf8FromWide(text));
    entry += text.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

bool StandardErrorIsTerminal() {
  // Only a console has a console mode; a file, a pipe or the null device does not.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::filesystem::path TemporaryDirectory() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length > buffer.size()) {
    buffer.resize(length);
    length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  }
  if (length == 0 || length > buffer.size()) {
    std::error_code ignored;
    return std::filesystem::temp_directory_path(ignored);
  }
  buffer.resize(length);
  // GetTempPathW ends with a separator; drop it unless it is the root's own ("C:\").
  std::filesystem::path path(buffer);
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

}  // namespace qvn
