// Windows backend of background work: the thread's background processing mode.
#include <windows.h>

#include "platform/background_priority.h"
#include "platform/win_error.h"

namespace qvn {

Status LowerThreadToBackground() {
  if (!SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) {
    return Fail(LastWindowsError("SetThreadPriority"));
  }
  return {};
}

}  // namespace qvn
