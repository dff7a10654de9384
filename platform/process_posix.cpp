// POSIX backend of child processes: fork and exec (from a checked descriptor when given one),
// and a wait that polls a pidfd together with a wake-up pipe written when the signal is
// cancelled, bounded by the signal's deadline; a plain blocking wait when there is no signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include "platform/directory_handle.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/posix_error.h"
#include "platform/process.h"

namespace qvn {
namespace {

// Without a wake-up pipe or a pidfd the wait looks at the signal and the child this often.
constexpr int kPollFallbackMs = 10;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::uint32_t ExitCode(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255u;
}

// Milliseconds for one poll until the signal's deadline; the loop re-checks the signal after
// every poll.
int PollTimeout(const Signal& signal) {
  return static_cast<int>(MillisecondsUntil(signal.deadline(), INT_MAX));
}

// True when the file starts with "#!": the kernel then runs an interpreter that reads the
// script through /dev/fd/N, so the descriptor must stay open across the exec.
bool IsScript(int fd) {
  char start[2] = {};
  return ::pread(fd, start, sizeof start, 0) == 2 && start[0] == '#' && start[1] == '!';
}

// Everything the child needs, made before the fork: after it, in a process that may run other
// threads, the child may only make async-signal-safe calls (no allocation, no locks).
struct ChildPlan {
  int report = -1;      // write end of the close-on-exec pipe that carries an exec errno
  int executable = -1;  // the descriptor to execute, or -1: execute `path`
  bool script = false;  // keep `executable` open across the exec
  int directory = -1;   // the descriptor to fchdir to, or -1: chdir to `directory_path`
  const char* path = nullptr;
  const char* directory_path = nullptr;  // empty: keep the current directory
  int null_device = -1;
  int error_file = -1;  // standard error, or -1: the null device
  bool own_group = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// Closes every descriptor from `first` to `last`, both included.
void CloseRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Kernels before 5.9: one at a time, up to the descriptor limit.
  rlimit limit{};
  unsigned top = last;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    top = static_cast<unsigned>(std::min<rlim_t>(last, limit.rlim_cur));
  }
  for (unsigned fd = first; fd <= top && fd < 1u << 20; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void ExitReporting(int report, int error) {
  [[maybe_unused]] auto n = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child between fork and exec. Returns only by exec; a failure goes to the parent as the
// errno on the report pipe.
[[noreturn]] void RunChild(ChildPlan plan) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);

  // A launcher started with closed standard streams may hold what the child needs on 0 to 2:
  // lift those above before the standard streams are replaced.
  for (int* fd :
       {&plan.report, &plan.executable, &plan.directory, &plan.null_device, &plan.error_file}) {
    if (*fd >= 0 && *fd < 3) {
      int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) ExitReporting(plan.report, errno);
      *fd = moved;
    }
  }
  if (plan.own_group && ::setpgid(0, 0) != 0) ExitReporting(plan.report, errno);
  if (plan.directory >= 0) {
    if (::fchdir(plan.directory) != 0) ExitReporting(plan.report, errno);
  } else if (plan.directory_path[0] != '\0' && ::chdir(plan.directory_path) != 0) {
    ExitReporting(plan.report, errno);
  }
  const int error_stream = plan.error_file >= 0 ? plan.error_file : plan.null_device;
  if (::dup2(plan.null_device, 0) < 0 || ::dup2(plan.null_device, 1) < 0 ||
      ::dup2(error_stream, 2) < 0) {
    ExitReporting(plan.report, errno);
  }
  // Nothing else of this process reaches the child: not the lock, not the HTTP client's
  // sockets, not another thread's files, whether close-on-exec or not. The report pipe is
  // close-on-exec and goes with a successful exec.
  unsigned keep[2] = {static_cast<unsigned>(plan.report),
                      plan.executable >= 0 ? static_cast<unsigned>(plan.executable)
                                           : static_cast<unsigned>(plan.report)};
  if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
  CloseRange(3, keep[0] - 1);
  CloseRange(keep[0] + 1, keep[1] - 1);
  CloseRange(keep[1] + 1, ~0U);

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

// Opens `path` for the child's use, close-on-exec in this process.
Result<Fd> OpenForChild(const std::string& path, int flags, mode_t mode) {
  while (true) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Fail(PosixError("open " + path, errno));
  }
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  KillScope scope = KillScope::kChild;
  bool reaped = false;
  std::optional<Result<std::uint32_t>> outcome;

  // Kills what the scope reaches. Only before the child is reaped: until then its id (and so
  // its group's) cannot name another process.
  void Kill() const {
    if (scope == KillScope::kGroup) ::kill(-pid, SIGKILL);
    if (scope != KillScope::kNever) ::kill(pid, SIGKILL);
  }

  // Waits, blocking, until the child has ended, without reaping it.
  Status AwaitEnd() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return Fail(PosixError("wait", errno));
    }
    return {};
  }

  // Whether the child has ended, without reaping it.
  Result<bool> Ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return false;
      return Fail(PosixError("wait", errno));
    }
    return info.si_pid != 0;
  }

  Result<std::uint32_t> Reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Fail(PosixError("wait", errno));
    }
    reaped = true;
    return ExitCode(status);
  }

  // After the child has ended: what it left behind in its group goes too, then it is reaped.
  Result<std::uint32_t> Finish() {
    if (scope == KillScope::kGroup) ::kill(-pid, SIGKILL);
    return Reap();
  }

  // Waits for the end or the signal. True: ended (not yet reaped); false: the signal fired.
  Result<bool> AwaitEndOrSignal(Signal& signal) const;

  ~Impl() {
    if (pid <= 0 || reaped || scope == KillScope::kNever) return;
    Kill();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

Result<bool> Process::Impl::AwaitEndOrSignal(Signal& signal) const {
  // Either may be missing (no descriptor left, an old kernel): then the wait polls instead.
  Fd process_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake_read;
  Fd wake_write;
  if (int wake[2]; ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read = Fd(wake[0]);
    wake_write = Fd(wake[1]);
  }
  Signal::Subscription subscription;
  if (wake_write.get() >= 0) {
    int fd = wake_write.get();
    subscription = signal.OnCancel([fd] { [[maybe_unused]] auto n = ::write(fd, "x", 1); });
  }
  while (!signal.Fired()) {
    pollfd fds[2];
    nfds_t count = 0;
    if (process_fd.get() >= 0) fds[count++] = {process_fd.get(), POLLIN, 0};
    if (wake_read.get() >= 0) fds[count++] = {wake_read.get(), POLLIN, 0};
    int timeout = PollTimeout(signal);
    if (process_fd.get() < 0 || wake_read.get() < 0) timeout = std::min(timeout, kPollFallbackMs);
    if (::poll(fds, count, timeout) < 0 && errno != EINTR) return Fail(PosixError("poll", errno));
    auto ended = Ended();
    if (!ended || *ended) return ended;
  }
  return false;
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::Start(const ProcessOptions& options, const Signal* signal) {
  std::string executable = PathToUtf8(options.executable);
  const std::string context = "start " + executable;
  if (signal != nullptr && signal->Fired()) {
    Error reason = signal->Reason();
    return Fail(Error(context + ": " + reason.message(), reason.kind()));
  }
  auto null_device = OpenForChild("/dev/null", O_RDWR, 0);
  if (!null_device) return Fail(context + ": " + null_device.error().message());
  Fd error_file;
  if (!options.standard_error_file.empty()) {
    auto opened =
        OpenForChild(PathToUtf8(options.standard_error_file), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened) return Fail(context + ": " + opened.error().message());
    error_file = std::move(*opened);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(PosixError(context, errno));
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  std::vector<std::string> arguments = options.arguments;
  std::vector<std::string> environment = MergeEnvironment(options.environment);
  std::vector<char*> argv = PointerArray(arguments);
  std::vector<char*> envp = PointerArray(environment);
  const std::string directory = PathToUtf8(options.working_directory);

  ChildPlan plan;
  plan.report = report_write.get();
  if (options.executable_file != nullptr) {
    plan.executable = static_cast<int>(options.executable_file->NativeHandle());
    plan.script = IsScript(plan.executable);
  }
  if (options.working_directory_handle != nullptr) {
    plan.directory = static_cast<int>(options.working_directory_handle->NativeHandle());
  }
  plan.path = executable.c_str();
  plan.directory_path = directory.c_str();
  plan.null_device = null_device->get();
  plan.error_file = error_file.get();
  plan.own_group = options.kill_scope == KillScope::kGroup;
  plan.argv = argv.data();
  plan.envp = envp.data();

  auto impl = std::make_unique<Impl>();
  impl->scope = options.kill_scope;
  impl->pid = ::fork();
  if (impl->pid == 0) RunChild(plan);
  if (impl->pid < 0) {
    int error = errno;
    impl->pid = -1;
    return Fail(PosixError(context, error));
  }
  // Set from both sides, so that the group exists before either goes on.
  if (plan.own_group) ::setpgid(impl->pid, impl->pid);
  report_write.Reset();

  // The pipe closes at a successful exec; before that the child writes why it failed.
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    [[maybe_unused]] auto reaped = impl->Reap();
    return Fail(PosixError(context, child_error));
  }
  return Process(std::move(impl));
}

Result<std::uint32_t> Process::Wait(Signal* signal) {
  if (!impl_) return Fail("wait: no process");
  Impl& self = *impl_;
  if (self.outcome) return *self.outcome;
  if (signal == nullptr) {
    if (auto ended = self.AwaitEnd(); !ended) return Fail(ended.error());
  } else {
    auto ended = self.AwaitEndOrSignal(*signal);
    if (!ended) return Fail(ended.error());
    if (!*ended) {
      // The signal fired. kNever: the process goes on, the wait ends. Otherwise kill at once,
      // no grace period, and wait for the end.
      if (self.scope == KillScope::kNever) return Fail(signal->Reason());
      self.Kill();
      if (auto reaped = self.Reap(); !reaped) return Fail(reaped.error());
      self.outcome = std::unexpected(signal->Reason());
      return *self.outcome;
    }
  }
  auto code = self.Finish();
  if (code) self.outcome = code;
  return code;
}

}  // namespace qvn
