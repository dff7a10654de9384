// POSIX backend of the single-instance lock: flock on a per-user lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/instance_lock.h"
#include "platform/posix_error.h"

namespace qvn {
namespace {

std::string LockPath(std::string_view name) {
  constexpr std::string_view kSessionPrefix = "Local\\";
  if (name.starts_with(kSessionPrefix)) name.remove_prefix(kSessionPrefix.size());
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && *runtime_dir != '\0') {
    return std::string(runtime_dir) + "/" + std::string(name) + ".lock";
  }
  return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid()) + ".lock";
}

}  // namespace

Result<std::optional<ReleaseLock>> TryLockSingleInstance(std::string_view name) {
  std::string path = LockPath(name);
  // Close-on-exec keeps the lock out of the game; no-follow keeps a planted link in /tmp from
  // redirecting the open.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(PosixError("open " + path, errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<ReleaseLock>();
    return Fail(PosixError("lock " + path, error));
  }
  return std::optional<ReleaseLock>([fd] { ::close(fd); });
}

}  // namespace qvn
