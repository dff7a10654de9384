// Windows backends only: system error codes turned into Error values, in one place.
// (No <windows.h> here: a DWORD is an unsigned long.)
#pragma once

#include <string_view>

#include "platform/error.h"

namespace qvn {

// The kind of error a system error code makes: kNotFound for ERROR_FILE_NOT_FOUND and
// ERROR_PATH_NOT_FOUND, kAlreadyExists for ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS, kNoSpace
// for ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL, kFailed for every other code.
ErrorKind WindowsErrorKind(unsigned long code);

// "<context>: <system message>" of the kind WindowsErrorKind gives, e.g. "open C:\x\y: The
// system cannot find the file specified." The message comes from FormatMessageW, in UTF-8,
// without its trailing line break.
// Some system messages name the file at fault with an insert ("Bad EXE format for %1."): it is
// filled with `subject` when given, and otherwise reads "the file"; the message's other
// escapes (%n, %%, ...) are written out, so that no raw insert ever shows.
Error WindowsError(std::string_view context, unsigned long code, std::string_view subject = {});

// WindowsError for GetLastError(). Call it first thing after the failed call, before anything
// else can overwrite the thread's last error.
Error LastWindowsError(std::string_view context, std::string_view subject = {});

}  // namespace qvn
