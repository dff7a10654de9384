// Windows backend: child processes with CreateProcessW (in a job object that no process can
// leave and that kills every process in it when closed, for KillScope::kGroup), waits with
// WaitForMultipleObjects, kills with TerminateProcess or TerminateJobObject, reads the child's
// standard output through a named pipe (output_pipe_win.h); nothing else.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/environment.h"
#include "platform/output_pipe_win.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"
#include "platform/windows_command_line.h"

namespace qvn {
namespace {

// The exit code a killed child is given; nobody reads it, since Wait reports the signal.
constexpr UINT kKilledExitCode = 1;
// The most one ReadOutput returns.
constexpr std::size_t kOutputPiece = 4096;

// "NAME=value\0NAME=value\0\0" in UTF-16, for CREATE_UNICODE_ENVIRONMENT. An entry that cannot
// be written there (malformed UTF-8, a NUL inside, no name) fails the start.
Result<std::wstring> EnvironmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : MergeEnvironment(entries)) {
    std::optional<std::wstring> wide = WideFromUtf8(entry);
    if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) {
      return Fail("invalid environment entry");
    }
    block += *wide;
    block.push_back(L'\0');
  }
  // An empty block still needs its terminator: two NULs.
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A handle for the child's standard streams, inheritable: the NUL device, or the file that
// takes standard error. Shared with other processes as a terminal would be.
Result<WinHandle> OpenInheritable(const wchar_t* path, DWORD disposition,
                                  const std::string& context) {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.bInheritHandle = TRUE;
  HANDLE handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(LastWindowsError(context));
  return WinHandle(handle);
}

// A PROC_THREAD_ATTRIBUTE_LIST naming the only handles the child may inherit. Without it,
// bInheritHandles would hand over every inheritable handle of this process, whoever made it.
// The list points into `handles`, which must outlive it.
class InheritList {
 public:
  static Result<InheritList> Make(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    InheritList list;
    list.storage_.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage_.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      return Fail(LastWindowsError("process attributes"));
    }
    list.initialized_ = true;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Fail(LastWindowsError("process attributes"));
    }
    return list;
  }
  InheritList(InheritList&& other) noexcept
      : storage_(std::move(other.storage_)),
        initialized_(std::exchange(other.initialized_, false)) {}
  InheritList& operator=(InheritList&&) = delete;
  ~InheritList() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  InheritList() = default;
  // The attribute list must stay where it was initialised: a moved vector keeps its buffer.
  std::vector<std::byte> storage_;
  bool initialized_ = false;
};

// Milliseconds for one wait until the signal's deadline; INFINITE without a signal. Long
// deadlines wait in pieces below INFINITE.
DWORD WaitMilliseconds(const Signal* signal) {
  if (signal == nullptr) return INFINITE;
  return static_cast<DWORD>(MillisecondsUntil(signal->deadline(), INFINITE - 1));
}

// How long ending a job waits for its processes to be gone: they are terminated, so only a
// system that never reports it waits this long.
constexpr DWORD kJobEndMs = 10'000;

// A job object that kills every process in it when its last handle is closed, and that none
// can leave: whatever the child starts is in it too, and goes with it on every way out. The
// limits hold no JOB_OBJECT_LIMIT_BREAKAWAY_OK or JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, so a
// start with CREATE_BREAKAWAY_FROM_JOB is refused (ERROR_ACCESS_DENIED) and every other start
// stays in the job. Its completion port reports when no process is left in it.
struct Job {
  WinHandle job;
  WinHandle port;  // invalid where the system cannot report on the job
};

Result<Job> KillOnCloseJob() {
  Job made;
  made.job = WinHandle(CreateJobObjectW(nullptr, nullptr));
  if (!made.job.valid()) return Fail(LastWindowsError("job object"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(made.job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return Fail(LastWindowsError("job object"));
  }
  made.port = WinHandle(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
  association.CompletionKey = made.job.get();
  association.CompletionPort = made.port.get();
  if (made.port.valid() &&
      !SetInformationJobObject(made.job.get(), JobObjectAssociateCompletionPortInformation,
                               &association, sizeof association)) {
    made.port = WinHandle();
  }
  return made;
}

// Terminates every process in the job and waits until none is left (termination itself does
// not wait), so that no file of the run is still open when the caller goes on. Once the port
// has said so it is closed: the job stays empty, as no process is left to start another.
void EndJob(Job& job) {
  TerminateJobObject(job.job.get(), kKilledExitCode);
  if (!job.port.valid()) return;
  DWORD message = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  while (GetQueuedCompletionStatus(job.port.get(), &message, &key, &overlapped, kJobEndMs)) {
    if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) break;
  }
  job.port.Reset();
}

}  // namespace

struct Process::Impl {
  WinHandle process;
  std::string executable;  // UTF-8, for error texts
  KillScope scope = KillScope::kChild;
  Job job;           // kGroup only; closing it kills whatever still runs in it
  WinHandle output;  // output_to_parent: the reading end of the child's standard output
  // Set once the process has ended: its exit code, or why it was killed.
  std::optional<Result<std::uint32_t>> outcome;

  void Kill() {
    if (scope == KillScope::kNever) return;
    if (job.job.valid()) EndJob(job);
    TerminateProcess(process.get(), kKilledExitCode);
    WaitForSingleObject(process.get(), INFINITE);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process dying(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Process::~Process() {
  if (impl_ && impl_->process.valid() && !impl_->outcome) impl_->Kill();
  // Then the job's handle closes with impl_, killing any process left in it.
}

void Process::Detach() {
  if (impl_ && impl_->scope == KillScope::kChild) impl_->scope = KillScope::kNever;
}

Result<Process> Process::Start(const ProcessOptions& options, const Signal* signal) {
  std::string executable = PathToUtf8(options.executable);
  std::string context = "start " + executable;
  if (auto going = Signal::Going(signal); !going) {
    return Fail(Error(context + ": " + going.error().message(), going.error().kind()));
  }

  Result<std::wstring> environment = EnvironmentBlock(options.environment);
  if (!environment) return Fail(context + ": " + environment.error().message());
  std::optional<std::wstring> command_line =
      WideFromUtf8(BuildWindowsCommandLine(options.arguments));
  if (!command_line || command_line->find(L'\0') != std::wstring::npos) {
    return Fail(context + ": invalid argument");
  }
  Result<WinHandle> null_device = OpenInheritable(L"NUL", OPEN_EXISTING, "open NUL");
  if (!null_device) return Fail(context + ": " + null_device.error().message());
  WinHandle error_file;
  if (!options.standard_error_file.empty()) {
    Result<WinHandle> opened = OpenInheritable(options.standard_error_file.c_str(), CREATE_ALWAYS,
                                               "create " + PathToUtf8(options.standard_error_file));
    if (!opened) return Fail(context + ": " + opened.error().message());
    error_file = std::move(*opened);
  }
  // Its writing end goes to the child alone, and closes here when Start returns.
  OutputPipe output;
  if (options.output_to_parent) {
    Result<OutputPipe> made = MakeOutputPipe();
    if (!made) return Fail(context + ": " + made.error().message());
    output = std::move(*made);
  }
  std::vector<HANDLE> inherited = {null_device->get()};
  if (output.writing.valid()) inherited.push_back(output.writing.get());
  if (error_file.valid()) inherited.push_back(error_file.get());
  Result<InheritList> inherit = InheritList::Make(inherited);
  if (!inherit) return Fail(context + ": " + inherit.error().message());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device->get();
  startup.StartupInfo.hStdOutput =
      output.writing.valid() ? output.writing.get() : null_device->get();
  startup.StartupInfo.hStdError = error_file.valid() ? error_file.get() : null_device->get();
  startup.lpAttributeList = inherit->get();

  auto impl = std::make_unique<Impl>();
  impl->executable = executable;
  impl->scope = options.kill_scope;
  impl->output = std::move(output.reading);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (options.kill_scope == KillScope::kGroup) {
    Result<Job> job = KillOnCloseJob();
    if (!job) return Fail(context + ": " + job.error().message());
    impl->job = std::move(*job);
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    flags |= CREATE_SUSPENDED;
  }
  // Below normal rather than idle: the run yields to the game and still comes before what
  // the system leaves for idle time. Processes it starts take the same class. Suspended until
  // the class is set once more below.
  const bool background = options.priority == ProcessPriority::kBackground;
  if (background) flags |= BELOW_NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED;

  // The executable is named outright, so no search path is consulted. When the caller checked
  // it through options.executable_file, that handle shares reading only: the path cannot lead
  // to other bytes while it is open. The same holds for the folder's handle.
  std::wstring application = options.executable.wstring();
  std::filesystem::path folder = options.working_directory_handle != nullptr
                                     ? options.working_directory_handle->path()
                                     : options.working_directory;
  std::wstring directory = folder.wstring();
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line buffer, which is why it is a mutable copy.
  if (!CreateProcessW(application.c_str(), command_line->data(), nullptr, nullptr, TRUE, flags,
                      environment->data(), directory.empty() ? nullptr : directory.c_str(),
                      &startup.StartupInfo, &info)) {
    // The system's reason may name the program through an insert ("%1 is not a valid ...").
    return Fail(LastWindowsError(context, executable));
  }
  impl->process = WinHandle(info.hProcess);
  WinHandle thread(info.hThread);
  // Wine ignores the class among the creation flags and honours only this; a refusal leaves
  // the class the start gave.
  if (background) SetPriorityClass(info.hProcess, BELOW_NORMAL_PRIORITY_CLASS);
  if (impl->job.job.valid()) {
    if (!AssignProcessToJobObject(impl->job.job.get(), info.hProcess)) {
      Error error = LastWindowsError(context);
      impl->Kill();
      return Fail(error);
    }
  }
  if ((flags & CREATE_SUSPENDED) != 0) ResumeThread(thread.get());
  return Process(std::move(impl));
}

Result<std::uint32_t> Process::Wait(Signal* signal) {
  if (!impl_) return Fail("wait: no process");
  if (impl_->outcome) return *impl_->outcome;

  // The signal's cancellation sets this event; the one wait below covers the process's end,
  // the cancellation and (through its time limit) the deadline.
  WinHandle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelled.valid()) return Fail(LastWindowsError("wait " + impl_->executable));
  Signal::Subscription subscription;
  if (signal != nullptr) {
    HANDLE event = cancelled.get();
    subscription = signal->OnCancel([event] { SetEvent(event); });
  }

  HANDLE handles[] = {impl_->process.get(), cancelled.get()};
  while (true) {
    // The process comes first: when it has ended and the signal fired too, its exit counts.
    DWORD result = WaitForMultipleObjects(2, handles, FALSE, WaitMilliseconds(signal));
    if (result == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (!GetExitCodeProcess(impl_->process.get(), &code)) {
        return Fail(LastWindowsError("wait " + impl_->executable));
      }
      // What the child left running in its job goes now, not at some later close.
      if (impl_->job.job.valid()) EndJob(impl_->job);
      impl_->outcome = code;
      return code;
    }
    if (result == WAIT_FAILED) return Fail(LastWindowsError("wait " + impl_->executable));
    // The event, or the time limit: stop at the deadline; a wait cut short by rounding or by
    // a piece of a long deadline goes round again.
    if (result == WAIT_OBJECT_0 + 1 || signal->Fired()) {
      // The player's game is never killed: the wait ends, the game goes on.
      if (impl_->scope == KillScope::kNever) return Fail(signal->Reason());
      impl_->Kill();
      impl_->outcome = std::unexpected(signal->Reason());
      return *impl_->outcome;
    }
  }
}

Result<std::string> Process::ReadOutput(Signal* signal) {
  if (!impl_ || !impl_->output.valid()) {
    return Fail("read output: the child's output does not come to this process");
  }
  return ReadOutputPipe(impl_->output.get(), kOutputPiece, signal);
}

}  // namespace qvn
