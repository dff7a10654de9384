// How much of a download may be in flight, chosen by the receiver from the queueing delay that
// the download adds on the way: the round trip above the least the path has shown.
//
// A download that fills a home link's bottleneck queue adds hundreds of milliseconds to every
// other packet through it, the player's game among them. The window (TCP's advertised window,
// or the bytes read per round trip) is what sets that queue: bytes in flight beyond what the
// path holds wait in it. So the window grows while the queueing delay is under kTarget and
// shrinks while it is over, in proportion to the distance, each by at most a quarter per round
// trip: the link stays full and its queue near kTarget, whatever the rate and base round trip.
// The sender's congestion control is not involved (a client cannot choose the server's).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qvn {

class QueueDelayWindow {
 public:
  using Clock = std::chrono::steady_clock;
  using Microseconds = std::chrono::microseconds;

  static constexpr Microseconds kTarget{5000};
  static constexpr std::int64_t kInitialBytes = 16 * 1024;
  static constexpr std::int64_t kMinimumBytes = 4 * 1024;
  static constexpr std::int64_t kSegmentsAtLeast = 4;
  static constexpr std::int64_t kMaximumBytes = 8 * 1024 * 1024;
  // A transport that gives no round trips within this much of the first sample is not held
  // back at all: with nothing to go by, the window would otherwise stay at its start.
  static constexpr Clock::duration kNoRoundTripsFor = std::chrono::seconds(1);

  // What the transport knows of the path at one moment: its current round-trip estimate, the
  // least round trip it has seen and the size of its segments (zero where it has none yet).
  struct Sample {
    Microseconds round_trip{0};
    Microseconds least_round_trip{0};
    std::int64_t segment_bytes = 0;
  };

  // The window now, never under kSegmentsAtLeast of the largest segments seen (a sender that
  // may not send a whole segment waits for a timer, which stalls the download; loopback's are
  // 64 KiB); none when nothing holds the download back.
  std::optional<std::int64_t> bytes() const;

  // Whether a sample taken at `now` would be used: samples closer together than
  // kSampleInterval are not (the transport's own estimate moves no faster), nor any once the
  // window is lifted.
  bool Due(Clock::time_point now) const;

  // Takes the transport's sample at `now`.
  void Update(Clock::time_point now, Sample sample);

  // The download pauses (a response ends, the next request follows): halves the window, so that
  // what the sender may send at once when the download resumes, before any round trip is
  // measured, queues for half as long. Growth takes it back within a few round trips.
  void Pause();

  // The queueing delay of the latest sample (for figures and tests).
  Microseconds queueing_delay() const { return queueing_delay_; }

 private:
  static constexpr Clock::duration kSampleInterval = std::chrono::milliseconds(5);
  // A gap between samples (between two requests, say) counts as this much at most.
  static constexpr Clock::duration kLongestStep = std::chrono::milliseconds(100);
  static constexpr double kGainPerRoundTrip = 0.25;

  double bytes_ = kInitialBytes;
  std::int64_t segment_bytes_ = 0;
  bool unlimited_ = false;
  std::optional<Clock::time_point> first_;
  std::optional<Clock::time_point> last_;
  Microseconds base_ = Microseconds::max();
  Microseconds queueing_delay_{0};
};

}  // namespace qvn
