// Installed builds for tests: game files, and a manifest signed with the tests' release key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "update/release.h"

namespace qvn::testing {

// The tests' release key pair (tests/fixtures/test_release_key.cmake).
std::vector<std::uint8_t> TestSeed();
std::vector<std::uint8_t> TestPublicKey();

// A valid release of the two files: hashes and lengths from their content, "game.pck" cut into
// chunks of `chunk_bytes` (none when 0), expiring in 2099.
update::Release ReleaseOf(const std::string& version, std::int64_t serial, const std::string& exe,
                          const std::string& pck, std::int64_t chunk_bytes = 0);

// The signed manifest document of `release`, signed with `seed` (the tests' key by default).
std::string SignedManifest(const update::Release& release,
                           const std::vector<std::uint8_t>& seed = TestSeed());

// A file entry of `content` cut into chunks of the given lengths (which must add up to its size).
update::File ChunkedFile(const std::string& name, const std::string& content,
                         const std::vector<std::size_t>& chunk_lengths);

// Puts a release's files where an update server serves them, releases/v<Version>/<Name>, and,
// when `manifest` is not empty, the latest-release document at
// updates/friends/windows-x64/latest.json.
void PublishRelease(const std::filesystem::path& server_root, const std::string& version,
                    const std::string& exe, const std::string& pck,
                    const std::string& manifest = "");

// Writes versions/<"v" + version>/ with game.exe, game.pck and the signed manifest (game.pck
// listed in chunks of `chunk_bytes`, none when 0); returns the version directory.
std::filesystem::path WriteBuild(const std::filesystem::path& versions_directory,
                                 const std::string& version, std::int64_t serial,
                                 const std::string& exe, const std::string& pck,
                                 std::int64_t chunk_bytes = 0);

}  // namespace qvn::testing
