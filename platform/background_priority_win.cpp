// Windows backend of background work: the thread's background processing mode, or where that
// is refused (Wine) its lowest normal priority.
#include <windows.h>

#include "platform/background_priority.h"
#include "platform/win_error.h"

namespace qvn {

// Background mode is one level: `nice` has no Windows counterpart here.
Status LowerThreadToBackground(int /*nice*/) {
  if (SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) return {};
  // Wine refuses background mode: the lowest priority of the normal range instead, for the
  // processor alone. Not the idle level, at which a game that keeps every core busy would hold
  // off the smoke run's check, which runs on this thread.
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST)) {
    return Fail(LastWindowsError("SetThreadPriority"));
  }
  return {};
}

}  // namespace qvn
