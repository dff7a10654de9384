// Windows backend: the error box through MessageBoxW; nothing else.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/message_box.h"
#include "platform/win_text.h"

namespace qvn {
namespace {

using MessageBoxWFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// A text the system cannot take as a C string (a NUL inside, or malformed UTF-8) gives nullopt:
// the box then shows no text at all.
std::optional<std::wstring> BoxText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return WideFromUtf8(text);
}

}  // namespace

void ShowMessageBox(std::string_view text, std::string_view title, unsigned style) {
  // Looked up by name when called, like the lock's functions: no import of it is needed.
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) return;
  auto show = reinterpret_cast<MessageBoxWFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(user32, "MessageBoxW")));
  if (show != nullptr) {
    std::optional<std::wstring> wide_text = BoxText(text);
    std::optional<std::wstring> wide_title = BoxText(title);
    // No owner window; the result (which button) does not matter: there is only OK.
    show(nullptr, wide_text ? wide_text->c_str() : nullptr,
         wide_title ? wide_title->c_str() : nullptr, style);
  }
  FreeLibrary(user32);
}

}  // namespace qvn
