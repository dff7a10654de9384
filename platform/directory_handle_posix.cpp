// POSIX backend of DirectoryHandle: a descriptor opened O_DIRECTORY | O_NOFOLLOW, and the
// operations made through it (openat, unlinkat, fstatat, renameat2, fsync).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/directory_handle.h"
#include "platform/path_text.h"
#include "platform/posix_error.h"
#include "platform/unique_name.h"

namespace qvn {

struct DirectoryHandle::Impl {
  int fd = -1;
  std::filesystem::path path;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

DirectoryHandle::DirectoryHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryHandle::DirectoryHandle(DirectoryHandle&&) noexcept = default;
DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&&) noexcept = default;
DirectoryHandle::~DirectoryHandle() = default;

Result<DirectoryHandle> DirectoryHandle::Open(const std::filesystem::path& path) {
  const std::string text = PathToUtf8(path);
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  while (true) {
    // O_NOFOLLOW refuses a symbolic link as the last element (ELOOP); O_DIRECTORY anything
    // that is not a directory (ENOTDIR). Neither can block, whatever the entry is.
    impl->fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (impl->fd >= 0) return DirectoryHandle(std::move(impl));
    if (errno != EINTR) return Fail(PosixError("open " + text, errno));
  }
}

Result<DirectoryHandle> DirectoryHandle::Create(const std::filesystem::path& path, unsigned mode) {
  const std::string text = PathToUtf8(path);
  if (::mkdir(text.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Fail(PosixError("mkdir " + text, errno));
  }
  // Between the mkdir and the open another account that may write in the parent could rename
  // the new folder away and put one of its own (or a link) in its place.
  auto opened = Open(path);
  if (!opened) return Fail(opened.error());
  auto owned = opened->OwnedByCurrentUser();
  if (!owned) return Fail(owned.error());
  if (!*owned) return Fail("mkdir " + text + ": the new folder was replaced");
  return opened;
}

Result<DirectoryHandle> DirectoryHandle::CreateUnique(const std::filesystem::path& parent,
                                                      std::string_view prefix, unsigned mode) {
  const std::string base = std::string(prefix);
  std::filesystem::path path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = parent / PathFromUtf8(base + UniqueNamePart());
    auto made = Create(path, mode);
    if (made || made.error().kind() != ErrorKind::kAlreadyExists) return made;
  }
  return Fail(PosixError("mkdir " + PathToUtf8(path), EEXIST));
}

const std::filesystem::path& DirectoryHandle::path() const { return impl_->path; }

std::intptr_t DirectoryHandle::NativeHandle() const { return impl_->fd; }

Result<bool> DirectoryHandle::OwnedByCurrentUser() const {
  struct stat status {};
  if (::fstat(impl_->fd, &status) != 0) {
    return Fail(PosixError("stat " + PathToUtf8(impl_->path), errno));
  }
  return status.st_uid == ::geteuid();
}

Result<std::vector<std::string>> DirectoryHandle::EntryNames() const {
  // A descriptor of its own for the listing: closedir closes it, and the listing starts at the
  // folder's beginning whatever an earlier listing did.
  const int fd = ::openat(impl_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open " + PathToUtf8(impl_->path), errno));
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(fd);
    return Fail(PosixError("list " + PathToUtf8(impl_->path), error));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return Fail(PosixError("list " + PathToUtf8(impl_->path), error));
  return names;
}

Status DirectoryHandle::RemoveFile(const std::filesystem::path& name) const {
  if (::unlinkat(impl_->fd, PathToUtf8(name).c_str(), 0) != 0) {
    return Fail(PosixError("remove " + PathToUtf8(impl_->path / name), errno));
  }
  return {};
}

Status DirectoryHandle::MoveFileTo(const std::filesystem::path& name, const DirectoryHandle& to,
                                   const std::filesystem::path& to_name) const {
  const std::string source = PathToUtf8(name);
  const std::string target = PathToUtf8(to_name);
  const auto failed = [&](int error) {
    return Fail(PosixError(
        "move " + PathToUtf8(impl_->path / name) + " to " + PathToUtf8(to.impl_->path / to_name),
        error));
  };
  if (::renameat2(impl_->fd, source.c_str(), to.impl_->fd, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return failed(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails if anything is at the target.
  if (::linkat(impl_->fd, source.c_str(), to.impl_->fd, target.c_str(), 0) != 0) {
    return failed(errno);
  }
  if (::unlinkat(impl_->fd, source.c_str(), 0) != 0) return failed(errno);
  return {};
}

Status DirectoryHandle::SyncFile(const std::filesystem::path& name) const {
  const std::string context = PathToUtf8(impl_->path / name);
  const int fd =
      ::openat(impl_->fd, PathToUtf8(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open " + context, errno));
  struct stat status {};
  int error = 0;
  if (::fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Fail("sync " + context + ": not a regular file");
  } else if (::fsync(fd) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error != 0) return Fail(PosixError("sync " + context, error));
  return {};
}

Status DirectoryHandle::Sync() const {
  if (::fsync(impl_->fd) != 0) {
    return Fail(PosixError("sync directory " + PathToUtf8(impl_->path), errno));
  }
  return {};
}

Status DirectoryHandle::RenameNoReplace(const std::filesystem::path& to) {
  const std::string source = PathToUtf8(impl_->path);
  const std::string target = PathToUtf8(to);
  const std::string context = "rename " + source + " to " + target;
  struct stat mine {};
  if (::fstat(impl_->fd, &mine) != 0) return Fail(PosixError(context, errno));
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return Fail(PosixError(context, errno));
    // A file system without RENAME_NOREPLACE: claim the name with mkdir, which fails if
    // anything is there, then let the rename replace only the empty directory made here.
    if (::mkdir(target.c_str(), 0700) != 0) return Fail(PosixError(context, errno));
    if (::rename(source.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::rmdir(target.c_str());
      return Fail(PosixError(context, error));
    }
  }
  struct stat moved {};
  if (::fstatat(AT_FDCWD, target.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PosixError(context, errno));
  }
  if (moved.st_dev != mine.st_dev || moved.st_ino != mine.st_ino) {
    return Fail(context + ": the folder was replaced");
  }
  impl_->path = to;
  return {};
}

}  // namespace qvn
