// A copy of a program's bytes that nobody can change, to check and then start: what runs is
// what was hashed, whoever may write the file it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/signal.h"

namespace qvn {

// Copies `source` from its current position to its end, but never more than `max_bytes` + 1
// bytes (a copy longer than max_bytes says the file is too long, without copying the rest), and
// makes the copy unchangeable before it is returned, open for reading at its start. Hash the
// copy, not the source, and start the program from the copy (ProcessOptions::executable_file):
// the bytes that were hashed are then the bytes that run, even when the source file is written
// in place meanwhile (by another account of a shared install whose files its group may write,
// or by another program of the same user).
//
// Linux: an anonymous memory file (memfd_create, named `name`), filled with sendfile, then
// sealed against writing, growing, shrinking and further seals. A writer that opened it before
// the seals (through /proc/<pid>/fd, which only the same user or root can) either makes the
// sealing fail (a writable mapping) or changes bytes that are hashed afterwards. The copy may
// be executed when the source may be by this process (its permission bits, a noexec mount): a
// program whose file could not be started fails to start from its copy with the same error.
// The copy takes memory (swap where there is any) of the source's size for as long as a handle
// on it or a program started from it lives. A program started from it sees "/memfd:<name>
// (deleted)" as /proc/self/exe; its argv[0] and its working directory are what the caller
// gives. Fails with the system's error (no memory, a system that refuses executable memory
// files, a failing read of the source), or with the signal's reason once it has fired (it is
// looked at between 1 MiB blocks).
//
// Windows: no copy is made (nullopt). A handle from FileHandle::OpenRegular shares reading
// only, so while it is open nobody can write, replace, rename or delete the file: check and
// start the source itself.
[[nodiscard]] Result<std::optional<FileHandle>> SealedCopy(FileHandle& source,
                                                           std::int64_t max_bytes,
                                                           std::string_view name,
                                                           const Signal* signal = nullptr);

}  // namespace qvn
