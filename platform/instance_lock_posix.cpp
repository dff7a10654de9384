// POSIX backend of the single-instance lock: flock on a lock file in a folder that only this
// user can write.
#include "platform/instance_lock_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/instance_lock.h"
#include "platform/posix_error.h"

namespace qvn {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The folder of the lock file: the session's runtime folder, or else a folder of this user's
// own in /tmp. A shared folder would let another account pre-create or hold the lock file.
std::string LockFolder() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && *runtime_dir != '\0') return runtime_dir;
  return "/tmp/Quorvane-" + std::to_string(::getuid());
}

// Opens the folder without following a link and checks that it is this user's and that nobody
// else may add, remove or replace entries in it.
Result<int> OpenPrivateFolder(const std::string& folder) {
  // Made with 0700 when missing; an existing one is judged below, whoever made it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PosixError("create " + folder, errno));
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open " + folder, errno));
  Descriptor directory(fd);
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) return Fail(PosixError("stat " + folder, errno));
  if (status.st_uid != ::getuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail("The lock folder " + folder +
                " belongs to another user or others may write in it. Remove it and open "
                "Quorvane again.");
  }
  return directory.release();
}

}  // namespace

Result<std::optional<ReleaseLock>> TryLockSingleInstance(std::string_view name) {
  constexpr std::string_view kSessionPrefix = "Local\\";
  if (name.starts_with(kSessionPrefix)) name.remove_prefix(kSessionPrefix.size());
  return TryLockInFolder(LockFolder(), name);
}

Result<std::optional<ReleaseLock>> TryLockInFolder(const std::string& folder,
                                                   std::string_view name) {
  auto folder_fd = OpenPrivateFolder(folder);
  if (!folder_fd) return Fail(folder_fd.error());
  Descriptor directory(*folder_fd);

  const std::string file_name = std::string(name) + ".lock";
  const std::string path = folder + "/" + file_name;
  // Close-on-exec keeps the lock out of the game; no-follow refuses a planted link.
  int fd =
      ::openat(directory.get(), file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(PosixError("open " + path, errno));
  Descriptor lock_file(fd);
  while (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<ReleaseLock>();
    return Fail(PosixError("lock " + path, errno));
  }
  return std::optional<ReleaseLock>([fd = lock_file.release()] { ::close(fd); });
}

}  // namespace qvn
