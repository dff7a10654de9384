// The round-trip figures of a TCP connection and the cap on the window it advertises (Linux).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/queue_delay_window.h"

namespace qvn {

// The receiver's round-trip estimate (measured on the data as it arrives, from TCP timestamps
// or from how long a window takes) and the least round trip of the connection, from TCP_INFO;
// none when `socket` is not a TCP socket.
std::optional<QueueDelayWindow::Sample> ReadTcpRoundTrips(int socket);

// Caps the window that the connection advertises at `bytes` (TCP_WINDOW_CLAMP), or lifts the
// cap when `bytes` is none. Best effort: a connection that refuses keeps its window.
void CapTcpWindow(int socket, std::optional<std::int64_t> bytes);

}  // namespace qvn
