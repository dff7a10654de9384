// Ending the program at once, from whichever thread, whatever its other threads are doing.
#pragma once

namespace qvn {

// Ends the process with `exit_code` and never returns. Nothing waits for the other threads and
// nothing runs on the way out: no static destructors, no atexit functions, no flush of C stdio
// buffers (write out before what must be seen). So a thread stopped anywhere (holding a lock,
// blocked in a system call, using a library that a destructor would tear down) cannot hold the
// process up or be torn down under its feet. The system closes every descriptor and handle. A
// thread inside a call that the kernel does not interrupt (an fsync, the unlink of a large
// file) still keeps the process from being reaped until that call returns.
// POSIX: _exit. Windows: TerminateProcess of the process itself; ExitProcess would first tell
// every DLL, whose detach code may wait for a lock that a killed thread held.
[[noreturn]] void EndProcessNow(int exit_code);

}  // namespace qvn
