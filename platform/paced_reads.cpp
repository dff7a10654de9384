#include "platform/paced_reads.h"

#include <algorithm>
#include <cmath>

namespace qvn {

PacedReads::Next PacedReads::Take(Clock::time_point now, std::int64_t window,
                                  std::chrono::microseconds round_trip, std::size_t want) {
  const auto window_bytes = static_cast<double>(std::max<std::int64_t>(window, 1));
  // Bytes per microsecond; a round trip shorter than a millisecond counts as one, so that a
  // path with next to no delay is not paced to bursts of microseconds.
  const double rate =
      window_bytes / static_cast<double>(std::max<std::int64_t>(round_trip.count(), 1000));
  if (allowance_ < 0) {
    allowance_ = window_bytes;
  } else {
    const auto elapsed = std::chrono::duration<double, std::micro>(now - last_).count();
    allowance_ = std::min(window_bytes, allowance_ + rate * std::max(0.0, elapsed));
  }
  last_ = now;
  const double read = std::min(static_cast<double>(want), window_bytes);
  if (allowance_ >= read) {
    allowance_ -= read;
    return {static_cast<std::size_t>(read), {}};
  }
  const double missing_us = std::ceil((read - allowance_) / rate);
  return {0, std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double, std::micro>(missing_us))};
}

}  // namespace qvn
