// The supervisor of a run that must leave nothing behind (KillScope::kGroup). A process group
// is not enough: a helper the program starts can call setsid() or setpgid() and leave it. What
// no process can leave is its ancestry, so the supervisor makes itself a child subreaper: every
// orphan of the run is handed to it instead of to init, and at the end it kills its children
// until none is left. Forked from the launcher without an exec: async-signal-safe calls only.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_fork_posix.h"

namespace qvn::posix {
namespace {

// Children killed per round; the rounds go on until none is left.
constexpr int kBatch = 1024;
// The exit code when the run was ended before its program ended: that of a SIGKILL.
constexpr int kEndedEarly = 128 + SIGKILL;
// Signals that end a process by default: sent to the supervisor, they end the run with it
// rather than leave it behind. The launcher's death arrives as SIGTERM too.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};
constexpr int kLauncherDeathSignal = SIGTERM;

// The digits of `value` at `out`; returns the end.
char* WriteNumber(char* out, unsigned long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// A decimal process id, or -1 for any other text.
pid_t ParseId(const char* text) {
  if (*text == '\0') return -1;
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > 1L << 40) return -1;
    value = value * 10 + (*text - '0');
  }
  return static_cast<pid_t>(value);
}

// The parent's id from /proc/<pid>/stat ("pid (name) state ppid ..."; the name may hold any
// character, so the state follows the last ')'), or -1.
pid_t ParentOf(int proc, pid_t pid) {
  char path[32];
  char* end = WriteNumber(path, static_cast<unsigned long>(pid));
  const char kStat[] = "/stat";
  for (char c : kStat) *end++ = c;  // with its terminating NUL
  int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[256];
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  ssize_t close_paren = -1;
  for (ssize_t i = 0; i < got; ++i) {
    if (text[i] == ')') close_paren = i;
  }
  // ") S 1234 ": the parent's id starts four characters after the parenthesis.
  if (close_paren < 0 || close_paren + 4 >= got) return -1;
  long parent = 0;
  for (ssize_t i = close_paren + 4; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    parent = parent * 10 + (text[i] - '0');
  }
  return static_cast<pid_t>(parent);
}

// Kills and reaps every process under the supervisor: its children, and with each round the
// orphans that the killed ones leave, which the kernel hands to the supervisor as their
// subreaper. A process that keeps forking cannot outrun this: a killed process forks no more,
// and what it forked before is a child of the next round. Ends when none is left, or when those
// left cannot be killed (a program of another account that a child started: the supervisor
// can do nothing about it); a child cannot be reaped by anyone else, so its id is never reused
// between the listing and the kill.
void EndAll(ChildLister& children) {
  pid_t ids[kBatch];
  while (true) {
    const int count = children.List(ids, kBatch);
    int killed = 0;
    for (int i = 0; i < count; ++i) {
      if (::kill(ids[i], SIGKILL) == 0) ids[killed++] = ids[i];
    }
    if (killed == 0) break;
    for (int i = 0; i < killed; ++i) {
      while (::waitpid(ids[i], nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Whether a signal read from the signal descriptor asks the run to end. The one signal the
// launcher itself sends is the death signal, also sent when only the thread that forked the
// supervisor ends; while the launcher is still the parent, that one is ignored.
bool EndsTheRun(const signalfd_siginfo& info, pid_t launcher) {
  if (info.ssi_signo == SIGCHLD) return false;
  return !(info.ssi_signo == kLauncherDeathSignal && static_cast<pid_t>(info.ssi_pid) == launcher &&
           ::getppid() == launcher);
}

}  // namespace

ChildLister::ChildLister(Source preferred) : self_(::getpid()) {
  if (preferred == Source::kKernelList) {
    children_ = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  }
  if (children_ < 0) proc_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ChildLister::~ChildLister() {
  if (children_ >= 0) ::close(children_);
  if (proc_ >= 0) ::close(proc_);
}

int ChildLister::List(pid_t* ids, int capacity) {
  if (children_ >= 0) return ListFromKernel(ids, capacity);
  if (proc_ >= 0) return ScanProc(ids, capacity);
  return -1;
}

// "123 456 ": read afresh from the start each time.
int ChildLister::ListFromKernel(pid_t* ids, int capacity) {
  if (::lseek(children_, 0, SEEK_SET) < 0) return -1;
  char text[4096];
  int count = 0;
  long value = -1;  // the number being read, across reads
  while (count < capacity) {
    ssize_t got = ::read(children_, text, sizeof text);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    for (ssize_t i = 0; i < got && count < capacity; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        value = (value < 0 ? 0 : value * 10) + (text[i] - '0');
      } else {
        if (value > 0) ids[count++] = static_cast<pid_t>(value);
        value = -1;
      }
    }
  }
  if (value > 0 && count < capacity) ids[count++] = static_cast<pid_t>(value);
  return count;
}

int ChildLister::ScanProc(pid_t* ids, int capacity) {
  if (::lseek(proc_, 0, SEEK_SET) < 0) return -1;
  alignas(dirent64) char entries[4096];
  int count = 0;
  while (count < capacity) {
    ssize_t got = ::getdents64(proc_, entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    for (ssize_t at = 0; at < got && count < capacity;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const pid_t pid = ParseId(entry->d_name);
      if (pid > 0 && ParentOf(proc_, pid) == self_) ids[count++] = pid;
    }
  }
  return count;
}

void RunSupervisor(ChildPlan plan) {
  // SIGCHLD and the ending signals are read from a descriptor, never delivered.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int signal : kEndingSignals) sigaddset(&handled, signal);
  ::sigprocmask(SIG_SETMASK, &handled, nullptr);
  // Ended children must wait to be reaped here, even if the launcher was started with SIGCHLD
  // ignored (which would have the system reap them unseen).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &default_action, nullptr);

  if (::prctl(PR_SET_PDEATHSIG, kLauncherDeathSignal) != 0 ||
      ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    ExitReporting(plan.report, errno);
  }
  // Ended before the death signal was set: nobody waits for this run, so it does not start.
  if (::getppid() != plan.launcher) ::_exit(kEndedEarly);
  // Before the program is forked: it, and all it starts, begin at the supervisor's priority.
  if (plan.background) LowerToBackground();

  // The supervisor holds nothing of the launcher either: its standard streams are the null
  // device, and only what the program needs stays open.
  int* const needed[] = {&plan.report,     &plan.executable, &plan.directory, &plan.null_device,
                         &plan.error_file, &plan.control,    &plan.output};
  if (int error = LiftAboveStandardStreams(needed, 7); error != 0) {
    ExitReporting(plan.report, error);
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (::dup2(plan.null_device, stream) < 0) ExitReporting(plan.report, errno);
  }
  const int keep[] = {plan.report,     plan.executable, plan.directory, plan.null_device,
                      plan.error_file, plan.control,    plan.output};
  CloseAllBut(keep, 7);

  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) ExitReporting(plan.report, errno);
  ChildLister children;
  if (!children.ok()) ExitReporting(plan.report, errno);

  // The program, started as RunChild starts any child. It dies with the supervisor, should
  // the supervisor itself be killed (its orphans then go to the next subreaper up).
  const pid_t supervisor = ::getpid();
  const pid_t program = ::_Fork();
  if (program < 0) ExitReporting(plan.report, errno);
  if (program == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ExitReporting(plan.report, errno);
    if (::getppid() != supervisor) ::_exit(kEndedEarly);
    RunChild(plan);
  }
  // Set from both sides, so that the group exists before either goes on.
  if (plan.own_group) ::setpgid(program, program);
  ::close(plan.report);
  // The program's standard output is the program's alone: held here, its reader would wait
  // for the supervisor's end rather than the program's.
  if (plan.output >= 0) ::close(plan.output);

  int status = 0;
  bool ended = false;  // the program ended by itself
  bool stop = false;   // the launcher asked for the end, or is gone
  while (!ended && !stop) {
    pollfd watched[2] = {{plan.control, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      stop = errno != EINTR;
      continue;
    }
    // Data, end of file or an error on the launcher's socket: end the run.
    if (watched[0].revents != 0) stop = true;
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (EndsTheRun(info, plan.launcher)) stop = true;
    }
    // Orphans that ended are reaped as they go; the program's end ends the wait.
    int reaped_status = 0;
    for (pid_t reaped; (reaped = ::waitpid(-1, &reaped_status, WNOHANG)) > 0;) {
      if (reaped == program) {
        status = reaped_status;
        ended = true;
      }
    }
  }
  // The program's group first, in one call, while its id still names it.
  if (!ended) {
    if (plan.own_group) ::kill(-program, SIGKILL);
    ::kill(program, SIGKILL);
  }
  EndAll(children);
  ::_exit(ended ? static_cast<int>(ExitCode(status)) : kEndedEarly);
}

}  // namespace qvn::posix
