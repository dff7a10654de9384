// The single-instance lock, per user session.
//
// Windows: a named mutex ("Local\..." names live in the current logon's namespace) created
// with CreateMutexW looked up in kernel32.dll when called; its existence is the lock, it is
// never waited on or owned. POSIX: an exclusive flock on $XDG_RUNTIME_DIR/<name>.lock, or
// without that variable on ~/.local/state/quorvane/<name>.lock, where <name> is the part after
// "Local\" and ~ is the user's home from the user database (never from HOME). Those folders are
// made with mode 0700 when missing and never followed through a link; the lock's folder must be
// the user's own and closed to other writers, since another account could otherwise pre-create
// or hold the lock file (as it could a name in the shared /tmp). The lock file is opened without
// following a link or waiting, must be a regular file, and is close-on-exec so that children
// never inherit it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace qvn {

// The release operation: frees the lock; to be called exactly once.
using ReleaseLock = std::function<void()>;

// Returns the release operation, nullopt when another process holds the lock, or the system's
// error when the lock cannot be made at all.
[[nodiscard]] Result<std::optional<ReleaseLock>> TryLockSingleInstance(std::string_view name);

}  // namespace qvn
