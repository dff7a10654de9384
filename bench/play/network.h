// The benchmark's network: three namespaces (server, router, player) joined by veth pairs,
// server 10.213.1.2 <-> 10.213.1.1 router 10.213.2.1 <-> 10.213.2.2 player. The router
// forwards; the server reaches the player's subnet by a route with `congctl cubic`. What the
// player downloads can be shaped (tbf on the router's player-side veth) and delayed (through the
// TUN device of a DelayLine, by a policy rule for what comes in from the server's side).
#pragma once

#include <string>
#include <vector>

namespace qvn::play {

// The server's address is compiled into the bench's launcher too (bench/CMakeLists.txt).
inline constexpr char kServerAddress[] = QVN_PLAY_BENCH_SERVER_ADDRESS;
inline constexpr char kPlayerAddress[] = "10.213.2.2";
// The router's TUN device that the download direction goes through while delayed.
inline constexpr char kDelayDevice[] = "pbdelay";

// The names of the benchmark's namespaces (server, router, player), from this process's id.
std::vector<std::string> BenchNamespaces();

class BenchNetwork {
 public:
  // Makes the namespaces (named after this process's id) and their links.
  BenchNetwork();
  // Kills whatever still runs in the namespaces and removes them.
  ~BenchNetwork();
  BenchNetwork(const BenchNetwork&) = delete;
  BenchNetwork& operator=(const BenchNetwork&) = delete;

  const std::string& server() const { return server_; }
  const std::string& router() const { return router_; }
  const std::string& player() const { return player_; }

  // The player's downloads at `rate` (tc's syntax, "20mbit"), or unshaped when empty.
  void Shape(const std::string& rate);
  // Sends the download direction through the delay line's device (which must exist) or not.
  void RouteThroughDelayLine(bool on);

 private:
  std::string server_, router_, player_;
  bool shaped_ = false;
  bool delayed_ = false;
};

// Moves the calling thread (never the main thread: the processes it starts must stay outside)
// into the named namespace; sockets and processes it makes from then on are in there.
void EnterNamespace(const std::string& name);

// Kills (SIGKILL) every process whose network namespace is the named one and removes the
// namespace. For the way out on a signal, and for the destructor.
void RemoveNamespace(const std::string& name);

}  // namespace qvn::play
