// Where this account keeps the launcher's journal: a per-user folder, never the shared install.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qvn {

// The journal's folder from the account's environment ("NAME=value" entries; a later entry wins).
// Windows: %LOCALAPPDATA%\Quorvane. POSIX: $XDG_STATE_HOME/quorvane, or $HOME/.local/state/quorvane
// when XDG_STATE_HOME is unset, empty or not absolute (the XDG rule). Fails with "no per-user
// state folder" when the variables give no absolute path. Nothing is looked up on disk.
[[nodiscard]] Result<std::filesystem::path> JournalFolder(
    const std::vector<std::string>& environment);

}  // namespace qvn
