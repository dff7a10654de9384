// Command lines and the arguments the game's C runtime splits them into: the table that the
// splitter's unit test and the launcher's end-to-end test under Wine both check.
#pragma once

#include <string>
#include <vector>

namespace qvn::testing {

struct CommandLineCase {
  std::string line;
  std::vector<std::string> arguments;  // the program name first
};

inline const std::vector<CommandLineCase>& WindowsCommandLineCases() {
  static const std::vector<CommandLineCase> cases = {
      {R"(launcher.exe)", {"launcher.exe"}},
      {R"("C:\Program Files\Q\launcher.exe" --map "two words")",
       {R"(C:\Program Files\Q\launcher.exe)", "--map", "two words"}},
      // The program name: quotes toggle and vanish, backslashes are plain.
      {R"(C:\q\"x y"\launcher.exe a)", {R"(C:\q\x y\launcher.exe)", "a"}},
      {R"("C:\a b\" x)", {R"(C:\a b\)", "x"}},
      {R"(" leading"blank x)", {" leadingblank", "x"}},
      // Arguments: blanks between them, never inside quotes.
      {"l  a\t\tb \t", {"l", "a", "b"}},
      {R"(l a"b c"d e)", {"l", "ab cd", "e"}},
      {R"(l "" x "")", {"l", "", "x", ""}},
      {R"(l "unterminated quote)", {"l", "unterminated quote"}},
      {"l a\nb\vc", {"l", "a\nb\vc"}},
      // Backslashes: plain unless a quote follows.
      {R"(l a\\b c\ \\\\)", {"l", R"(a\\b)", R"(c\)", R"(\\\\)"}},
      {R"(l a\"b a\\"b c" a\\\"b)", {"l", R"(a"b)", R"(a\b c)", R"(a\"b)"}},
      {R"(l "c d\\" "e\"f")", {"l", R"(c d\)", R"(e"f)"}},
      // "" inside quotes: a literal quote, and the quoted run goes on (CommandLineToArgvW would
      // end it there).
      {R"(l "a""b c" d)", {"l", R"(a"b c)", "d"}},
      {R"(l """" """a b""" x""y)", {"l", R"(")", R"("a b")", "xy"}},
      {R"(l "\\"" z)", {"l", R"(\" z)"}},
      // Text beyond ASCII, and an unpaired surrogate (WTF-8), pass through.
      {"l J\xC3\xB6rg \"\xED\xA0\x80 x\" \xF0\x9F\x8E\xAE",
       {"l", "J\xC3\xB6rg", "\xED\xA0\x80 x", "\xF0\x9F\x8E\xAE"}},
      // An empty line, or one starting with a blank, has an empty program name.
      {"", {""}},
      {" a b", {"", "a", "b"}},
  };
  return cases;
}

}  // namespace qvn::testing
