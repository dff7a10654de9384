// Windows backend: the helpers every Windows backend shares (error texts, the handle owner).
#include "platform/win_error.h"

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace qvn {
namespace {

// The message's escapes written out, as FormatMessageW would with arguments: %1 to %99
// (with an optional !printf-format! after it) become the subject, %n and %r a space (the box
// shows one sentence), %0 ends the text, and %% %. %! %<space> their own character.
std::string FillInserts(std::string_view text, std::string_view subject) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char next = text[++i];
    if (next >= '1' && next <= '9') {
      if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
      if (i + 1 < text.size() && text[i + 1] == '!') {
        std::size_t end = text.find('!', i + 2);
        if (end != std::string_view::npos) i = end;
      }
      if (!subject.empty()) {
        out += subject;
      } else {
        // Worded without it; capitalised where it starts the sentence.
        out += out.empty() || out.ends_with(". ") ? "The file" : "the file";
      }
    } else if (next == '0') {
      break;
    } else if (next == 'n' || next == 'r' || next == 't') {
      out.push_back(' ');
    } else if (next == '%' || next == '.' || next == '!' || next == ' ') {
      out.push_back(next);
    } else {
      out.push_back('%');
      out.push_back(next);
    }
  }
  return out;
}

std::string SystemMessage(DWORD code, std::string_view subject) {
  wchar_t* buffer = nullptr;
  // IGNORE_INSERTS: no arguments are passed, so the inserts come back as written and are
  // filled below.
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
  return FillInserts(Utf8FromWide(text), subject);
}

}  // namespace

ErrorKind WindowsErrorKind(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrorKind::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::kAlreadyExists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ErrorKind::kNoSpace;
    default:
      return ErrorKind::kFailed;
  }
}

Error WindowsError(std::string_view context, unsigned long code, std::string_view subject) {
  return Error(std::string(context) + ": " + SystemMessage(code, subject), WindowsErrorKind(code));
}

Error LastWindowsError(std::string_view context, std::string_view subject) {
  DWORD code = GetLastError();
  return WindowsError(context, code, subject);
}

bool WinHandle::valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

bool WinHandle::Close() {
  void* handle = std::exchange(handle_, nullptr);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  return CloseHandle(handle) != 0;
}

}  // namespace qvn
