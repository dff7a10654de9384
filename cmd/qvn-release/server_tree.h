// The update server's static tree under a root folder, as any HTTPS host that honours byte
// ranges serves it:
//   updates/friends/windows-x64/latest.json   the signed manifest of the latest release
//   releases/v<Version>/game.exe, game.pck     the files players download whole or by range
//   releases/v<Version>/manifest.json          the same release's manifest, kept for later diffs
//   updates/friends/windows-x64/launcher.json the signed manifest of the latest launcher release
//   launchers/v<Version>/launcher[.exe]        each launcher release's program, and its
//   launchers/v<Version>/manifest.json         manifest, kept
// A release folder appears whole, by one rename; latest.json (launcher.json) is replaced last,
// by one rename, so a server never serves a manifest whose files are not all in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "update/release.h"

namespace qvn::release_tool {

std::filesystem::path LatestManifestPath(const std::filesystem::path& root);
std::filesystem::path ReleaseDirectory(const std::filesystem::path& root, std::string_view version);

struct Published {
  std::string document;
  update::Release release;
};

// The release that latest.json publishes under `root`, verified with `key` (expiry not checked:
// an expired release still holds the serial to beat). nullopt when there is no latest.json.
// Fails, naming the file, when it cannot be read or does not verify; the library's text is then
// on a line of its own at the end.
[[nodiscard]] Result<std::optional<Published>> ReadPublished(const std::filesystem::path& root,
                                                             std::span<const std::uint8_t> key);

// The same for any published document at `path`, read and checked by `read`.
[[nodiscard]] Result<std::optional<Published>> ReadPublishedDocument(
    const std::filesystem::path& path,
    const std::function<Result<update::Release>(std::string_view document)>& read);

// A fresh, hidden folder in root/releases (created if missing) to fill before anything is
// visible; the caller removes it if the release is never committed.
[[nodiscard]] Result<std::filesystem::path> CreateReleaseStaging(const std::filesystem::path& root);

// The same in any folder of the tree (created if missing).
[[nodiscard]] Result<std::filesystem::path> CreateStagingIn(const std::filesystem::path& folder);

// Writes the release's signed manifest into the staging folder as manifest.json (mode 0644),
// flushed to disk like the files beside it.
[[nodiscard]] Status WriteReleaseManifest(const std::filesystem::path& staging,
                                          std::string_view document);

// Makes the filled staging folder readable by the web server and renames it to
// releases/v<version>, never replacing or merging into an existing folder; the folder's entries
// and the rename are made durable before it returns.
[[nodiscard]] Status CommitRelease(const std::filesystem::path& staging,
                                   const std::filesystem::path& root, std::string_view version);

// CommitRelease's steps for any version folder `target`.
[[nodiscard]] Status CommitVersionFolder(const std::filesystem::path& staging,
                                         const std::filesystem::path& target);

// ReplaceLatest's steps for any published document at `path`.
[[nodiscard]] Status ReplaceDocument(const std::filesystem::path& path, std::string_view document);

// Replaces latest.json (mode 0644) with `document`: written in a fresh folder beside it,
// flushed to disk, then renamed over the old one, so a reader sees the old or the new one whole;
// the rename is made durable before it returns.
[[nodiscard]] Status ReplaceLatest(const std::filesystem::path& root, std::string_view document);

// A file of the server tree: its path below the root, with '/' ("releases/v1.2.0/game.pck"),
// and its place on disk.
struct TreeFile {
  std::string path;
  std::filesystem::path file;
};

// What publish and publish-launcher laid out under a root, in the order upload sends it.
struct PublishedTree {
  // Every file of every game release folder (releases/v*/), then of every launcher release
  // folder (launchers/v*/); folders in name order, and in each its manifest.json last, after
  // the files it names.
  std::vector<TreeFile> files;
  // latest.json, then launcher.json, each when its kind of release is in the tree: launcher.json
  // goes last, so that a launcher is offered only once the game release it may need is.
  std::vector<TreeFile> documents;
};

// Reads the tree under `root` for upload. Hidden folders (publish's staging) are left out. A
// kind of release (game or launcher) is in the tree when one of its version folders or its
// document is; then its document must be the manifest.json of one of its folders, byte for byte
// (so every file the document names is among the files), and a kind with folders but no
// document, or a document of no folder, is refused. A tree with neither kind fails as one
// without game releases: "cannot read ROOT/releases: ..." or "ROOT/releases holds no release".
// Anything in a version folder that is not a regular file (a link, a FIFO, a folder) is
// refused, as is anything but a folder beside the version folders; documents and manifests are
// read as regular files only. Errors are sentences that name the file at fault.
[[nodiscard]] Result<PublishedTree> ReadPublishedTree(const std::filesystem::path& root);

}  // namespace qvn::release_tool
