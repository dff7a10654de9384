// Linux backend of SealedCopy: an executable memory file filled by sendfile, then sealed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix_error.h"
#include "platform/sealed_copy.h"

// Linux 6.3's flag for a memory file that may be executed; older headers lack it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace qvn {
namespace {

constexpr std::int64_t kBlockBytes = 1 << 20;
constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

// Closes the descriptor unless it was handed on.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result<int> CreateExecutableMemoryFile(const std::string& name, const std::string& context) {
  // Since Linux 6.3 a memory file may be executed only when asked for with MFD_EXEC; older
  // kernels refuse the unknown flag, and make every memory file executable.
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Fail(PosixError("create " + context, errno));
  return fd;
}

}  // namespace

Result<std::optional<FileHandle>> SealedCopy(FileHandle& source, std::int64_t max_bytes,
                                             std::string_view name, const Signal* signal) {
  const std::string context = "the sealed copy of " + std::string(name);
  auto created = CreateExecutableMemoryFile(std::string(name), context);
  if (!created) return Fail(created.error());
  OwnedFd copy(*created);

  const int from = static_cast<int>(source.NativeHandle());
  std::int64_t copied = 0;
  while (copied <= max_bytes) {
    if (auto going = Signal::Going(signal); !going) return Fail(going.error());
    const std::int64_t left = max_bytes - copied;  // + 1, the byte that tells "too long"
    const std::int64_t want = left < kBlockBytes ? left + 1 : kBlockBytes;
    // In the kernel, from the source's position on: the bytes never pass through this process.
    const ssize_t n = ::sendfile(copy.get(), from, nullptr, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PosixError("copy " + std::string(name) + " into " + context, errno));
    }
    if (n == 0) break;
    copied += n;
  }

  // The copy may be executed when the file may be (its permission bits, a noexec mount): a
  // program that could not be started from its file fails to start from its copy alike.
  const std::string source_path = "/proc/self/fd/" + std::to_string(from);
  const bool executable = ::access(source_path.c_str(), X_OK) == 0;
  if (::fchmod(copy.get(), executable ? 0500 : 0400) != 0) {
    return Fail(PosixError("set the mode of " + context, errno));
  }

  // Refused while anyone holds a writable mapping of the copy: then it cannot be trusted.
  if (::fcntl(copy.get(), F_ADD_SEALS, kSeals) != 0) {
    return Fail(PosixError("seal " + context, errno));
  }
  const int seals = ::fcntl(copy.get(), F_GET_SEALS);
  if (seals < 0) return Fail(PosixError("seal " + context, errno));
  if ((seals & kSeals) != kSeals) return Fail("seal " + context + ": not sealed");
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) return Fail(PosixError("rewind " + context, errno));
  return std::optional<FileHandle>(FileHandle::Adopt(copy.release(), context));
}

}  // namespace qvn
