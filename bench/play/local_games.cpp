#include "bench/play/local_games.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "bench/play/tools.h"

namespace qvn::play {
namespace {

constexpr std::size_t kSaveBytes = 64 * 1024;
constexpr auto kSaveInterval = std::chrono::milliseconds(100);

// One unit of game work: a fixed run of integer mixing (about a millisecond), its result kept
// so that the compiler cannot drop it.
std::uint64_t WorkUnit(std::uint64_t state) {
  for (int i = 0; i < 400000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
  }
  return state;
}

}  // namespace

CpuGame::CpuGame(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      std::uint64_t state = 0x9E3779B97F4A7C15ull + i;
      while (!stop_) {
        state = WorkUnit(state);
        ++units_;
      }
      volatile std::uint64_t sink = state;
      (void)sink;
    });
  }
  counter_ = std::thread([this] {
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        counts_.push_back({Clock::now(), units_.load()});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

CpuGame::~CpuGame() {
  stop_ = true;
  counter_.join();
  for (std::thread& thread : threads_) thread.join();
}

double CpuGame::Rate(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mutex_);
  const Count* first = nullptr;
  const Count* last = nullptr;
  for (const Count& count : counts_) {
    if (count.at < from) continue;
    if (count.at >= to) break;
    if (first == nullptr) first = &count;
    last = &count;
  }
  if (first == nullptr || last == first) return 0;
  return static_cast<double>(last->units - first->units) /
         std::chrono::duration<double>(last->at - first->at).count();
}

SaveGame::SaveGame(std::filesystem::path file) : file_(std::move(file)) {
  thread_ = std::thread([this] { Loop(); });
}

SaveGame::~SaveGame() {
  stop_ = true;
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

void SaveGame::Loop() {
  const std::string state(kSaveBytes, 's');
  auto next = Clock::now();
  while (!stop_) {
    const auto start = Clock::now();
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool saved = fd >= 0 &&
                 ::write(fd, state.data(), state.size()) == static_cast<ssize_t>(state.size()) &&
                 ::fsync(fd) == 0;
    if (fd >= 0) saved = ::close(fd) == 0 && saved;
    if (saved) {
      saves_.Add(start, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Every 100 ms; a save that took longer is followed by the next at once.
    next += kSaveInterval;
    if (next > Clock::now()) {
      std::this_thread::sleep_until(next);
    } else {
      next = Clock::now();
    }
  }
}

}  // namespace qvn::play
