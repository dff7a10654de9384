// POSIX backend of FileHandle: open/read/pread/write/fsync/close, retried on EINTR; the
// regular-file opens for checks; the file's identity and lock; and the permission-bit check of
// ReadableByOthers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/posix_error.h"

namespace qvn {

struct FileHandle::Impl {
  int fd = -1;
  std::string path;  // for error texts
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

FileHandle::FileHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileHandle::FileHandle(FileHandle&&) noexcept = default;
FileHandle& FileHandle::operator=(FileHandle&&) noexcept = default;
FileHandle::~FileHandle() = default;

namespace {

// What an open keeps, beyond what its flags ask for.
enum class Kept {
  kAny,             // whatever the flags open
  kRegular,         // a regular file, never through a link and never waiting on a FIFO or device
  kRegularOneName,  // as kRegular, and one that no hard link also names
};

// Where to open: `name` relative to the descriptor `directory` (AT_FDCWD: `name` is a path);
// `path` names the file in error texts.
struct Where {
  int directory;
  std::string name;
  std::string path;
};

Where AtPath(const std::filesystem::path& path) {
  std::string text = PathToUtf8(path);
  return {AT_FDCWD, text, text};
}

Where InDirectory(const DirectoryHandle& directory, const std::filesystem::path& name) {
  return {static_cast<int>(directory.NativeHandle()), PathToUtf8(name),
          PathToUtf8(directory.path() / name)};
}

// Every open of this backend: openat with `flags` and close-on-exec, retried on EINTR; with a
// kRegular kind also no link followed and no wait for a FIFO's writer or a device, then keeps
// only what `kept` says. `verb` begins the error texts ("open", "create").
Result<FileHandle> Open(const Where& where, int flags, mode_t mode, Kept kept,
                        const char* verb = "open") {
  if (kept != Kept::kAny) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd = -1;
  while (true) {
    fd = ::openat(where.directory, where.name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) break;
    if (errno != EINTR) return Fail(PosixError(verb + (" " + where.path), errno));
  }
  FileHandle file = FileHandle::Adopt(fd, where.path);
  if (kept == Kept::kAny) return file;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Fail(PosixError("stat " + where.path, errno));
  if (!S_ISREG(status.st_mode)) return Fail("open " + where.path + ": not a regular file");
  if (kept == Kept::kRegularOneName && status.st_nlink != 1) {
    return Fail("open " + where.path + ": the file has other names (a hard link)");
  }
  return file;
}

}  // namespace

Result<FileHandle> FileHandle::OpenForRewrite(const std::filesystem::path& path, unsigned mode) {
  return Open(AtPath(path), O_RDWR | O_CREAT, static_cast<mode_t>(mode), Kept::kRegularOneName);
}

Result<FileHandle> FileHandle::OpenForRewriteIn(const DirectoryHandle& directory,
                                                const std::filesystem::path& name, unsigned mode) {
  return Open(InDirectory(directory, name), O_RDWR | O_CREAT, static_cast<mode_t>(mode),
              Kept::kRegularOneName);
}

Result<FileHandle> FileHandle::OpenForAppendIn(const DirectoryHandle& directory,
                                               const std::filesystem::path& name, unsigned mode) {
  return Open(InDirectory(directory, name), O_RDWR | O_APPEND | O_CREAT, static_cast<mode_t>(mode),
              Kept::kRegularOneName);
}

Result<FileHandle> FileHandle::CreateNewIn(const DirectoryHandle& directory,
                                           const std::filesystem::path& name, unsigned mode) {
  // O_EXCL fails on any existing entry, a dangling link included; O_NOFOLLOW says it twice.
  return Open(InDirectory(directory, name), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
              static_cast<mode_t>(mode), Kept::kAny, "create");
}

Result<FileHandle> FileHandle::OpenRegular(const std::filesystem::path& path) {
  return Open(AtPath(path), O_RDONLY, 0, Kept::kRegular);
}

Result<FileHandle> FileHandle::OpenRegularToMove(const std::filesystem::path& path) {
  return OpenRegular(path);
}

Result<FileHandle> FileHandle::OpenRegularIn(const DirectoryHandle& directory,
                                             const std::filesystem::path& name) {
  return Open(InDirectory(directory, name), O_RDONLY, 0, Kept::kRegular);
}

Result<FileHandle> FileHandle::OpenForRead(const std::filesystem::path& path) {
  return Open(AtPath(path), O_RDONLY, 0, Kept::kAny);
}

Result<FileHandle> FileHandle::Create(const std::filesystem::path& path, unsigned mode) {
  return Open(AtPath(path), O_RDWR | O_CREAT | O_TRUNC, static_cast<mode_t>(mode), Kept::kAny);
}

Result<FileHandle> FileHandle::OpenOrCreate(const std::filesystem::path& path, unsigned mode) {
  return Open(AtPath(path), O_RDWR | O_CREAT | O_NOFOLLOW, static_cast<mode_t>(mode), Kept::kAny);
}

Result<FileHandle> FileHandle::CreateNew(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL also refuses a symbolic link at `path`, even a dangling one.
  return Open(AtPath(path), O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode), Kept::kAny);
}

Result<bool> ReadableByOthers(const std::filesystem::path& path) {
  const std::string text = PathToUtf8(path);
  struct stat status {};
  if (::stat(text.c_str(), &status) != 0) return Fail(PosixError("stat " + text, errno));
  return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool NewFilesWritableByOwnerOnly() { return true; }

Result<std::size_t> FileHandle::Read(std::span<std::byte> buffer) {
  while (true) {
    ssize_t n = ::read(impl_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(PosixError("read " + impl_->path, errno));
  }
}

Status FileHandle::ReadAt(std::int64_t offset, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pread(impl_->fd, buffer.data() + done, buffer.size() - done,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("read " + impl_->path, errno));
    }
    if (n == 0) return Fail("read " + impl_->path + ": unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status FileHandle::Write(std::span<const std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::write(impl_->fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("write " + impl_->path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status FileHandle::WriteAt(std::int64_t offset, std::span<const std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::pwrite(impl_->fd, buffer.data() + done, buffer.size() - done,
                         static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("write " + impl_->path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status FileHandle::Sync() {
  if (::fsync(impl_->fd) != 0) return Fail(PosixError("sync " + impl_->path, errno));
  return {};
}

Status FileHandle::SetLength(std::int64_t length) {
  while (::ftruncate(impl_->fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return Fail(PosixError("truncate " + impl_->path, errno));
  }
  return {};
}

Status FileHandle::AllowExecute() {
  struct stat status {};
  if (::fstat(impl_->fd, &status) != 0) return Fail(PosixError("stat " + impl_->path, errno));
  mode_t mode = status.st_mode & 07777;
  mode |= S_IXUSR | ((mode & S_IRGRP) ? S_IXGRP : 0) | ((mode & S_IROTH) ? S_IXOTH : 0);
  if (::fchmod(impl_->fd, mode) != 0) return Fail(PosixError("chmod " + impl_->path, errno));
  return {};
}

namespace {

// Whether `path` (not followed when a link) is the file `status` describes.
bool SameFile(const std::string& path, const struct stat& status) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == status.st_dev &&
         named.st_ino == status.st_ino;
}

}  // namespace

// POSIX renames names only: the name is checked to lead to this file just before and just
// after. Only someone who may write the folder can use the moment between, and such a one
// could replace the folder's programs anyway.
Status FileHandle::MoveTo(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat status {};
  if (::fstat(impl_->fd, &status) != 0) return Fail(PosixError("stat " + impl_->path, errno));
  const std::string source = PathToUtf8(from);
  const std::string target = PathToUtf8(to);
  const std::string changed = source + " is no longer the file that was checked";
  if (!SameFile(source, status)) return Fail(changed);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return Fail(PosixError("rename " + source + " to " + target, errno));
  }
  if (!SameFile(target, status)) return Fail(changed);
  const std::string folder = PathToUtf8(to.parent_path().empty() ? "." : to.parent_path());
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return Fail(PosixError("open " + folder, errno));
  const int synced = ::fsync(directory);
  const int error = errno;
  ::close(directory);
  if (synced != 0) return Fail(PosixError("sync " + folder, error));
  return {};
}

Result<bool> FileHandle::Executable() const {
  struct stat status {};
  if (::fstat(impl_->fd, &status) != 0) return Fail(PosixError("stat " + impl_->path, errno));
  if (status.st_uid == ::geteuid()) return (status.st_mode & S_IXUSR) != 0;
  if (status.st_gid == ::getegid()) return (status.st_mode & S_IXGRP) != 0;
  return (status.st_mode & S_IXOTH) != 0;
}

Status FileHandle::MakeSparse() { return {}; }

Status FileHandle::SyncData() {
  if (::fdatasync(impl_->fd) != 0) return Fail(PosixError("sync " + impl_->path, errno));
  return {};
}

void FileHandle::DropCached(std::int64_t offset, std::int64_t length) {
  if (impl_ && impl_->fd >= 0) {
    static_cast<void>(::posix_fadvise(impl_->fd, offset, length, POSIX_FADV_DONTNEED));
  }
}

Result<std::int64_t> FileHandle::Size() const {
  if (!impl_ || impl_->fd < 0) return Fail("stat: the file is closed");
  struct stat status {};
  if (::fstat(impl_->fd, &status) != 0) return Fail(PosixError("stat " + impl_->path, errno));
  return static_cast<std::int64_t>(status.st_size);
}

Result<bool> FileHandle::IsEntryIn(const DirectoryHandle& directory,
                                   const std::filesystem::path& name) const {
  if (!impl_ || impl_->fd < 0) return Fail("stat: the file is closed");
  struct stat mine {};
  if (::fstat(impl_->fd, &mine) != 0) return Fail(PosixError("stat " + impl_->path, errno));
  const Where entry = InDirectory(directory, name);
  struct stat named {};
  if (::fstatat(entry.directory, entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Fail(PosixError("stat " + entry.path, errno));
  }
  return named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
}

// flock, not fcntl locks: those belong to the process, so two opens in one process would not
// exclude each other, and closing any descriptor of the file would drop them.
Status FileHandle::Lock() {
  if (!impl_ || impl_->fd < 0) return Fail("lock: the file is closed");
  while (::flock(impl_->fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(PosixError("lock " + impl_->path, errno));
  }
  return {};
}

void FileHandle::Unlock() {
  if (impl_ && impl_->fd >= 0) ::flock(impl_->fd, LOCK_UN);
}

std::intptr_t FileHandle::NativeHandle() const { return impl_ ? impl_->fd : -1; }

FileHandle FileHandle::Adopt(std::intptr_t native_handle, std::string path) {
  auto impl = std::make_unique<Impl>();
  impl->fd = static_cast<int>(native_handle);
  impl->path = std::move(path);
  return FileHandle(std::move(impl));
}

Status FileHandle::Close() {
  if (!impl_ || impl_->fd < 0) return {};
  int fd = std::exchange(impl_->fd, -1);
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return Fail(PosixError("close " + impl_->path, errno));
  return {};
}

}  // namespace qvn
