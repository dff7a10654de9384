// POSIX backend of File: open/read/pread/write/fsync/close, retried on EINTR.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/posix_error.h"

namespace qvn {

struct File::Impl {
  int fd = -1;
  std::string path;  // for error texts
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

namespace {

Result<int> OpenRetrying(const std::string& path, int flags, mode_t mode) {
  while (true) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Fail(PosixError("open " + path, errno));
  }
}

}  // namespace

Result<File> File::OpenForRead(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = PathToUtf8(path);
  auto fd = OpenRetrying(impl->path, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  impl->fd = *fd;
  return File(std::move(impl));
}

Result<File> File::Create(const std::filesystem::path& path, unsigned mode) {
  auto impl = std::make_unique<Impl>();
  impl->path = PathToUtf8(path);
  auto fd = OpenRetrying(impl->path, O_RDWR | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
  if (!fd) return Fail(fd.error());
  impl->fd = *fd;
  return File(std::move(impl));
}

Result<std::size_t> File::Read(std::span<std::byte> buffer) {
  while (true) {
    ssize_t n = ::read(impl_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(PosixError("read " + impl_->path, errno));
  }
}

Status File::ReadAt(std::int64_t offset, std::span<std::byte> buffer) {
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

Status File::Write(std::span<const std::byte> buffer) {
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

Status File::Sync() {
  if (::fsync(impl_->fd) != 0) return Fail(PosixError("sync " + impl_->path, errno));
  return {};
}

Status File::Close() {
  if (!impl_ || impl_->fd < 0) return {};
  int fd = std::exchange(impl_->fd, -1);
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return Fail(PosixError("close " + impl_->path, errno));
  return {};
}

}  // namespace qvn
