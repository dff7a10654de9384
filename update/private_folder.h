// A folder of this account's own (its journal, its record of the launcher's updates): made when
// missing, with its missing parents, all private (0700); opened without following a link; and
// required to be this user's, so that no other account can have made or planted it.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/directory_handle.h"

namespace qvn::update {

inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// The folder, open, or nothing when it cannot be made, opened, or is not this user's.
std::optional<DirectoryHandle> OpenPrivateFolder(const std::filesystem::path& folder);

}  // namespace qvn::update
