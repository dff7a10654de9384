// POSIX backend of the single-instance lock: flock on a lock file in a folder that only this
// user can write: the session's runtime folder, or else one under the user's home.
#include "platform/instance_lock_posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/posix_error.h"

namespace qvn {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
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

// The folders under the home that hold the lock when the session has no runtime folder.
const char* const kHomeLockFolders[] = {".local", "state", "quorvane"};

// The home folder of the user this process runs as, from the user database: nothing that
// started the launcher (HOME, XDG_STATE_HOME) can point it elsewhere.
Result<std::string> HomeFolder() {
  const uid_t user = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  const std::string context = "look up the home folder of user " + std::to_string(user);
  if (error != 0) return Fail(PosixError(context, error));
  if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
    return Fail(context + ": the user has no home folder");
  }
  return std::string(entry.pw_dir);
}

// Opens the folder `name` in the open folder `parent` (AT_FDCWD: `name` is a path), making it
// with mode 0700 when missing, never through a link in its place.
Result<Descriptor> OpenOrMakeFolderAt(int parent, const std::string& name,
                                      const std::string& path) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PosixError("create " + path, errno));
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open " + path, errno));
  return Descriptor(fd);
}

// The lock folder must be this user's and nobody else may add, remove or replace entries in it:
// else another account could pre-create or hold the lock file.
Status CheckPrivate(const Descriptor& folder, const std::string& path) {
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) return Fail(PosixError("stat " + path, errno));
  if (status.st_uid != ::getuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail("The lock folder " + path +
                " belongs to another user or others may write in it. Remove it and open "
                "Quorvane again.");
  }
  return {};
}

// Takes the lock on `name`.lock in the checked folder.
Result<std::optional<ReleaseLock>> LockIn(const Descriptor& folder, const std::string& path,
                                          std::string_view name) {
  const std::string file_name = std::string(name) + ".lock";
  const std::string file_path = path + "/" + file_name;
  // Close-on-exec keeps the lock out of the game; a planted link is refused, a FIFO or a device
  // is opened without waiting and then refused.
  int fd = ::openat(folder.get(), file_name.c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(PosixError("open " + file_path, errno));
  Descriptor lock_file(fd);
  struct stat status {};
  if (::fstat(lock_file.get(), &status) != 0) return Fail(PosixError("stat " + file_path, errno));
  if (!S_ISREG(status.st_mode)) return Fail("open " + file_path + ": not a regular file");
  while (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<ReleaseLock>();
    return Fail(PosixError("lock " + file_path, errno));
  }
  return std::optional<ReleaseLock>([fd = lock_file.release()] { ::close(fd); });
}

}  // namespace

Result<std::optional<ReleaseLock>> TryLockSingleInstance(std::string_view name) {
  constexpr std::string_view kSessionPrefix = "Local\\";
  if (name.starts_with(kSessionPrefix)) name.remove_prefix(kSessionPrefix.size());
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir != nullptr && *runtime_dir != '\0') return TryLockInFolder(runtime_dir, name);
  auto home = HomeFolder();
  if (!home) return Fail(home.error());
  return TryLockInHome(*home, name);
}

Result<std::optional<ReleaseLock>> TryLockInFolder(const std::string& folder,
                                                   std::string_view name) {
  // Made with 0700 when missing; an existing one is judged by CheckPrivate, whoever made it.
  auto directory = OpenOrMakeFolderAt(AT_FDCWD, folder, folder);
  if (!directory) return Fail(directory.error());
  if (auto checked = CheckPrivate(*directory, folder); !checked) return Fail(checked.error());
  return LockIn(*directory, folder, name);
}

Result<std::optional<ReleaseLock>> TryLockInHome(const std::string& home, std::string_view name) {
  // The home itself is the system's own path and may lie behind a link (/home on another disk).
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open " + home, errno));
  Descriptor directory(fd);
  std::string path = home;
  for (const char* part : kHomeLockFolders) {
    path += std::string(path.ends_with('/') ? "" : "/") + part;
    auto inner = OpenOrMakeFolderAt(directory.get(), part, path);
    if (!inner) return Fail(inner.error());
    directory = std::move(*inner);
  }
  if (auto checked = CheckPrivate(directory, path); !checked) return Fail(checked.error());
  return LockIn(directory, path, name);
}

}  // namespace qvn
