// POSIX backend of directory operations: mkdtemp, renameat2(RENAME_NOREPLACE), rename, fsync,
// chmod.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/directory.h"
#include "platform/path_text.h"
#include "platform/posix_error.h"

namespace qvn {

Result<std::filesystem::path> CreateUniqueDirectory(const std::filesystem::path& parent,
                                                    std::string_view prefix) {
  std::string pattern = PathToUtf8(parent / PathFromUtf8(prefix)) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(PosixError("mkdtemp " + pattern, errno));
  return PathFromUtf8(pattern);
}

Status RenameDirectoryNoReplace(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  const std::string source = PathToUtf8(from);
  const std::string target = PathToUtf8(to);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return Fail(PosixError("rename " + source + " to " + target, errno));
  }
  // A file system without RENAME_NOREPLACE: claim the name with mkdir, which fails if anything
  // is there, then let the rename replace only the empty directory made here.
  if (::mkdir(target.c_str(), 0700) != 0) {
    return Fail(PosixError("rename " + source + " to " + target, errno));
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::rmdir(target.c_str());
    return Fail(PosixError("rename " + source + " to " + target, error));
  }
  return {};
}

Status RenameFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string source = PathToUtf8(from);
  const std::string target = PathToUtf8(to);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return Fail(PosixError("rename " + source + " to " + target, errno));
  }
  return {};
}

Status SyncDirectory(const std::filesystem::path& path) {
  const std::string text = PathToUtf8(path);
  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PosixError("open directory " + text, errno));
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return Fail(PosixError("sync directory " + text, error));
  return {};
}

void RemoveTree(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Status MakeExecutable(const std::filesystem::path& path) {
  const std::string text = PathToUtf8(path);
  struct stat status {};
  if (::stat(text.c_str(), &status) != 0) return Fail(PosixError("stat " + text, errno));
  mode_t mode = status.st_mode & 07777;
  mode |= S_IXUSR | ((mode & S_IRGRP) ? S_IXGRP : 0) | ((mode & S_IROTH) ? S_IXOTH : 0);
  if (::chmod(text.c_str(), mode) != 0) return Fail(PosixError("chmod " + text, errno));
  return {};
}

}  // namespace qvn
