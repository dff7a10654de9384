/*
 * Creates the missing part of a folder path from the top down, then opens the folder and hands it
 * out only if the current user owns it.
 */
#include "update/private_folder.h"

#include <system_error>
#include <vector>

namespace qvn::update {

std::optional<DirectoryHandle> OpenPrivateFolder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (auto path = folder; !path.empty() && path != path.parent_path(); path = path.parent_path()) {
    // Links are not followed, so even a dangling link counts as present and ends the walk.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) break;
    missing.push_back(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another launcher may make it first: only the last open decides.
    [[maybe_unused]] auto made = DirectoryHandle::Create(*it, kPrivateFolderMode);
  }
  auto opened = DirectoryHandle::Open(folder);
  if (!opened) return std::nullopt;
  auto owned = opened->OwnedByCurrentUser();
  if (!owned || !*owned) return std::nullopt;
  return std::move(*opened);
}

}  // namespace qvn::update
