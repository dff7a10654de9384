// A one-line progress display on standard error, shown only when it is a terminal: a file in
// a log or a pipe gets no carriage returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvn::release_tool {

class Progress {
 public:
  // `label` names the work ("hashing game.pck"); `total` is its size in bytes. Files smaller
  // than kMinBytes finish too fast to be worth a display.
  Progress(std::string label, std::int64_t total);
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Shows `done` of the total, redrawing only when the whole percentage changes.
  void Show(std::int64_t done);

  static constexpr std::int64_t kMinBytes = 16 * 1024 * 1024;

 private:
  std::string label_;
  std::int64_t total_;
  bool enabled_;
  int shown_ = -1;
  std::size_t width_ = 0;  // characters of the line shown last
};

}  // namespace qvn::release_tool
