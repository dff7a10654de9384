// Where the update server keeps what the launcher fetches. The launcher asks for these paths and
// the release tool writes the same tree, so both take them from here:
//   updates/friends/windows-x64/latest.json   the signed manifest of the latest release
//   releases/v<Version>/<Name>                each release's files, never changed once published
//   updates/friends/windows-x64/launcher.json the signed manifest of the latest launcher release
//   launchers/v<Version>/<Name>               each launcher release's program, and its manifest
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qvn::update {

// The latest release's manifest, as a URL path below the server's base URL.
inline constexpr char kLatestPath[] = "/updates/friends/windows-x64/latest.json";
// The folder below the server root that holds one folder per release.
inline constexpr char kReleasesFolder[] = "releases";
// The latest launcher release's manifest, and the folder of one folder per launcher release.
inline constexpr char kLauncherReleasePath[] = "/updates/friends/windows-x64/launcher.json";
inline constexpr char kLaunchersFolder[] = "launchers";
// The manifest kept beside each release's files, for later comparisons.
inline constexpr char kKeptManifestName[] = "manifest.json";

// "v<Version>": a release's folder on the server, and its version folder on a player's disk.
inline std::string VersionFolderName(std::string_view version) {
  return "v" + std::string(version);
}

// "/releases/v<Version>/<Name>": a release file as a URL path below the server's base URL.
inline std::string ReleaseFilePath(std::string_view version, std::string_view name) {
  return "/" + std::string(kReleasesFolder) + "/" + VersionFolderName(version) + "/" +
         std::string(name);
}

// "/launchers/v<Version>/<Name>": a launcher release's program below the server's base URL.
inline std::string LauncherFilePath(std::string_view version, std::string_view name) {
  return "/" + std::string(kLaunchersFolder) + "/" + VersionFolderName(version) + "/" +
         std::string(name);
}

// The same places in a server tree on disk, below `root`.
inline std::filesystem::path LauncherManifestFile(const std::filesystem::path& root) {
  return (root / std::filesystem::path(kLauncherReleasePath + 1)).make_preferred();
}

inline std::filesystem::path LatestManifestFile(const std::filesystem::path& root) {
  return (root / std::filesystem::path(kLatestPath + 1)).make_preferred();
}

}  // namespace qvn::update
