// Windows backends only: system error codes turned into Error values, in one place.
// (No <windows.h> here: a DWORD is an unsigned long.)
#pragma once

#include <string_view>

#include "platform/error.h"

namespace qvn {

// "<context>: <system message>", e.g. "open C:\x\y: The system cannot find the file
// specified." The message comes from FormatMessageW, in UTF-8, without its trailing line break.
Error WindowsError(std::string_view context, unsigned long code);

// WindowsError for GetLastError(). Call it first thing after the failed call, before anything
// else can overwrite the thread's last error.
Error LastWindowsError(std::string_view context);

}  // namespace qvn
