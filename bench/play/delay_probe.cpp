#include "bench/play/delay_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <thread>

#include "bench/play/network.h"
#include "bench/play/tools.h"

namespace qvn::play {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kProbePort = 7001;

struct Datagram {
  std::int64_t sequence;
  std::int64_t sent_ns;
};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

sockaddr_in Endpoint(const char* host) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kProbePort);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

}  // namespace

ProbeResult ProbeDownloadPath(const std::string& server_ns, const std::string& player_ns,
                              int datagrams) {
  std::promise<void> bound;
  auto bound_future = bound.get_future();
  ProbeResult result;
  result.sent = datagrams;
  std::thread receiver([&] {
    int fd = -1;
    try {
      EnterNamespace(player_ns);
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = Endpoint(kPlayerAddress);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Die(std::string("probe receiver: ") + std::strerror(errno));
      }
      bound.set_value();
    } catch (...) {
      bound.set_exception(std::current_exception());
      if (fd >= 0) ::close(fd);
      return;
    }
    std::int64_t highest = -1;
    // Until a second has passed without a datagram.
    pollfd readable{fd, POLLIN, 0};
    while (::poll(&readable, 1, 1000) > 0) {
      Datagram datagram{};
      if (::recv(fd, &datagram, sizeof datagram, 0) != sizeof datagram) continue;
      result.one_way_ms.push_back(static_cast<double>(NowNs() - datagram.sent_ns) / 1e6);
      if (datagram.sequence < highest) ++result.out_of_order;
      highest = std::max(highest, datagram.sequence);
      if (datagram.sequence == datagrams - 1) break;
    }
    ::close(fd);
  });
  try {
    bound_future.get();
  } catch (...) {
    receiver.join();
    throw;
  }
  std::thread sender([&] {
    try {
      EnterNamespace(server_ns);
    } catch (const std::exception&) {
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Endpoint(kPlayerAddress);
    for (int i = 0; i < datagrams; ++i) {
      const Datagram datagram{i, NowNs()};
      ::sendto(fd, &datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
      // Bursts of ten back to back, so that a line that reorders would show it.
      if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  });
  sender.join();
  receiver.join();
  return result;
}

}  // namespace qvn::play
