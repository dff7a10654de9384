// POSIX backend only: the lock in a given folder, for TryLockSingleInstance and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/instance_lock.h"

namespace qvn {

// Takes an exclusive flock on `folder`/<name>.lock. The folder is created with mode 0700 when
// missing; it must be a real folder (not a link), owned by this user, that neither the group
// nor others may write, else the lock fails with a sentence saying so. The lock file is opened
// without following a link and without waiting, and must be a regular file.
[[nodiscard]] Result<std::optional<ReleaseLock>> TryLockInFolder(const std::string& folder,
                                                                 std::string_view name);

// TryLockInFolder of `home`/.local/state/quorvane, whose missing folders are made with mode
// 0700. Each of the three must be a real folder: a link in any of their places is refused,
// never followed. Only the last is judged by owner and mode (the home's own folders are the
// user's business).
[[nodiscard]] Result<std::optional<ReleaseLock>> TryLockInHome(const std::string& home,
                                                               std::string_view name);

}  // namespace qvn
