// The child between fork and exec: standard streams on the null device (standard output on the
// pipe to the launcher when asked for, standard error on its file), nothing else of the
// launcher inherited, the checked program executed from its descriptor.
#include "platform/process_fork_posix.h"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/background_priority.h"

namespace qvn::posix {
namespace {

// Closes every descriptor from `first` to `last`, both included.
void CloseRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Kernels before 5.9: one at a time, up to the descriptor limit.
  rlimit limit{};
  unsigned top = last;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    top = limit.rlim_cur < last ? static_cast<unsigned>(limit.rlim_cur) : last;
  }
  for (unsigned fd = first; fd <= top && fd < 1u << 20; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

void LowerToBackground() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && nice < kBackgroundNice) ::setpriority(PRIO_PROCESS, 0, kBackgroundNice);
  // Not the idle class the starting thread may have: class "none" is best effort at the level
  // of the nice value.
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0));
}

void ExitReporting(int report, int error) {
  [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
  ::_exit(127);
}

int LiftAboveStandardStreams(int* const* fds, int count) {
  for (int i = 0; i < count; ++i) {
    int& fd = *fds[i];
    if (fd >= 0 && fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return errno;
      fd = moved;
    }
  }
  return 0;
}

void CloseAllBut(const int* keep, int count) {
  // Sorted, without duplicates or -1 entries: the gaps between them are closed.
  constexpr int kMost = 8;
  unsigned sorted[kMost];
  int kept = 0;
  for (int i = 0; i < count && kept < kMost; ++i) {
    if (keep[i] < 3) continue;
    const unsigned fd = static_cast<unsigned>(keep[i]);
    int at = kept;
    while (at > 0 && sorted[at - 1] > fd) --at;
    if (at > 0 && sorted[at - 1] == fd) continue;
    for (int j = kept; j > at; --j) sorted[j] = sorted[j - 1];
    sorted[at] = fd;
    ++kept;
  }
  unsigned next = 3;
  for (int i = 0; i < kept; ++i) {
    if (sorted[i] > next) CloseRange(next, sorted[i] - 1);
    next = sorted[i] + 1;
  }
  CloseRange(next, ~0U);
}

void RunChild(ChildPlan plan) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  if (plan.background) LowerToBackground();

  // A launcher started with closed standard streams may hold what the child needs on 0 to 2:
  // lift those above before the standard streams are replaced.
  int* const needed[] = {&plan.report,      &plan.executable, &plan.directory,
                         &plan.null_device, &plan.error_file, &plan.output};
  if (int error = LiftAboveStandardStreams(needed, 6); error != 0) {
    ExitReporting(plan.report, error);
  }
  if (plan.own_group && ::setpgid(0, 0) != 0) ExitReporting(plan.report, errno);
  if (plan.directory >= 0) {
    if (::fchdir(plan.directory) != 0) ExitReporting(plan.report, errno);
  } else if (plan.directory_path[0] != '\0' && ::chdir(plan.directory_path) != 0) {
    ExitReporting(plan.report, errno);
  }
  const int output_stream = plan.output >= 0 ? plan.output : plan.null_device;
  const int error_stream = plan.error_file >= 0 ? plan.error_file : plan.null_device;
  if (::dup2(plan.null_device, 0) < 0 || ::dup2(output_stream, 1) < 0 ||
      ::dup2(error_stream, 2) < 0) {
    ExitReporting(plan.report, errno);
  }
  // Nothing else of the launcher reaches the child: not the lock, not the HTTP client's
  // sockets, not another thread's files, not a supervisor's own descriptors, whether
  // close-on-exec or not. The report pipe is close-on-exec and goes with a successful exec.
  const int keep[] = {plan.report, plan.executable};
  CloseAllBut(keep, 2);

  if (plan.executable >= 0) {
    if (plan.script && ::fcntl(plan.executable, F_SETFD, 0) != 0) {
      ExitReporting(plan.report, errno);
    }
    ::fexecve(plan.executable, plan.argv, plan.envp);
  } else {
    ::execve(plan.path, plan.argv, plan.envp);
  }
  ExitReporting(plan.report, errno);
}

}  // namespace qvn::posix
