// POSIX backend only: the lock in a given folder, for TryLockSingleInstance and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/instance_lock.h"

namespace qvn {

// Takes an exclusive flock on `folder`/<name>.lock. The folder is created with mode 0700 when
// missing; it must be a real folder (not a link), owned by this user, that neither the group
// nor others may write, else the lock fails with a sentence saying so. The lock file itself
// must not be a link.
[[nodiscard]] Result<std::optional<ReleaseLock>> TryLockInFolder(const std::string& folder,
                                                                 std::string_view name);

}  // namespace qvn
