// Windows backend: the helpers every Windows backend shares (error texts, the handle owner).
#include "platform/win_error.h"

#include <windows.h>

#include <string>

#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace qvn {
namespace {

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(code);
  return Utf8FromWide(text);
}

}  // namespace

Error WindowsError(std::string_view context, unsigned long code) {
  return Error(std::string(context) + ": " + SystemMessage(code));
}

Error LastWindowsError(std::string_view context) {
  DWORD code = GetLastError();
  return WindowsError(context, code);
}

bool WinHandle::valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

bool WinHandle::Close() {
  void* handle = std::exchange(handle_, nullptr);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  return CloseHandle(handle) != 0;
}

}  // namespace qvn
