// Windows backend of EndProcessNow: TerminateProcess of the process itself; nothing else.
#include <windows.h>

#include "platform/end_process.h"

namespace qvn {

void EndProcessNow(int exit_code) {
  const auto code = static_cast<UINT>(exit_code);
  // Does not return when it succeeds: the calling thread ends with the others.
  ::TerminateProcess(::GetCurrentProcess(), code);
  // Only if the system refused: the ordinary end, which tells the DLLs first.
  ::ExitProcess(code);
}

}  // namespace qvn
