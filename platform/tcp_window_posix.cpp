#include "platform/tcp_window_posix.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstddef>

namespace qvn {

std::optional<QueueDelayWindow::Sample> ReadTcpRoundTrips(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  QueueDelayWindow::Sample sample;
  sample.round_trip = QueueDelayWindow::Microseconds(info.tcpi_rcv_rtt);
  sample.segment_bytes = std::max(info.tcpi_rcv_mss, info.tcpi_advmss);
  // Older kernels fill less of the structure; the least round trip is then unknown.
  if (size >= offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt) {
    sample.least_round_trip = QueueDelayWindow::Microseconds(info.tcpi_min_rtt);
  }
  return sample;
}

void CapTcpWindow(int socket, std::optional<std::int64_t> bytes) {
  // A cap far above any buffer the kernel grants lifts it (zero is refused once connected).
  const int value =
      static_cast<int>(std::min<std::int64_t>(bytes.value_or(INT_MAX / 2), INT_MAX / 2));
  static_cast<void>(::setsockopt(socket, IPPROTO_TCP, TCP_WINDOW_CLAMP, &value, sizeof value));
}

}  // namespace qvn
