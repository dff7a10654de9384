// The error box. Windows: MessageBoxW of user32.dll, looked up by name when called, with no
// owner window; returns when the player closes it. POSIX: the text as one line on standard
// error. A text holding a NUL character is shown as no text at all.
#pragma once

#include <string_view>

namespace qvn {

void ShowMessageBox(std::string_view text, std::string_view title, unsigned style);

}  // namespace qvn
