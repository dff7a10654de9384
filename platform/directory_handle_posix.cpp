// POSIX backend of DirectoryHandle: a descriptor opened O_DIRECTORY | O_NOFOLLOW.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/directory_handle.h"
#include "platform/path_text.h"
#include "platform/posix_error.h"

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

const std::filesystem::path& DirectoryHandle::path() const { return impl_->path; }

std::intptr_t DirectoryHandle::NativeHandle() const { return impl_->fd; }

}  // namespace qvn
