// POSIX backend of child processes: what runs in a forked child before it executes a program.
// The launcher forks while other threads run, so everything here makes async-signal-safe calls
// only: no allocation, no locks, nothing of the C++ library, and it ends by exec or _exit.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdint>

namespace qvn::posix {

// Everything a child needs, made before the fork.
struct ChildPlan {
  int report = -1;      // write end of the close-on-exec pipe that carries an exec errno
  int executable = -1;  // the descriptor to execute, or -1: execute `path`
  bool script = false;  // keep `executable` open across the exec
  int directory = -1;   // the descriptor to fchdir to, or -1: chdir to `directory_path`
  const char* path = nullptr;
  const char* directory_path = nullptr;  // empty: keep the current directory
  int null_device = -1;
  int error_file = -1;  // standard error, or -1: the null device
  int output = -1;      // standard output (the writing end of the pipe to the launcher), or -1:
                        // the null device
  bool own_group = false;
  bool background = false;  // ProcessPriority::kBackground
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Supervised runs only: the supervisor's end of the socket pair whose other end the
  // launcher holds (end of file on it: end the run), and the launcher's process id.
  int control = -1;
  pid_t launcher = 0;
};

// The exit code a wait status reports: the code of a normal exit, 128 + the signal number for
// a process ended by a signal.
inline std::uint32_t ExitCode(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255u;
}

// Steps that both kinds of child take.
// For a background child: raises its nice value to kBackgroundNice unless it is already
// higher, and sets its I/O class to best effort at the level its nice value gives. What the
// system refuses stays as it was.
void LowerToBackground();
// Writes `error` to the report pipe and exits with 127.
[[noreturn]] void ExitReporting(int report, int error);
// Moves each descriptor that is a standard stream's (0 to 2) above them, close-on-exec,
// updating it in place; -1 entries are left alone. Returns 0 or the errno.
int LiftAboveStandardStreams(int* const* fds, int count);
// Closes every descriptor from 3 up but those of `keep` (-1 entries ignored; at most 8).
void CloseAllBut(const int* keep, int count);

// Becomes the program of the plan. Returns only by exec; a failure goes to the launcher as
// the errno on the report pipe, and the child exits with 127.
[[noreturn]] void RunChild(ChildPlan plan);

// Becomes the supervisor of a run that must leave nothing behind: a subreaper that starts the
// program of the plan as its child (as RunChild does), reaps whatever ends under it while the
// program runs, and once the program has ended, or at once when the launcher's end of the
// control socket shuts or closes or the launcher dies, kills and reaps every process left
// under it, however it left the program's session or process group. Exits with the program's
// exit code (ExitCode), 137 when it was ended before the program, 127 when it could not start
// the program (the errno on the report pipe). The program's standard output (plan.output) is
// closed in the supervisor as soon as the program is forked: its reader sees the end of it
// when the program has ended, not the supervisor.
[[noreturn]] void RunSupervisor(ChildPlan plan);

// The children of the calling thread (in the single-threaded supervisor: of the process),
// found without allocating: read from the kernel's list of them, or, where the kernel keeps
// none (built without that list), by scanning /proc for processes whose parent this is.
class ChildLister {
 public:
  enum class Source { kKernelList, kProcScan };

  // Opens what it reads: the kernel's list when `preferred` is that and the kernel has it,
  // otherwise /proc. ok() is false when neither opens.
  explicit ChildLister(Source preferred = Source::kKernelList);
  ~ChildLister();
  ChildLister(const ChildLister&) = delete;
  ChildLister& operator=(const ChildLister&) = delete;

  bool ok() const { return children_ >= 0 || proc_ >= 0; }
  Source source() const { return children_ >= 0 ? Source::kKernelList : Source::kProcScan; }

  // Stores the ids of up to `capacity` children (running, or ended and not yet reaped) and
  // returns how many; 0 when there are none, -1 when they cannot be read.
  int List(pid_t* ids, int capacity);

 private:
  int ListFromKernel(pid_t* ids, int capacity);
  int ScanProc(pid_t* ids, int capacity);

  int children_ = -1;  // /proc/thread-self/children
  int proc_ = -1;      // /proc, for the scan
  pid_t self_ = 0;
};

}  // namespace qvn::posix
