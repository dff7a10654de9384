// The benchmark's ways out that skip its destructors: SIGINT, SIGTERM and SIGHUP (a thread
// waits for them) and std::terminate. Either runs the cleanup it was given (kill what runs in
// the namespaces, remove them and the files) before ending the process. Make it first, before
// any other thread, so that every thread leaves those signals to it; one at a time.
#pragma once

#include <functional>
#include <thread>

namespace qvn::play {

class SignalCleanup {
 public:
  explicit SignalCleanup(std::function<void()> cleanup);
  // The thread stays (the process ends without waiting for it); std::terminate no longer
  // cleans up.
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
};

}  // namespace qvn::play
