// POSIX (Linux) backend of background work: setpriority and ioprio_set on the thread's id.
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/background_priority.h"
#include "platform/posix_error.h"

namespace qvn {

Status LowerThreadToBackground(int target) {
  // On Linux PRIO_PROCESS with a thread id names that thread alone.
  const id_t thread = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, thread);
  if (nice == -1 && errno != 0) return Fail(PosixError("getpriority", errno));
  if (nice < target && ::setpriority(PRIO_PROCESS, thread, target) != 0) {
    return Fail(PosixError("setpriority", errno));
  }
  // ioprio_set names a thread by its id as well; the idle class needs no privilege.
  if (::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, thread,
                IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) != 0) {
    return Fail(PosixError("ioprio_set", errno));
  }
  return {};
}

}  // namespace qvn
