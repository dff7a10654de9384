// A delay line for one direction of the benchmark's network: a TUN device in the router's
// namespace. Every packet the router sends into the device is read, held for the delay, and
// written back into the device in the order it came, whence the router forwards it on by its
// main table. Runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace qvn::play {

class DelayLine {
 public:
  // Makes the device `device` in namespace `ns` and starts holding packets for `delay`.
  DelayLine(const std::string& ns, const std::string& device, std::chrono::microseconds delay);
  // Stops the thread; the device goes with its descriptor.
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  // For packets read from now on.
  void SetDelay(std::chrono::microseconds delay) { delay_us_ = delay.count(); }

  std::uint64_t packets() const { return packets_; }
  // Packets that could not be written back in time (the thread fell behind by over 1 ms).
  std::uint64_t late() const { return late_; }

 private:
  void Loop();

  int tun_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<std::int64_t> delay_us_;
  std::atomic<std::uint64_t> packets_ = 0;
  std::atomic<std::uint64_t> late_ = 0;
  std::thread thread_;
};

}  // namespace qvn::play
