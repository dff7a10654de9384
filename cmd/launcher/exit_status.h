// The text of a game's exit code as the player sees it.
#pragma once

#include <cstdint>
#include <string>

namespace qvn::launcher {

// "exit status 1" below 0x10000; "exit status 0xc0000005" (lowercase hexadecimal) from 0x10000
// on, the form in which Windows crash codes are known.
std::string ExitStatusText(std::uint32_t code);

}  // namespace qvn::launcher
