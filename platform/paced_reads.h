// Reads of a download spaced to a window's bytes per round trip. Where the receiver cannot set
// the window that its connection advertises (WinHTTP owns its socket), what it leaves unread
// fills the system's receive buffer, whose free space is that window: the sender then follows
// the pace of the reads, and the bottleneck's queue stays as small as the window allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qvn {

class PacedReads {
 public:
  using Clock = std::chrono::steady_clock;

  struct Next {
    std::size_t bytes = 0;   // what may be read now (0: none yet)
    Clock::duration wait{};  // otherwise, how long until it may
  };

  // The next read of at most `want` bytes at `now`, with `window` bytes allowed per
  // `round_trip`. The allowance grows with time at that rate and holds one window at most, so a
  // pause (between requests, say) never lets a burst beyond one window through.
  Next Take(Clock::time_point now, std::int64_t window, std::chrono::microseconds round_trip,
            std::size_t want);

 private:
  double allowance_ = -1;  // bytes; below zero until the first read
  Clock::time_point last_{};
};

}  // namespace qvn
