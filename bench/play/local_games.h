// The stand-in game's use of the machine beside the update pass: its CPU (a thread per core
// doing fixed units of work) and its saves (64 KiB written and flushed every 100 ms). Each runs
// from construction until destruction and keeps what it measured with the time of each step.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/play/timed_samples.h"

namespace qvn::play {

using Clock = std::chrono::steady_clock;

class CpuGame {
 public:
  explicit CpuGame(unsigned threads);
  ~CpuGame();
  CpuGame(const CpuGame&) = delete;
  CpuGame& operator=(const CpuGame&) = delete;

  // Units per second done over all threads in [from, to), from counts taken every 20 ms.
  double Rate(Clock::time_point from, Clock::time_point to) const;

 private:
  struct Count {
    Clock::time_point at;
    std::uint64_t units;
  };

  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> units_ = 0;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::vector<Count> counts_;
  std::thread counter_;
};

class SaveGame {
 public:
  explicit SaveGame(std::filesystem::path file);
  ~SaveGame();
  SaveGame(const SaveGame&) = delete;
  SaveGame& operator=(const SaveGame&) = delete;

  // Milliseconds each save took (open, write, fsync, close), of the saves begun in [from, to).
  std::vector<double> SaveTimes(Clock::time_point from, Clock::time_point to) const {
    return saves_.Between(from, to);
  }

 private:
  void Loop();

  std::filesystem::path file_;
  std::atomic<bool> stop_ = false;
  TimedSamples saves_;
  std::thread thread_;
};

}  // namespace qvn::play
