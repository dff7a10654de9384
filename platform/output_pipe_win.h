// Windows backends only: the pipe that carries a child's standard output to the process that
// started it (ProcessOptions::output_to_parent), and the read of it that a signal can end.
// (No <windows.h> here: a HANDLE is a void*.)
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/signal.h"
#include "platform/win_handle.h"

namespace qvn {

// A named pipe of one instance under a unique name, made here and refusing clients of other
// machines, with its one client already connected. Anonymous pipes cannot be read with a time
// limit or cancelled; a named pipe's reading end opened for overlapped reads can.
struct OutputPipe {
  WinHandle reading;  // the server end: inbound, overlapped, not inheritable
  WinHandle writing;  // the client end: synchronous, inheritable, for the child's standard output
};

// Fails with the system's reason when the pipe or its client end cannot be made.
[[nodiscard]] Result<OutputPipe> MakeOutputPipe();

// Process::ReadOutput on the reading end of an OutputPipe: up to `most` bytes once there are
// any, an empty string at the end (every writing end closed), the signal's reason when it fires
// first (a null signal: no limit). The read is cancelled and complete before this returns.
[[nodiscard]] Result<std::string> ReadOutputPipe(void* reading, std::size_t most, Signal* signal);

}  // namespace qvn
