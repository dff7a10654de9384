// Child processes: start with an argument list, a working directory and a complete
// environment; wait for the exit status; kill when a cancellation signal fires; read what a
// child reports on its standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/signal.h"

namespace qvn {

class DirectoryHandle;
class FileHandle;

// What a Process kills: when Wait's signal fires, and when it is destroyed with the child still
// running.
enum class KillScope {
  kChild,  // the child itself
  // The child and every process it started, wherever it went: what the child left running
  // goes too once the child itself has ended. For runs that must leave nothing behind (the
  // smoke run). POSIX (Linux) starts the child under a supervisor, a forked copy of this
  // process that is a child subreaper: every orphan of the run becomes its child, whatever
  // session or process group it moved to, and it kills and reaps them all when the child has
  // ended, when it is told to (a fired signal, the Process destroyed) and when this process
  // dies. Windows starts the child in a job object that allows no breakaway (a start with
  // CREATE_BREAKAWAY_FROM_JOB is refused) and kills every process in it when the child has
  // ended, when told to and when it is closed. Either way, when Wait or the destructor
  // returns no process of the run is left (on POSIX, but for one that became another
  // account's, which the supervisor may not signal). The exit code is the child's own.
  kGroup,
  // Nothing, ever: the player's game. A firing signal ends Wait with the signal's reason and
  // leaves the process running; destroying the Process leaves it running too.
  kNever,
};

// The priority a child process runs at.
enum class ProcessPriority {
  // POSIX: that of the thread that starts it (its nice value, policy and I/O class). Windows:
  // the normal priority class (the system's default for a parent of the normal class).
  kInherited,
  // Background work that must still end in its time (the smoke run), for the child and all it
  // starts. POSIX (Linux): nice at least kBackgroundNice (background_priority.h), never less
  // than the starting thread's, and the best-effort I/O class at the level that nice value
  // gives, not the idle class, which a game reading its data all the time could hold off for
  // good. Windows: BELOW_NORMAL_PRIORITY_CLASS. A priority the system refuses is left as it
  // was: the child starts anyway.
  kBackground,
};

struct ProcessOptions {
  std::filesystem::path executable;
  // The whole argument list, the program's own path first. Windows quotes it into one command
  // line by the Microsoft C runtime's rules; POSIX hands it over as it is.
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
  // "NAME=value" entries. Duplicates are resolved by MergeEnvironment before the start: the
  // later entry wins, names compared without regard to letter case.
  std::vector<std::string> environment;
  // Standard input and output are the null device, and so is standard error unless this names
  // a file to create or truncate for it (tests read a program's error line from there).
  std::filesystem::path standard_error_file;
  // When true, the child's standard output is instead the writing end of a pipe whose reading
  // end this Process keeps (ReadOutput): the child reports to its parent through it. Only the
  // child gets the writing end: not this process once started, not a kGroup supervisor once
  // the child runs, not any other child of this process (the reading end is close-on-exec,
  // not inheritable). A process the child hands its standard output to holds it too; what it
  // starts through Process has the null device there, as every child does by default.
  bool output_to_parent = false;
  // When set, the program started is this open file, the bytes that were checked through it,
  // whatever `executable` names by then. POSIX executes the descriptor itself (fexecve; a
  // "#!" script keeps it open across the exec, its interpreter reads it as /dev/fd/N). Windows
  // starts `executable` by its path: the handle (FileHandle::OpenRegular, no write or delete
  // sharing) is what keeps that path on the checked file. Must outlive Start.
  const FileHandle* executable_file = nullptr;
  // When set, the working directory is this open folder (POSIX fchdir), even if it was renamed;
  // Windows uses its path, which its handle keeps from being renamed. Must outlive Start.
  const DirectoryHandle* working_directory_handle = nullptr;
  KillScope kill_scope = KillScope::kChild;
  ProcessPriority priority = ProcessPriority::kInherited;
};

class Process {
 public:
  // Starts the process. Fails with the signal's reason, without starting anything, when
  // `signal` (may be null) has already fired; otherwise with the system's start error, e.g.
  // "start /path/game.exe: No such file or directory". The child inherits no descriptor or
  // handle of this process but its three standard streams (and, for a "#!" script started from
  // `executable_file` on POSIX, that descriptor).
  [[nodiscard]] static Result<Process> Start(const ProcessOptions& options, const Signal* signal);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A process still running when its Process is destroyed is killed (as far as its
  // kill_scope reaches; kNever: not at all) and reaped, so that no way out leaves a child
  // behind that was not meant to outlive its owner.
  ~Process();

  // Waits for the process to end and returns its exit code. On POSIX a process ended by a
  // signal reports 128 + the signal number. When `signal` (may be null: no limit) fires first,
  // kills the process at once (see KillScope), waits for its end and returns the signal's
  // reason. Without a signal the wait needs no resources and cannot fail for the lack of them;
  // with one it falls back to polling when it cannot make what it waits on.
  [[nodiscard]] Result<std::uint32_t> Wait(Signal* signal);

  // With output_to_parent: waits until the child has written something to its standard output
  // and returns those bytes (at most 4096 at a time; one write of the child may come in
  // several pieces, and several writes in one), or an empty string at the end of the output:
  // every process that held its writing end (the child, and only it unless it handed the end
  // on) has closed it or ended, however it ended. Once at the end, it returns an empty string
  // again at each call. When `signal` fires before anything came, fails with the signal's
  // reason and leaves the child alone (it is not killed, and what it writes later is read by
  // the next call); bytes that are already there are returned even when the signal has fired.
  // A null signal waits as long as it takes, in one kernel wait. Fails without
  // output_to_parent, and with the system's reason when the pipe cannot be read.
  // It may run on one thread while Wait runs on another; reads must not overlap each other.
  [[nodiscard]] Result<std::string> ReadOutput(Signal* signal);

  // A kChild process is from now on left running, as one started with KillScope::kNever:
  // neither a fired signal of Wait nor the end of this object kills it (a kGroup run stays
  // bound to it). For a child that must outlive this process, such as a launcher that takes
  // over from the one that started it.
  void Detach();

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn
