// qvn-release diff: what a player on one release downloads to get another.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.h"

namespace qvn::release_tool {

struct DiffOptions {
  std::filesystem::path old_manifest;  // the release the player has
  std::filesystem::path new_manifest;  // the release they update to
};

// Decodes both manifests (signatures not verified; see manifest_file.h) and returns the plan of
// Client::Stage for a player on the old release, as plan_report.h shows it.
[[nodiscard]] Result<std::string> Diff(const DiffOptions& options);

}  // namespace qvn::release_tool
