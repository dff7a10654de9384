// The program entry point. Each program defines ProgramMain; the platform's entry object
// (main on POSIX; wmain and wWinMain on Windows, Unicode throughout) records what it needs and
// calls it. The return value is the process's exit code.
#pragma once

int ProgramMain();
