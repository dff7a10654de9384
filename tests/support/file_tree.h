// A listing of a folder's whole tree, to show that an operation wrote or removed nothing in it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qvn::testing {

// One line per entry below `root`, sorted: its path relative to `root`, its kind and, for a
// regular file, its bytes; for a link, where it points. Links are listed, never followed.
// Entries at or below `skip` are left out.
std::vector<std::string> TreeListing(const std::filesystem::path& root,
                                     const std::filesystem::path& skip = {});

}  // namespace qvn::testing
