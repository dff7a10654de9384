// POSIX backend of writing to standard output: write(2) on descriptor 1 with SIGPIPE held
// back on the calling thread; nothing else.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/posix_error.h"
#include "platform/standard_output.h"

namespace qvn {
namespace {

// Blocks SIGPIPE on the calling thread while it lives. A SIGPIPE that a write raised while it
// was blocked is taken off the thread before the old mask returns, unless one was pending
// already (someone else's, left for them), so that the write's failure stays an error value.
class HeldBackPipeSignal {
 public:
  HeldBackPipeSignal() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~HeldBackPipeSignal() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      const timespec now{};
      while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  HeldBackPipeSignal(const HeldBackPipeSignal&) = delete;
  HeldBackPipeSignal& operator=(const HeldBackPipeSignal&) = delete;

  // The write failed with EPIPE: the thread has a SIGPIPE pending.
  void Raised() { raised_ = true; }

 private:
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

}  // namespace

Status WriteStandardOutput(std::string_view text) {
  HeldBackPipeSignal held_back;
  while (!text.empty()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, text.data(), text.size());
    if (wrote < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EPIPE) held_back.Raised();
      return Fail(PosixError("write standard output", error));
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace qvn
