// What the system knows of a file beyond its bytes: the room it takes, and which file it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file.h"

namespace qvn::testing {

// Bytes allocated to `path` (POSIX: st_blocks; Windows: GetCompressedFileSizeW, the allocated
// size of a sparse file); -1 when it cannot be told.
std::int64_t AllocatedBytes(const std::filesystem::path& path);

// Whether this Windows program runs under Wine (false on other systems): Wine tells no
// allocated size apart from a file's length.
bool RunningUnderWine();

// The file `path` names, as "<device>:<inode>" (Windows: volume serial and file index), so that a
// rename (same identity) can be told from a copy; empty when it cannot be told.
std::string FileIdentity(const std::filesystem::path& path);

// An open handle whose Sync fails: POSIX, the write end of a pipe (fsync: EINVAL); Windows, an
// existing file in `folder` opened for reading only (FlushFileBuffers needs write access).
FileHandle HandleThatCannotBeFlushed(const std::filesystem::path& folder);

}  // namespace qvn::testing
