// The network side of the stand-in game: every 50 ms it sends 32 bytes over TCP (TCP_NODELAY)
// to an echo server in the server's namespace and records how long the echo took to come back.
// The server and the player each run on a thread of their own in their namespaces, from
// construction until destruction, over one connection.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/play/timed_samples.h"

namespace qvn::play {

using Clock = std::chrono::steady_clock;

class EchoGame {
 public:
  EchoGame(const std::string& server_ns, const std::string& player_ns);
  ~EchoGame();
  EchoGame(const EchoGame&) = delete;
  EchoGame& operator=(const EchoGame&) = delete;

  // Round trips in milliseconds of the echoes sent within [from, to).
  std::vector<double> RoundTrips(Clock::time_point from, Clock::time_point to) const {
    return round_trips_.Between(from, to);
  }

 private:
  void Serve(int listener);
  void Play(const std::string& player_ns);

  int stop_[2] = {-1, -1};
  TimedSamples round_trips_;
  std::thread server_;
  std::thread player_;
};

}  // namespace qvn::play
