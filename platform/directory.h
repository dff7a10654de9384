// Directories: unique temporary names, the rename that never replaces, tree removal.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace qvn {

// Creates a new directory in `parent` whose name is `prefix` followed by a unique part; only
// the caller can write in it. Fails with the system's error.
[[nodiscard]] Result<std::filesystem::path> CreateUniqueDirectory(
    const std::filesystem::path& parent, std::string_view prefix);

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

// Removes `path` with everything in it; errors are ignored. A symbolic link inside is removed,
// never followed.
void RemoveTree(const std::filesystem::path& path);

// Lets the owner, and whoever may read the file, execute it (POSIX: adds the x bits that match
// the read bits). Downloaded and copied files are created without execute bits; a staged game
// must be startable. Does nothing on Windows.
[[nodiscard]] Status MakeExecutable(const std::filesystem::path& path);

}  // namespace qvn
