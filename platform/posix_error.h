// POSIX backends only: turns errno values into Error texts in one place.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace qvn {

// "<context>: <strerror(code)>", e.g. "open /x/game.pck: No such file or directory".
Error PosixError(std::string_view context, int code);

}  // namespace qvn
