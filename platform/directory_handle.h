// An open folder (DirectoryHandle): the very folder that was opened, whatever is renamed later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvn {

class DirectoryHandle {
 public:
  // Opens an existing directory. A symbolic link (or, on Windows, any reparse point) in its
  // place is refused, as is anything that is not a directory.
  // POSIX: open(O_DIRECTORY | O_NOFOLLOW); files opened in it with FileHandle::OpenRegularIn
  // are found through this descriptor, and a child can be given it as its working directory.
  // Windows: CreateFileW sharing read and write but not delete, so that the folder cannot be
  // renamed or removed while it is held.
  [[nodiscard]] static Result<DirectoryHandle> Open(const std::filesystem::path& path);
  // Creates the directory `path` and opens it: the folder made here, or a failure (anything at
  // `path` already, or a folder that is not this user's by the time it is opened, as when
  // another account renamed something into its place). POSIX: mkdir with `mode` less the umask
  // (a default ACL of the parent is limited by it too). Windows: the parent's access rules.
  [[nodiscard]] static Result<DirectoryHandle> Create(const std::filesystem::path& path,
                                                      unsigned mode);
  // Create of `parent`/`prefix` followed by a unique part, drawing another name while one
  // exists.
  [[nodiscard]] static Result<DirectoryHandle> CreateUnique(const std::filesystem::path& parent,
                                                            std::string_view prefix, unsigned mode);

  DirectoryHandle(DirectoryHandle&&) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&&) noexcept;
  ~DirectoryHandle();

  // The path it was opened by (the folder may have been renamed since), or where
  // RenameNoReplace moved it.
  const std::filesystem::path& path() const;

  // Whether the folder belongs to the user this process runs as (POSIX: its owner is the
  // effective user; Windows: its owner is the process token's user).
  [[nodiscard]] Result<bool> OwnedByCurrentUser() const;
  // The names in the folder, without "." and "..", in no particular order.
  [[nodiscard]] Result<std::vector<std::string>> EntryNames() const;
  // Removes the entry `name` (not a directory): a link goes as itself, never followed.
  // POSIX: unlinkat through the descriptor. Windows: DeleteFileW in path().
  [[nodiscard]] Status RemoveFile(const std::filesystem::path& name) const;
  // Moves the file `name` of this folder to `to_name` in the open folder `to` (on the same
  // volume) in one step that never replaces anything there: an entry at `to_name` fails it
  // with ErrorKind::kAlreadyExists. A link at `name` moves as itself. The file keeps its bytes,
  // its owner and its mode. POSIX: renameat2(RENAME_NOREPLACE) between the two descriptors (a
  // file system without it: linkat, then unlinkat). Windows: MoveFileExW without replacing, by
  // the folders' paths (their handles keep them from being renamed); an open handle on the
  // file that does not share deleting makes it fail.
  [[nodiscard]] Status MoveFileTo(const std::filesystem::path& name, const DirectoryHandle& to,
                                  const std::filesystem::path& to_name) const;
  // Flushes the file `name` in this folder to disk; a link, FIFO or device in its place fails
  // without blocking. POSIX: openat(O_NOFOLLOW | O_NONBLOCK) and fsync. Windows: SyncFile.
  [[nodiscard]] Status SyncFile(const std::filesystem::path& name) const;
  // Makes the folder's entries durable (POSIX: fsync of the folder; Windows: nothing to do,
  // as SyncDirectory).
  [[nodiscard]] Status Sync() const;
  // Renames this very folder to `to`, in the same parent, as one step that never replaces or
  // merges into anything at `to` (see RenameDirectoryNoReplace). Afterwards `to` is checked to
  // be this folder: another account that renamed a folder of its own into the old name before
  // the rename makes it fail ("... was replaced"), though the rename then took place.
  // POSIX: renameat2(RENAME_NOREPLACE), then fstatat of `to` against the descriptor's device and
  // inode. Windows: the handle (which keeps others from renaming the folder) is closed, the
  // folder renamed, and `to` opened and compared by volume and file index.
  [[nodiscard]] Status RenameNoReplace(const std::filesystem::path& to);
  // The system's handle for other platform backends: a descriptor on POSIX, a HANDLE on
  // Windows. Stays owned by this object.
  std::intptr_t NativeHandle() const;

 private:
  struct Impl;
  explicit DirectoryHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn
