// POSIX backends only: turns errno values into Error texts in one place.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace qvn {

// The kind of error an errno value makes: kNotFound for ENOENT, kAlreadyExists for EEXIST,
// kNoSpace for ENOSPC and EDQUOT, kFailed for every other value.
ErrorKind PosixErrorKind(int code);

// "<context>: <strerror(code)>", e.g. "open /x/game.pck: No such file or directory", of the
// kind PosixErrorKind gives, so that callers can act first and then tell "nothing there" and
// "something there" from other failures without checking the file system beforehand.
Error PosixError(std::string_view context, int code);

}  // namespace qvn
