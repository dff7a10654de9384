// POSIX backend of child processes: fork and exec (from a checked descriptor when given one;
// for KillScope::kGroup through a supervisor, process_supervisor_posix.cpp), and a wait that
// polls a pidfd together with a wake-up pipe written when the signal is cancelled, bounded by
// the signal's deadline; a plain blocking wait when there is no signal. The child's reports
// come through a pipe on its standard output, read the same way.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "platform/directory_handle.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/posix_error.h"
#include "platform/process.h"
#include "platform/process_fork_posix.h"

namespace qvn {
namespace {

// Without a wake-up pipe or a pidfd the wait looks at the signal and the child this often.
constexpr int kPollFallbackMs = 10;
// The most one ReadOutput returns.
constexpr std::size_t kOutputPiece = 4096;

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
  pid_t pid = -1;  // the program, or for kGroup its supervisor
  KillScope scope = KillScope::kChild;
  // kGroup: this end of the socket pair the supervisor watches. Shutting it down ends the
  // run, even while a child forked meanwhile by another thread holds a copy of it.
  Fd supervisor_control;
  Fd output;  // output_to_parent: the reading end of the child's standard output
  bool reaped = false;
  std::optional<Result<std::uint32_t>> outcome;

  // Kills what the scope reaches. Only before the child is reaped: until then its id cannot
  // name another process.
  void Kill() {
    switch (scope) {
      case KillScope::kChild:
        ::kill(pid, SIGKILL);
        return;
      case KillScope::kGroup:
        // Not the supervisor itself: only it can reach every process of the run.
        if (supervisor_control.get() >= 0) ::shutdown(supervisor_control.get(), SHUT_RDWR);
        supervisor_control.Reset();
        return;
      case KillScope::kNever:
        return;
    }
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
    return posix::ExitCode(status);
  }

  // Waits for the end or the signal. True: ended (not yet reaped); false: the signal fired.
  Result<bool> AwaitEndOrSignal(Signal& signal) const;

  // Waits until the output can be read without blocking (bytes or its end). True: it can;
  // false: the signal fired first.
  Result<bool> AwaitOutputOrSignal(Signal& signal) const;

  ~Impl() {
    if (pid <= 0 || reaped || scope == KillScope::kNever) return;
    Kill();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

namespace {

// A pipe that `signal`'s cancellation writes a byte into, so that a poll on its reading end
// wakes; both ends are -1 when no descriptor is left (the wait then polls).
struct CancelWake {
  Fd read;
  Fd write;
  Signal::Subscription subscription;  // last: unregistered before the pipe closes

  explicit CancelWake(Signal& signal) {
    if (int ends[2]; ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = Fd(ends[0]);
      write = Fd(ends[1]);
    }
    if (write.get() >= 0) {
      int fd = write.get();
      subscription = signal.OnCancel([fd] { [[maybe_unused]] auto n = ::write(fd, "x", 1); });
    }
  }
};

}  // namespace

Result<bool> Process::Impl::AwaitEndOrSignal(Signal& signal) const {
  // Either may be missing (no descriptor left, an old kernel): then the wait polls instead.
  Fd process_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const CancelWake wake(signal);
  const Fd& wake_read = wake.read;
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

Result<bool> Process::Impl::AwaitOutputOrSignal(Signal& signal) const {
  // Without a wake-up pipe (no descriptor left) the wait polls instead.
  const CancelWake wake(signal);
  const Fd& wake_read = wake.read;
  // What is there already counts, even when the signal has fired: the first poll only looks.
  int timeout = 0;
  while (true) {
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    const nfds_t count = wake_read.get() >= 0 ? 2 : 1;
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("read output", errno));
    }
    // POLLHUP without POLLIN: every writer has gone, the read sees the end. POLLERR and
    // POLLNVAL too: the read tells what is wrong.
    if (fds[0].revents != 0) return true;
    if (signal.Fired()) return false;
    timeout = PollTimeout(signal);
    if (wake_read.get() < 0) timeout = std::min(timeout, kPollFallbackMs);
  }
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

void Process::Detach() {
  if (impl_ && impl_->scope == KillScope::kChild) impl_->scope = KillScope::kNever;
}

Result<Process> Process::Start(const ProcessOptions& options, const Signal* signal) {
  std::string executable = PathToUtf8(options.executable);
  const std::string context = "start " + executable;
  if (auto going = Signal::Going(signal); !going) {
    return Fail(Error(context + ": " + going.error().message(), going.error().kind()));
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
  // The child's standard output, when it reports to this process: the reading end stays here,
  // close-on-exec, the writing end goes to the child only.
  Fd output_read;
  Fd output_write;
  if (options.output_to_parent) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(PosixError(context, errno));
    output_read = Fd(ends[0]);
    output_write = Fd(ends[1]);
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

  // kGroup: the launcher's end of the supervisor's control socket, and the supervisor's.
  Fd control;
  Fd supervisor_end;
  if (options.kill_scope == KillScope::kGroup) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return Fail(PosixError(context, errno));
    }
    control = Fd(ends[0]);
    supervisor_end = Fd(ends[1]);
  }

  posix::ChildPlan plan;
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
  plan.output = output_write.get();
  plan.own_group = options.kill_scope == KillScope::kGroup;
  plan.background = options.priority == ProcessPriority::kBackground;
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.control = supervisor_end.get();
  plan.launcher = ::getpid();

  auto impl = std::make_unique<Impl>();
  impl->scope = options.kill_scope;
  impl->pid = ::fork();
  if (impl->pid == 0) {
    if (options.kill_scope == KillScope::kGroup) posix::RunSupervisor(plan);
    posix::RunChild(plan);
  }
  if (impl->pid < 0) {
    int error = errno;
    impl->pid = -1;
    return Fail(PosixError(context, error));
  }
  impl->supervisor_control = std::move(control);
  impl->output = std::move(output_read);
  supervisor_end.Reset();
  report_write.Reset();
  // Held here, the child's output would never end.
  output_write.Reset();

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
  auto code = self.Reap();
  if (code) self.outcome = code;
  return code;
}

Result<std::string> Process::ReadOutput(Signal* signal) {
  if (!impl_ || impl_->output.get() < 0) {
    return Fail("read output: the child's output does not come to this process");
  }
  const Impl& self = *impl_;
  if (signal != nullptr) {
    auto ready = self.AwaitOutputOrSignal(*signal);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(signal->Reason());
  }
  // Ready, or no signal to wait for: the read itself is the one wait.
  std::string piece(kOutputPiece, '\0');
  while (true) {
    const ssize_t got = ::read(self.output.get(), piece.data(), piece.size());
    if (got >= 0) {
      piece.resize(static_cast<std::size_t>(got));
      return piece;
    }
    if (errno != EINTR) return Fail(PosixError("read output", errno));
  }
}

}  // namespace qvn
