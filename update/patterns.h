// The two whole-text patterns that validate() applies, as hand-written checks. Each accepts
// exactly the set of its regular expression when "$" matches only at the very end of the text
// (so a trailing line break fails) and [0-9] means the ASCII digits only. Read-only; safe to use
// from any thread.
#pragma once

#include <string_view>

namespace qvn::update {

struct TextPattern {
  std::string_view expression;  // the regular expression the check stands for
  bool (*check)(std::string_view text);

  bool Matches(std::string_view text) const { return check(text); }
};

// "^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,4}$": a release version such as "1.2.3".
extern const TextPattern versionPattern;
// "^[a-f0-9]{64}$": hash text.
extern const TextPattern sha256Pattern;

}  // namespace qvn::update
