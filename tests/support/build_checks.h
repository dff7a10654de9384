// Checks of installed builds for end-to-end tests: what the launcher would find when it looks at
// a versions directory, judged with the library's own reader and checks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/launcher/installed.h"
#include "platform/path_text.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "update/manifest.h"

namespace qvn::testing {

// Every entry of the versions directory whose name begins with "v" holds a build whose manifest
// verifies with the tests' key, whose name matches its version, and whose files all pass their
// length and hash checks. Returns the names of those builds.
inline std::vector<std::string> ExpectEveryVersionDirectoryVerifies(
    const std::filesystem::path& versions, const std::string& when) {
  std::vector<std::string> builds;
  std::error_code error;
  for (std::filesystem::directory_iterator it(versions, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = PathName(it->path());
    if (!name.starts_with("v")) continue;
    auto release = update::ReadManifest(ReadBytes(it->path() / "manifest.json"), TestPublicKey(),
                                        /*check_expiry=*/false);
    if (!release) {
      ADD_FAILURE() << when << ": " << name
                    << " holds no valid manifest: " << release.error().message();
      continue;
    }
    EXPECT_EQ(name, "v" + release->Version) << when;
    auto verified = launcher::verify({it->path(), *release});
    EXPECT_TRUE(verified) << when << ": " << name
                          << " does not verify: " << (verified ? "" : verified.error().message());
    builds.push_back(name);
  }
  EXPECT_FALSE(error) << when << ": " << error.message();
  std::sort(builds.begin(), builds.end());
  return builds;
}

}  // namespace qvn::testing
