#include "cmd/launcher/background_task.h"

#include <condition_variable>
#include <mutex>

#include "platform/scope_exit.h"

namespace qvn::launcher {

// Shared by the owner and the thread, so that either may go first. A mutex and a condition
// variable, not a latch or an atomic wait: MinGW's runtime can miss their wake-up.
struct BackgroundTask::Completion {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
};

BackgroundTask::BackgroundTask(std::function<void()> work)
    : completion_(std::make_shared<Completion>()) {
  thread_ = std::thread([completion = completion_, work = std::move(work)] {
    ScopeExit finished([&] {
      std::lock_guard lock(completion->mutex);
      completion->finished = true;
      completion->changed.notify_all();
    });
    work();
  });
}

BackgroundTask::~BackgroundTask() {
  if (thread_.joinable()) thread_.join();
}

BackgroundTask::Wait BackgroundTask::WaitUntil(Clock::time_point deadline) {
  bool finished;
  {
    std::unique_lock lock(completion_->mutex);
    finished =
        completion_->changed.wait_until(lock, deadline, [&] { return completion_->finished; });
  }
  if (!finished) {
    thread_.detach();
    return Wait::kAbandoned;
  }
  // The work has returned; what is left of the thread is the end of its function.
  thread_.join();
  return Wait::kFinished;
}

}  // namespace qvn::launcher
