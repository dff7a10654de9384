// Where the reporting child (tests/fixtures/reporting_child.cpp) lies, beside the test
// program, and the text of its pattern step.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/self.h"

namespace qvn::testing {

#ifdef QVN_REPORTING_CHILD_NAME
inline std::filesystem::path ReportingChildPath() {
  return ExecutablePath().value().parent_path() / QVN_REPORTING_CHILD_NAME;
}
#endif

// `size` bytes that show a lost, doubled or misplaced piece: each position's byte depends on
// where in the text it is.
inline std::string PatternText(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

}  // namespace qvn::testing
