#include "bench/play/delay_line.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <vector>

#include "bench/play/network.h"
#include "bench/play/tools.h"

namespace qvn::play {
namespace {

using Clock = std::chrono::steady_clock;

struct HeldPacket {
  Clock::time_point due;
  std::vector<char> bytes;
};

}  // namespace

DelayLine::DelayLine(const std::string& ns, const std::string& device,
                     std::chrono::microseconds delay)
    : delay_us_(delay.count()) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) Die("pipe2 failed");
  // The device is made in the namespace of the thread that opens it: a thread that enters the
  // router's namespace and ends, so that the loop's own thread needs no namespace.
  std::promise<int> opened;
  std::thread([&] {
    try {
      EnterNamespace(ns);
      const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) Die(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
      ifreq request{};
      request.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        const int error = errno;
        ::close(fd);
        Die("cannot make the TUN device " + device + ": " + std::strerror(error));
      }
      opened.set_value(fd);
    } catch (...) {
      opened.set_exception(std::current_exception());
    }
  }).join();
  try {
    tun_ = opened.get_future().get();
  } catch (...) {
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw;
  }
  thread_ = std::thread([this] { Loop(); });
}

DelayLine::~DelayLine() {
  if (thread_.joinable()) {
    [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
    thread_.join();
  }
  ::close(tun_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void DelayLine::Loop() {
  std::deque<HeldPacket> held;
  std::vector<char> buffer(65536);
  while (true) {
    // ppoll sleeps to the microsecond (poll only to the millisecond).
    timespec timeout{};
    timespec* until_due = nullptr;
    if (!held.empty()) {
      const auto wait = std::max(Clock::duration::zero(), held.front().due - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      until_due = &timeout;
    }
    pollfd fds[2] = {{tun_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::ppoll(fds, 2, until_due, nullptr) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    while (true) {
      const ssize_t got = ::read(tun_, buffer.data(), buffer.size());
      if (got <= 0) break;
      held.push_back({Clock::now() + std::chrono::microseconds(delay_us_.load()),
                      std::vector<char>(buffer.begin(), buffer.begin() + got)});
      ++packets_;
    }
    // In the order read, each once its time has come.
    const auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      if (now - held.front().due > std::chrono::milliseconds(1)) ++late_;
      [[maybe_unused]] auto written =
          ::write(tun_, held.front().bytes.data(), held.front().bytes.size());
      held.pop_front();
    }
  }
}

}  // namespace qvn::play
