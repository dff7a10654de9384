/*
 * Draws a one-line percentage on standard error by rewriting the same line after a carriage
 * return, and blanks that line when the object is destroyed.
 */
#include "cmd/qvn-release/progress.h"

#include <cstdio>

#include "platform/self.h"

namespace qvn::release_tool {

Progress::Progress(std::string label, std::int64_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(total >= kMinBytes && StandardErrorIsTerminal()) {}

Progress::~Progress() {
  // Spaces over the last line rather than an escape sequence, which not every console knows.
  if (enabled_ && shown_ >= 0) std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
}

void Progress::Show(std::int64_t done) {
  if (!enabled_ || total_ <= 0) return;
  const int percent = static_cast<int>(done * 100 / total_);
  if (percent == shown_) return;
  shown_ = percent;
  // The count fprintf returns includes the leading carriage return, so width_ is one more than the
  // visible text and the destructor's spaces cover all of it.
  const int width =
      std::fprintf(stderr, "\r%s %3d%% (%lld of %lld MiB)", label_.c_str(), percent,
                   static_cast<long long>(done >> 20), static_cast<long long>(total_ >> 20));
  if (width > 0) width_ = static_cast<std::size_t>(width);
  std::fflush(stderr);
}

}  // namespace qvn::release_tool
