// POSIX backend of directory operations: mkdir under unique names, renameat2(RENAME_NOREPLACE),
// rename, fsync, chmod, and the removal of stale leftovers (readdir, fstatat).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "platform/directory.h"
#include "platform/path_text.h"
#include "platform/posix_error.h"
#include "platform/unique_name.h"

namespace qvn {

Result<std::filesystem::path> CreateUniqueDirectory(const std::filesystem::path& parent,
                                                    std::string_view prefix,
                                                    DirectoryAccess access) {
  // mkdir, not mkdtemp: mkdtemp always makes 0700, and a shared directory must get the mode
  // that the user's umask (or the parent's default ACL) gives any new directory, which only
  // the kernel applies without this process reading or changing its umask.
  const mode_t mode = access == DirectoryAccess::kShared ? 0777 : 0700;
  const std::string base = PathToUtf8(parent / PathFromUtf8(prefix));
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = base + UniqueNamePart();
    if (::mkdir(path.c_str(), mode) == 0) return PathFromUtf8(path);
    if (errno != EEXIST) return Fail(PosixError("mkdir " + path, errno));
  }
  return Fail(PosixError("mkdir " + path, EEXIST));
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

namespace {

// Opens `path` with `flags` (read-only) and fsyncs it; `what` names it in errors.
Status OpenAndSync(const std::filesystem::path& path, int flags, const std::string& what) {
  const std::string text = PathToUtf8(path);
  const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Fail(PosixError("open " + what + text, errno));
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return Fail(PosixError("sync " + what + text, error));
  return {};
}

}  // namespace

Status SyncDirectory(const std::filesystem::path& path) {
  return OpenAndSync(path, O_DIRECTORY, "directory ");
}

// O_NOFOLLOW: a staged file is never a link, and a link in its place is no file to vouch for.
// O_NONBLOCK: a FIFO planted in its place must not hang the pass (no effect on a regular file).
Status SyncFile(const std::filesystem::path& path) {
  return OpenAndSync(path, O_NOFOLLOW | O_NONBLOCK, "");
}

namespace {

// Deeper trees than this are none of ours: what lies below stays rather than costing a
// descriptor a level.
constexpr int kMaxRemoveDepth = 32;

// Removes the entry `name` of the open folder `parent`: a file or link by unlinkat, a folder by
// opening it without following links, emptying it through its own descriptor and then removing
// it. A folder swapped for a link meanwhile fails to open (O_NOFOLLOW) and is not entered.
void RemoveEntryAt(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (depth >= kMaxRemoveDepth) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  for (const std::string& entry_name : names) RemoveEntryAt(fd, entry_name.c_str(), depth + 1);
  ::closedir(listing);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

void RemoveTree(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return;
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(PathToUtf8(parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  RemoveEntryAt(fd, PathToUtf8(name).c_str(), 0);
  ::close(fd);
}

Status RemoveEmptyDirectory(const std::filesystem::path& path) {
  const std::string text = PathToUtf8(path);
  if (::rmdir(text.c_str()) != 0) return Fail(PosixError("remove " + text, errno));
  return {};
}

void RemoveStaleDirectories(const std::filesystem::path& parent, std::string_view prefix,
                            std::chrono::seconds age) {
  const std::string text = PathToUtf8(parent);
  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  // Wall-clock time, as file times are: a clock set back only keeps leftovers longer. To the
  // nanosecond, as they are kept: in whole seconds a folder changed a moment ago in the same
  // second would pass for one changed within any age, 0 included.
  const auto oldest = std::chrono::system_clock::now() - age;
  const uid_t self = ::geteuid();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    struct stat status {};
    // The entry itself: a symbolic link of that name is not a directory to remove through.
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(status.st_mode) || status.st_uid != self) continue;
    const std::chrono::system_clock::time_point changed(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    if (changed < oldest) stale.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) RemoveTree(parent / PathFromUtf8(name));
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
