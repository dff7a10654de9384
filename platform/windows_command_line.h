// The Windows command line: one string that the child's C runtime splits back into arguments.
// Portable code, so that the Linux build tests it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// Quotes one argument so that the Microsoft C runtime's splitter (and CommandLineToArgvW) gives
// it back unchanged: quoted only when it is empty or holds a space, tab, newline, vertical tab
// or quote; backslashes doubled only where they precede a quote.
std::string QuoteWindowsArgument(std::string_view argument);

// The arguments quoted and joined by single spaces. The first element, the program's path, is
// quoted the same way; a path holding a quote cannot name a Windows file anyway.
std::string BuildWindowsCommandLine(const std::vector<std::string>& arguments);

// Splits a command line by the Microsoft C runtime's rules for arguments after the first
// (the rules that BuildWindowsCommandLine writes for); the first argument is split by the same
// rules here. For tests and fuzzing of the round trip.
std::vector<std::string> SplitWindowsCommandLine(std::string_view command_line);

}  // namespace qvn
