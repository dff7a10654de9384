/*
 * Asks the system about a process id without waiting, through a handle on Windows and the state
 * letter in /proc elsewhere.
 */
#include "tests/support/process_runs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fstream>
#include <string>
#endif

namespace qvn::testing {

bool ProcessRuns(long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  // A process handle becomes signalled when its process ends, so a zero wait that times out means
  // it still runs.
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "pid (name) S ...": the state follows the last parenthesis.
  const auto name_end = line.find_last_of(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
  const char state = line[name_end + 2];
  return state != 'Z' && state != 'X';
#endif
}

}  // namespace qvn::testing
