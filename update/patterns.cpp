// Hand-written whole-text checks; no regular expression engine is needed for two fixed shapes.
#include "update/patterns.h"

#include <cstddef>

namespace qvn::update {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes a run of digits from the front of `text`; true when its length is within the bounds.
bool TakeDigits(std::string_view& text, std::size_t min, std::size_t max) {
  std::size_t count = 0;
  while (count < text.size() && IsDigit(text[count])) ++count;
  text.remove_prefix(count);
  return count >= min && count <= max;
}

bool TakeDot(std::string_view& text) {
  if (text.empty() || text.front() != '.') return false;
  text.remove_prefix(1);
  return true;
}

bool IsVersion(std::string_view text) {
  return TakeDigits(text, 1, 3) && TakeDot(text) && TakeDigits(text, 1, 3) && TakeDot(text) &&
         TakeDigits(text, 1, 4) && text.empty();
}

bool IsHashText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace

const TextPattern versionPattern{R"(^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,4}$)", IsVersion};
const TextPattern sha256Pattern{"^[a-f0-9]{64}$", IsHashText};

}  // namespace qvn::update
