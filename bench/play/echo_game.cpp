#include "bench/play/echo_game.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "bench/play/network.h"
#include "bench/play/tools.h"

namespace qvn::play {
namespace {

constexpr std::uint16_t kEchoPort = 7000;
constexpr std::size_t kMessageBytes = 32;
constexpr auto kInterval = std::chrono::milliseconds(50);

sockaddr_in ServerEndpoint() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, kServerAddress, &address.sin_addr);
  return address;
}

void NoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits until `fd` is readable or `stop` is; false when stopped.
bool Readable(int fd, int stop, int timeout_ms = -1) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  while (::poll(fds, 2, timeout_ms) < 0) {
    if (errno != EINTR) return false;
  }
  return fds[1].revents == 0 && fds[0].revents != 0;
}

// Reads exactly `bytes` unless stopped or the peer goes.
bool ReadAll(int fd, int stop, char* data, std::size_t bytes) {
  std::size_t got = 0;
  while (got < bytes) {
    if (!Readable(fd, stop)) return false;
    const ssize_t n = ::read(fd, data + got, bytes - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

EchoGame::EchoGame(const std::string& server_ns, const std::string& player_ns) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) Die("pipe2 failed");
  // The listener is made in the server's namespace before the player connects.
  std::promise<int> listening;
  server_ = std::thread([this, server_ns, &listening] {
    int listener = -1;
    try {
      EnterNamespace(server_ns);
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in address = ServerEndpoint();
      if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 4) != 0) {
        Die(std::string("echo server: ") + std::strerror(errno));
      }
      listening.set_value(listener);
    } catch (...) {
      listening.set_exception(std::current_exception());
      return;
    }
    Serve(listener);
  });
  try {
    listening.get_future().get();
  } catch (...) {
    server_.join();
    throw;
  }
  player_ = std::thread([this, player_ns] { Play(player_ns); });
}

EchoGame::~EchoGame() {
  [[maybe_unused]] auto written = ::write(stop_[1], "x", 1);
  if (player_.joinable()) player_.join();
  if (server_.joinable()) server_.join();
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void EchoGame::Serve(int listener) {
  if (Readable(listener, stop_[0])) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      NoDelay(connection);
      char message[kMessageBytes];
      while (ReadAll(connection, stop_[0], message, sizeof message) &&
             ::write(connection, message, sizeof message) == sizeof message) {
      }
      ::close(connection);
    }
  }
  ::close(listener);
}

void EchoGame::Play(const std::string& player_ns) {
  int fd = -1;
  try {
    EnterNamespace(player_ns);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = ServerEndpoint();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      Die(std::string("echo game: ") + std::strerror(errno));
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "play_bench: %s\n", failure.what());
    if (fd >= 0) ::close(fd);
    return;
  }
  NoDelay(fd);
  char message[kMessageBytes] = "stand-in game state update";
  auto next = Clock::now();
  while (true) {
    const auto sent = Clock::now();
    if (::write(fd, message, sizeof message) != sizeof message) break;
    if (!ReadAll(fd, stop_[0], message, sizeof message)) break;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    round_trips_.Add(sent, ms);
    // Every 50 ms; an echo that came back late is followed by the next at once.
    next += kInterval;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    if (wait.count() > 0) {
      if (Readable(stop_[0], -1, static_cast<int>(wait.count()))) break;
    } else {
      next = Clock::now();
    }
  }
  ::close(fd);
}

}  // namespace qvn::play
