// POSIX backend of child processes: posix_spawn, and a wait that polls a pidfd together with
// a wake-up pipe written when the signal is cancelled, bounded by the signal's deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/posix_error.h"
#include "platform/process.h"

namespace qvn {

struct Process::Impl {
  pid_t pid = -1;
  bool reaped = false;

  ~Impl() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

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

// Milliseconds for poll until the deadline, rounded up so that a wake-up never comes early.
int PollTimeout(const Signal* signal) {
  if (signal == nullptr) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(signal->Remaining()).count();
  return static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
}

}  // namespace

Result<Process> Process::Start(const ProcessOptions& options, const Signal* signal) {
  std::string executable = PathToUtf8(options.executable);
  if (signal != nullptr && signal->Fired()) {
    Error reason = signal->Reason();
    return Fail(Error("start " + executable + ": " + reason.message(), reason.kind()));
  }
  FileActions actions;
  std::string standard_error = PathToUtf8(options.standard_error_file);
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  if (standard_error.empty()) {
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 2, standard_error.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::string directory = PathToUtf8(options.working_directory);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), directory.c_str());

  std::vector<std::string> arguments = options.arguments;
  std::vector<std::string> environment = MergeEnvironment(options.environment);
  std::vector<char*> argv = PointerArray(arguments);
  std::vector<char*> envp = PointerArray(environment);

  auto impl = std::make_unique<Impl>();
  int error = ::posix_spawn(&impl->pid, executable.c_str(), actions.get(), nullptr, argv.data(),
                            envp.data());
  if (error != 0) {
    impl->pid = -1;
    return Fail(PosixError("start " + executable, error));
  }
  return Process(std::move(impl));
}

Result<std::uint32_t> Process::Wait(Signal* signal) {
  Impl& self = *impl_;
  int status = 0;
  auto reap = [&]() -> Status {
    while (::waitpid(self.pid, &status, 0) < 0) {
      if (errno != EINTR) return Fail(PosixError("wait", errno));
    }
    self.reaped = true;
    return {};
  };

  Fd process_fd(static_cast<int>(::syscall(SYS_pidfd_open, self.pid, 0)));
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(PosixError("pipe", errno));
  Fd wake_read(wake[0]);
  Fd wake_write(wake[1]);
  Signal::Subscription subscription;
  if (signal != nullptr) {
    int fd = wake_write.get();
    subscription = signal->OnCancel([fd] { [[maybe_unused]] auto n = ::write(fd, "x", 1); });
  }

  while (true) {
    if (signal != nullptr && signal->Fired()) break;
    pollfd fds[2] = {{wake_read.get(), POLLIN, 0}, {process_fd.get(), POLLIN, 0}};
    // Without a pidfd (old kernels), poll the process every 10 ms instead.
    int timeout = PollTimeout(signal);
    if (process_fd.get() < 0) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    int ready = ::poll(fds, process_fd.get() >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) return Fail(PosixError("poll", errno));
    if (process_fd.get() < 0) {
      pid_t done = ::waitpid(self.pid, &status, WNOHANG);
      if (done == self.pid) {
        self.reaped = true;
        return ExitCode(status);
      }
    } else if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      if (auto reaped = reap(); !reaped) return Fail(reaped.error());
      return ExitCode(status);
    }
  }
  // The signal fired: kill at once, no grace period, and wait for the end.
  ::kill(self.pid, SIGKILL);
  if (auto reaped = reap(); !reaped) return Fail(reaped.error());
  return Fail(signal->Reason());
}

}  // namespace qvn
