// Setting a file's or a directory's last change back in time, as an old leftover has it.
#pragma once

#include <chrono>
#include <filesystem>

namespace qvn::testing {

// Sets the modification time of `path` itself (a link is not followed) to `age` before now;
// a failure is a test failure. std::filesystem cannot do it for a directory on Windows.
void SetLastChangeBack(const std::filesystem::path& path, std::chrono::seconds age);

}  // namespace qvn::testing
