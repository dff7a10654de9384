#include "platform/windows_command_line.h"

#include <cstddef>

namespace qvn {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program name from the front of `line`; `i` ends past the blank that ends it.
std::string SplitProgramName(std::string_view line, std::size_t& i) {
  std::string program;
  bool in_quotes = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes && IsBlank(c)) {
      ++i;
      break;
    } else {
      program.push_back(c);
    }
  }
  return program;
}

}  // namespace

std::string QuoteWindowsArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself is escaped.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Backslashes before the closing quote are doubled so that they do not escape it.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string QuoteWindowsProgramName(std::string_view program) {
  std::string name;
  for (char c : program) {
    if (c != '"') name.push_back(c);
  }
  if (!name.empty() && name.find_first_of(" \t") == std::string::npos) return name;
  return "\"" + name + "\"";
}

std::string BuildWindowsCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (std::size_t k = 0; k < arguments.size(); ++k) {
    if (k == 0) {
      line = QuoteWindowsProgramName(arguments[0]);
    } else {
      line.push_back(' ');
      line += QuoteWindowsArgument(arguments[k]);
    }
  }
  return line;
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::size_t i = 0;
  std::vector<std::string> arguments = {SplitProgramName(line, i)};
  const std::size_t n = line.size();
  while (true) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::string argument;
    bool in_quotes = false;
    while (i < n) {
      char c = line[i];
      if (!in_quotes && IsBlank(c)) break;
      if (c == '\\') {
        std::size_t count = 0;
        while (i < n && line[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == '"') {
          argument.append(count / 2, '\\');
          if (count % 2 == 1) {
            argument.push_back('"');
            ++i;
          }
        } else {
          argument.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote is a literal quote and quoting goes on.
        if (in_quotes && i + 1 < n && line[i + 1] == '"') {
          argument.push_back('"');
          i += 2;
          continue;
        }
        in_quotes = !in_quotes;
        ++i;
        continue;
      }
      argument.push_back(c);
      ++i;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace qvn
