#include "cmd/qvn-release/server_tree.h"

#include <system_error>

#include "platform/directory.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/scope_exit.h"
#include "update/manifest.h"
#include "update/server_layout.h"

namespace qvn::release_tool {
namespace {

namespace fs = std::filesystem;

Status CreateDirectories(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return Fail("cannot create " + PathToUtf8(path) + ": " + error.message());
  return {};
}

// Creates or truncates `path` (mode 0644), writes `content` and flushes it to disk.
Status WriteFlushed(const fs::path& path, std::string_view content) {
  auto file = FileHandle::Create(path, 0644);
  if (!file) return Fail(file.error());
  if (auto written = file->Write(std::as_bytes(std::span(content.data(), content.size())));
      !written) {
    return written;
  }
  if (auto synced = file->Sync(); !synced) return synced;
  return file->Close();
}

}  // namespace

fs::path LatestManifestPath(const fs::path& root) { return update::LatestManifestFile(root); }

fs::path ReleaseDirectory(const fs::path& root, std::string_view version) {
  return root / update::kReleasesFolder / PathFromUtf8(update::VersionFolderName(version));
}

Result<std::optional<Published>> ReadPublished(const fs::path& root,
                                               std::span<const std::uint8_t> key) {
  return ReadPublishedDocument(LatestManifestPath(root), [&](std::string_view document) {
    return update::ReadManifest(document, key, /*check_expiry=*/false);
  });
}

Result<std::optional<Published>> ReadPublishedDocument(
    const fs::path& path,
    const std::function<Result<update::Release>(std::string_view document)>& read) {
  auto document = ReadWholeFile(path, update::kMaxManifestBytes + 1);
  if (!document) {
    // Read first, then see why it failed: nothing at the path, nor on the way to it, means
    // nothing was published yet. A link that leads nowhere is something there: a publish must
    // not take it for a first release and skip the serial check.
    std::error_code error;
    if (document.error().kind() == ErrorKind::kNotFound &&
        fs::symlink_status(path, error).type() == fs::file_type::not_found) {
      return std::optional<Published>();
    }
    return Fail("cannot read the published manifest " + PathToUtf8(path) + ": " +
                document.error().message());
  }
  auto release = read(*document);
  if (!release) {
    return Fail("the published manifest " + PathToUtf8(path) + " does not verify with this key:\n" +
                release.error().message());
  }
  return std::optional<Published>(Published{std::move(*document), std::move(*release)});
}

Result<fs::path> CreateReleaseStaging(const fs::path& root) {
  return CreateStagingIn(root / update::kReleasesFolder);
}

Result<fs::path> CreateStagingIn(const fs::path& folder) {
  if (auto made = CreateDirectories(folder); !made) return Fail(made.error());
  return CreateUniqueDirectory(folder, ".staging-");
}

Status WriteReleaseManifest(const fs::path& staging, std::string_view document) {
  return WriteFlushed(staging / update::kKeptManifestName, document);
}

Status CommitRelease(const fs::path& staging, const fs::path& root, std::string_view version) {
  return CommitVersionFolder(staging, ReleaseDirectory(root, version));
}

Status CommitVersionFolder(const fs::path& staging, const fs::path& target) {
  // The unique folder was made private; a web server running as another user must read it.
  std::error_code error;
  fs::permissions(staging,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  error);
  if (error) return Fail("cannot set the mode of " + PathToUtf8(staging) + ": " + error.message());
  // The files' own flushes do not cover their names: the folder's entries go to disk before it
  // is renamed, and the rename before latest.json can name the release.
  if (auto synced = SyncDirectory(staging); !synced) return synced;
  if (auto moved = RenameDirectoryNoReplace(staging, target); !moved) return moved;
  return SyncDirectory(target.parent_path());
}

Status ReplaceLatest(const fs::path& root, std::string_view document) {
  return ReplaceDocument(LatestManifestPath(root), document);
}

Status ReplaceDocument(const fs::path& latest, std::string_view document) {
  if (auto made = CreateDirectories(latest.parent_path()); !made) return made;
  // A folder of our own beside latest.json holds the new file until the rename: on the same
  // file system, so the rename is one step, and never a name that anything else uses.
  auto scratch = CreateUniqueDirectory(latest.parent_path(), ".publish-");
  if (!scratch) return Fail(scratch.error());
  ScopeExit remove_scratch([&] { RemoveTree(*scratch); });

  const fs::path fresh = *scratch / latest.filename();
  if (auto written = WriteFlushed(fresh, document); !written) return written;
  if (auto replaced = RenameFileReplacing(fresh, latest); !replaced) return replaced;
  return SyncDirectory(latest.parent_path());
}

}  // namespace qvn::release_tool
