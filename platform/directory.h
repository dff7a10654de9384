// Directories: unique temporary names, the rename that never replaces, flushes, tree removal
// and the removal of stale leftovers.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace qvn {

// Who may use a directory made by CreateUniqueDirectory.
enum class DirectoryAccess {
  kOwner,   // only the caller (POSIX mode 0700): private work such as a check folder in /tmp
  kShared,  // as any new directory of this user (POSIX: 0777 less the umask, or what a
            // default ACL of the parent says), so that it can become a folder every account of
            // a shared install reads, as one extracted from an archive would be
};

// Creates a new directory in `parent` whose name is `prefix` followed by a unique part, with
// the access asked for. Fails with the system's error.
// POSIX: mkdir with mode 0700 or 0777 (the kernel applies the umask), drawing another name
// while one exists. Windows: the directory inherits the parent's access rules either way.
[[nodiscard]] Result<std::filesystem::path> CreateUniqueDirectory(
    const std::filesystem::path& parent, std::string_view prefix,
    DirectoryAccess access = DirectoryAccess::kOwner);

// Renames the directory `from` to `to` within one parent, as one step. Never replaces or merges
// into anything that exists at `to`, an empty directory included: then it fails.
// POSIX: renameat2 with RENAME_NOREPLACE (a plain rename would replace an empty directory).
// Windows: MoveFileExW without MOVEFILE_REPLACE_EXISTING, retried for a few seconds on access
// denied or a sharing violation only, which a virus scanner holding a fresh file open causes.
[[nodiscard]] Status RenameDirectoryNoReplace(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Renames the file `from` to `to` in one step, replacing a file at `to`, so that a reader sees
// either the old file or the new one whole (write beside, flush, then rename).
// POSIX: rename(2). Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
[[nodiscard]] Status RenameFileReplacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// Makes the entries of the directory `path` (files created, removed or renamed in it) durable:
// after a crash they are as they were when this returned. POSIX: fsync on the directory.
// Windows: nothing to do; the file system journals its directory changes, and the renames
// above are made with write-through.
[[nodiscard]] Status SyncDirectory(const std::filesystem::path& path);

// Flushes the data of the existing file `path` to disk, as FileHandle::Sync would have before
// it was closed: for files written by someone else's handle that must be durable before a
// rename publishes them. POSIX: fsync on a read-only descriptor. Windows: FlushFileBuffers on
// a handle opened for writing (it needs write access), without changing the file.
[[nodiscard]] Status SyncFile(const std::filesystem::path& path);

// Removes `path` with everything in it; errors are ignored. A symbolic link (or junction) at
// `path` or inside is removed, never followed. POSIX walks the tree through descriptors opened
// without following links, so a folder swapped for a link while the removal runs is not
// entered: nothing outside the tree is removed.
void RemoveTree(const std::filesystem::path& path);

// Removes the directory `path` when it is empty; fails otherwise (rmdir, RemoveDirectoryW).
[[nodiscard]] Status RemoveEmptyDirectory(const std::filesystem::path& path);

// Removes, with everything in them, the directories in `parent` whose names begin with `prefix`
// and whose last change (modification time) is more than `age` ago: the leftovers of processes
// that were killed while working in them. A symbolic link, junction or file of such a name is
// not a directory and stays, as does a directory changed within `age`, or one in the future,
// and (POSIX) one that another user owns. Errors are ignored: what cannot be removed stays.
void RemoveStaleDirectories(const std::filesystem::path& parent, std::string_view prefix,
                            std::chrono::seconds age);

// Lets the owner, and whoever may read the file, execute it (POSIX: adds the x bits that match
// the read bits). Downloaded and copied files are created without execute bits; a staged game
// must be startable. Does nothing on Windows.
[[nodiscard]] Status MakeExecutable(const std::filesystem::path& path);

}  // namespace qvn
