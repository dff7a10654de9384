#include "platform/queue_delay_window.h"

#include <algorithm>

namespace qvn {

std::optional<std::int64_t> QueueDelayWindow::bytes() const {
  if (unlimited_) return std::nullopt;
  return std::max(static_cast<std::int64_t>(bytes_), kSegmentsAtLeast * segment_bytes_);
}

void QueueDelayWindow::Pause() {
  bytes_ = std::max(bytes_ / 2, static_cast<double>(kMinimumBytes));
}

bool QueueDelayWindow::Due(Clock::time_point now) const {
  return !unlimited_ && (!last_ || now - *last_ >= kSampleInterval);
}

void QueueDelayWindow::Update(Clock::time_point now, Sample sample) {
  if (!Due(now)) return;
  if (!first_) first_ = now;
  segment_bytes_ = std::max(segment_bytes_, sample.segment_bytes);
  // The least round trip comes from the handshake and the requests, before the download's own
  // queue built up; the estimate itself can only be lower when the queue is empty.
  if (sample.least_round_trip > Microseconds::zero()) {
    base_ = std::min(base_, sample.least_round_trip);
  }
  if (sample.round_trip <= Microseconds::zero()) {
    if (now - *first_ >= kNoRoundTripsFor) unlimited_ = true;
    return;
  }
  base_ = std::min(base_, sample.round_trip);
  queueing_delay_ = sample.round_trip - base_;
  const Clock::duration step = last_ ? std::min(now - *last_, kLongestStep) : Clock::duration{};
  last_ = now;
  // How far off the target, from +1 (no queue) to -1 (a queue of twice the target or more).
  const double off = std::clamp(
      1.0 - static_cast<double>(queueing_delay_.count()) / static_cast<double>(kTarget.count()),
      -1.0, 1.0);
  // Changes compound once per round trip; a step longer than the round trip counts as one.
  const double round_trips =
      static_cast<double>(step.count()) /
      static_cast<double>(std::max<Clock::duration>(step, sample.round_trip).count());
  bytes_ *= 1.0 + kGainPerRoundTrip * off * round_trips;
  bytes_ =
      std::clamp(bytes_, static_cast<double>(kMinimumBytes), static_cast<double>(kMaximumBytes));
}

}  // namespace qvn
