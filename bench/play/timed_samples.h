// Measurements kept with the time each was taken, written by one thread and read by another.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace qvn::play {

class TimedSamples {
 public:
  using Clock = std::chrono::steady_clock;

  void Add(Clock::time_point at, double value) {
    std::lock_guard lock(mutex_);
    samples_.push_back({at, value});
  }

  // The values taken in [from, to), in order.
  std::vector<double> Between(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    std::vector<double> values;
    for (const Sample& sample : samples_) {
      if (sample.at >= from && sample.at < to) values.push_back(sample.value);
    }
    return values;
  }

 private:
  struct Sample {
    Clock::time_point at;
    double value;
  };
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
};

}  // namespace qvn::play
