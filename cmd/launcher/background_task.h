// Work on a thread of its own, which its owner waits for until a deadline at most.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace qvn::launcher {

class BackgroundTask {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Wait {
    kFinished,   // the work has returned; its thread is joined
    kAbandoned,  // the work still runs; its thread is let go and never waited for again
  };

  // Starts `work` on a new thread. `work` must own, alone or shared, everything it touches: an
  // abandoned task runs on after its owner and the frame that made it are gone.
  explicit BackgroundTask(std::function<void()> work);
  // Waits for the work to return unless the task was abandoned.
  ~BackgroundTask();

  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Waits until the work has returned or `deadline` has passed, whichever comes first; returns
  // at once when the work has already returned. Once abandoned, the process must end without
  // waiting for the thread or running exit handlers under it (EndProcessNow). Call it once.
  [[nodiscard]] Wait WaitUntil(Clock::time_point deadline);

 private:
  struct Completion;
  std::shared_ptr<Completion> completion_;
  std::thread thread_;
};

}  // namespace qvn::launcher
