#include "bench/play/signal_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace qvn::play {
namespace {

std::mutex cleanup_mutex;
std::function<void()>* installed_cleanup = nullptr;

// Runs the installed cleanup once, whichever way out comes first.
void RunCleanup() {
  std::lock_guard lock(cleanup_mutex);
  if (installed_cleanup == nullptr) return;
  (*installed_cleanup)();
  installed_cleanup = nullptr;
}

sigset_t EndingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

SignalCleanup::SignalCleanup(std::function<void()> cleanup) {
  {
    std::lock_guard lock(cleanup_mutex);
    installed_cleanup = new std::function<void()>(std::move(cleanup));
  }
  std::set_terminate([] {
    std::fprintf(stderr, "play_bench: terminated, removing what the benchmark made\n");
    RunCleanup();
    std::abort();
  });
  const sigset_t signals = EndingSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    if (sigwait(&signals, &received) != 0) return;
    std::fprintf(stderr, "play_bench: signal %d, removing what the benchmark made\n", received);
    RunCleanup();
    ::_exit(128 + received);
  }).detach();
}

SignalCleanup::~SignalCleanup() {
  std::set_terminate(nullptr);
  std::lock_guard lock(cleanup_mutex);
  delete installed_cleanup;
  installed_cleanup = nullptr;
}

}  // namespace qvn::play
