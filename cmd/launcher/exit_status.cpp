/*
 * Codes below 0x10000 print in decimal, larger ones in hexadecimal.
 */
#include "cmd/launcher/exit_status.h"

#include <array>
#include <charconv>

namespace qvn::launcher {

std::string ExitStatusText(std::uint32_t code) {
  if (code < 0x10000) return "exit status " + std::to_string(code);
  // A 32-bit code needs eight hexadecimal digits at most, so the buffer holds every value.
  std::array<char, 16> hex{};
  auto end = std::to_chars(hex.data(), hex.data() + hex.size(), code, 16).ptr;
  return "exit status 0x" + std::string(hex.data(), end);
}

}  // namespace qvn::launcher
