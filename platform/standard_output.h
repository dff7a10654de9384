// This process's standard output, written to directly: how a child started with
// ProcessOptions::output_to_parent reports to the process that started it.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace qvn {

// Writes all of `text` to this process's standard output, bypassing every buffer of the C and
// C++ libraries, so that the reader has it when this returns (nothing for empty text). Fails,
// without ending the process, when there is no standard output or its reader has gone (a pipe
// with no reading end left). POSIX: descriptor 1, retried after interruptions and short
// writes; SIGPIPE is held back on the calling thread for the write, so that a gone reader is an
// error here rather than the end of the process. Windows: the handle GetStdHandle gives for
// standard output (for a GUI-subsystem program, the one its parent passed at the start).
// Writes of this process's other threads to standard output may come between the pieces of a
// long text; calls from one thread come in order.
[[nodiscard]] Status WriteStandardOutput(std::string_view text);

}  // namespace qvn
