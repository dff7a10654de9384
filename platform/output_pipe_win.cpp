// Windows backend of the pipe on a child's standard output: CreateNamedPipeW, CreateFileW and
// overlapped ReadFile waited for together with the signal's event; nothing else.
#include "platform/output_pipe_win.h"

#include <windows.h>

#include <cstddef>
#include <string>

#include "platform/unique_name.h"
#include "platform/win_error.h"

namespace qvn {
namespace {

// What the child may write ahead of the reader before its writes wait.
constexpr DWORD kPipeBuffer = 64 * 1024;

// "\\.\pipe\qvn-output-<process id>-<random>": no other process can guess it to connect first,
// and the first-instance flag refuses a name that someone else made.
std::wstring UniquePipeName() {
  std::wstring name = L"\\\\.\\pipe\\qvn-output-" + std::to_wstring(GetCurrentProcessId()) + L"-";
  for (char c : UniqueNamePart()) name.push_back(static_cast<wchar_t>(c));
  return name;
}

// Waits for an overlapped operation that was cancelled or finished; true when it finished
// with `transferred` bytes, false with GetLastError() telling why it did not.
bool Finish(HANDLE file, OVERLAPPED& overlapped, DWORD& transferred) {
  return GetOverlappedResult(file, &overlapped, &transferred, TRUE) != 0;
}

}  // namespace

Result<OutputPipe> MakeOutputPipe() {
  const std::wstring name = UniquePipeName();
  OutputPipe pipe;
  pipe.reading = WinHandle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      kPipeBuffer, 0, nullptr));
  if (!pipe.reading.valid()) return Fail(LastWindowsError("output pipe"));
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  // One instance, and this the one client: nobody else can be connected once this succeeds.
  // The identification level keeps the pipe's server, were it not this process, from acting
  // as this process.
  pipe.writing = WinHandle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe.writing.valid()) return Fail(LastWindowsError("output pipe"));
  // The client came first: the connection is already made, which is what this says.
  WinHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!connected.valid()) return Fail(LastWindowsError("output pipe"));
  OVERLAPPED overlapped{};
  overlapped.hEvent = connected.get();
  if (!ConnectNamedPipe(pipe.reading.get(), &overlapped)) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      CancelIoEx(pipe.reading.get(), &overlapped);
      DWORD ignored = 0;
      Finish(pipe.reading.get(), overlapped, ignored);
      return Fail("output pipe: its client is not connected");
    }
    if (error != ERROR_PIPE_CONNECTED) return Fail(WindowsError("output pipe", error));
  }
  return pipe;
}

Result<std::string> ReadOutputPipe(void* reading, std::size_t most, Signal* signal) {
  WinHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WinHandle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done.valid() || !cancelled.valid()) return Fail(LastWindowsError("read output"));
  Signal::Subscription subscription;
  if (signal != nullptr) {
    HANDLE event = cancelled.get();
    subscription = signal->OnCancel([event] { SetEvent(event); });
  }
  const HANDLE handles[] = {done.get(), cancelled.get()};
  const DWORD count = signal != nullptr ? 2 : 1;
  std::string piece(most, '\0');
  while (true) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    DWORD got = 0;
    // Bytes already there complete the read at once, whether or not the signal has fired.
    if (!ReadFile(reading, piece.data(), static_cast<DWORD>(piece.size()), nullptr, &overlapped)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return std::string();
      if (error != ERROR_IO_PENDING) return Fail(WindowsError("read output", error));
      bool signal_first = false;
      while (true) {
        const DWORD timeout =
            signal == nullptr
                ? INFINITE
                : static_cast<DWORD>(MillisecondsUntil(signal->deadline(), INFINITE - 1));
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeout);
        if (result == WAIT_OBJECT_0) break;
        if (result == WAIT_FAILED) {
          const Error error = LastWindowsError("read output");
          CancelIoEx(reading, &overlapped);
          Finish(reading, overlapped, got);
          return Fail(error);
        }
        // The event, or the time limit: stop at the deadline; a wait cut short by rounding or
        // by a piece of a long deadline goes round again.
        if (result == WAIT_OBJECT_0 + 1 || signal->Fired()) {
          signal_first = true;
          CancelIoEx(reading, &overlapped);
          break;
        }
      }
      // The read's end, whichever way: bytes that came before the cancellation took effect
      // are returned, not lost.
      if (!Finish(reading, overlapped, got)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) return std::string();
        if (error == ERROR_OPERATION_ABORTED && signal_first) return Fail(signal->Reason());
        return Fail(WindowsError("read output", error));
      }
      if (got == 0 && signal_first) return Fail(signal->Reason());
    } else if (!GetOverlappedResult(reading, &overlapped, &got, FALSE)) {
      return Fail(LastWindowsError("read output"));
    }
    // A write of no bytes completes a read with none: not the end, which is a broken pipe.
    if (got > 0) {
      piece.resize(got);
      return piece;
    }
  }
}

}  // namespace qvn
