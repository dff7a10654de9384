// The Windows command line: one string that the child's C runtime splits back into arguments.
// Portable code, so that the Linux build tests it too.
//
// The rules are those of the Microsoft C runtime since 2008, which the game's own runtime uses
// (CommandLineToArgvW differs: it ends a quoted run at "" inside it):
// - The program name, first, runs to the first space or tab outside quotes; every quote is
//   removed and toggles quoting; backslashes are plain characters.
// - Each later argument runs to the next space or tab outside quotes. 2n backslashes before a
//   quote give n backslashes and the quote toggles quoting; 2n+1 give n backslashes and a
//   literal quote; backslashes before anything else are plain. Inside quotes, "" gives a
//   literal quote and quoting goes on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn {

// Quotes one argument after the program name so that the C runtime gives it back unchanged:
// quoted only when it is empty or holds a space, tab, newline, vertical tab or quote;
// backslashes doubled only where they precede a quote.
std::string QuoteWindowsArgument(std::string_view argument);

// Quotes the program name by its own rules: in quotes when it is empty or holds a space or a
// tab, backslashes left as they are. A quote cannot be written there at all (no Windows file
// name holds one): it is left out.
std::string QuoteWindowsProgramName(std::string_view program);

// The program name and the arguments quoted, joined by single spaces.
std::string BuildWindowsCommandLine(const std::vector<std::string>& arguments);

// Splits a command line as the C runtime does: the program name first (an empty one when the
// line is empty or starts with a space or tab), then every argument.
std::vector<std::string> SplitWindowsCommandLine(std::string_view command_line);

}  // namespace qvn
