// Windows backend of writing to standard output: WriteFile on the standard output handle;
// nothing else.
#include <windows.h>

#include <algorithm>

#include "platform/standard_output.h"
#include "platform/win_error.h"

namespace qvn {

Status WriteStandardOutput(std::string_view text) {
  if (text.empty()) return {};
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == INVALID_HANDLE_VALUE) return Fail(LastWindowsError("write standard output"));
  if (output == nullptr) return Fail("write standard output: there is no standard output");
  while (!text.empty()) {
    // WriteFile takes a 32-bit count; a pipe may also take fewer bytes than asked.
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(output, text.data(), asked, &wrote, nullptr)) {
      return Fail(LastWindowsError("write standard output"));
    }
    // A pipe in no-wait mode that is full takes nothing: not a state this reports through.
    if (wrote == 0) return Fail("write standard output: nothing was taken");
    text.remove_prefix(wrote);
  }
  return {};
}

}  // namespace qvn
