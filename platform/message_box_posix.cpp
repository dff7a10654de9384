// POSIX backend of the error box: one line on standard error.
#include <cstdio>
#include <string>

#include "platform/message_box.h"

namespace qvn {

void ShowMessageBox(std::string_view text, std::string_view /*title*/, unsigned /*style*/) {
  // A text that a box could not take (it holds a NUL) shows as an empty box: an empty line.
  std::string line = text.find('\0') == std::string_view::npos ? std::string(text) : "";
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qvn
