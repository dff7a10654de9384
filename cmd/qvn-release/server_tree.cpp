#include "cmd/qvn-release/server_tree.h"

#include <algorithm>
#include <cstddef>
#include <optional>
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

// A kind of release as the tree keeps it: its version folders below the root, and the document
// that names the latest one.
struct ReleaseKind {
  const char* folder;
  const char* document;  // its URL path, "/updates/..."
  fs::path (*document_file)(const fs::path& root);
  const char* noun;
  const char* publisher;  // the command that lays it out
};

constexpr ReleaseKind kGameReleases = {update::kReleasesFolder, update::kLatestPath,
                                       update::LatestManifestFile, "release", "publish"};
constexpr ReleaseKind kLauncherReleases = {update::kLaunchersFolder, update::kLauncherReleasePath,
                                           update::LauncherManifestFile, "launcher release",
                                           "publish-launcher"};

bool Hidden(const fs::path& name) { return PathToUtf8(name).starts_with("."); }

bool IsKeptManifest(const TreeFile& file) {
  return file.file.filename() == fs::path(update::kKeptManifestName);
}

// Appends the files of one version folder, its manifest.json last.
Status AppendVersionFolder(const fs::path& folder, const ReleaseKind& kind,
                           std::vector<TreeFile>& files) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return Fail("cannot read " + PathToUtf8(folder) + ": " + error.message());
  const std::size_t first = files.size();
  for (const fs::directory_entry& entry : entries) {
    if (fs::symlink_status(entry.path(), error).type() != fs::file_type::regular) {
      return Fail(PathToUtf8(entry.path()) + " is not a regular file: a " + kind.noun +
                  " folder holds files only");
    }
    files.push_back({std::string(kind.folder) + "/" + PathToUtf8(folder.filename()) + "/" +
                         PathToUtf8(entry.path().filename()),
                     entry.path()});
  }
  std::sort(files.begin() + static_cast<std::ptrdiff_t>(first), files.end(),
            [](const TreeFile& a, const TreeFile& b) {
              const bool a_kept = IsKeptManifest(a), b_kept = IsKeptManifest(b);
              return a_kept != b_kept ? b_kept : a.path < b.path;
            });
  return {};
}

// One kind's files and document; nullopt when nothing of it is there and the tree may do
// without it (`needed` false).
Result<std::optional<PublishedTree>> ReadKind(const fs::path& root, const ReleaseKind& kind,
                                              bool needed) {
  const fs::path folder = root / kind.folder;
  std::error_code error;
  std::vector<fs::path> versions;
  fs::directory_iterator folders(folder, error);
  if (error && (needed || error != std::errc::no_such_file_or_directory)) {
    return Fail("cannot read " + PathToUtf8(folder) + ": " + error.message());
  }
  if (!error) {
    for (const fs::directory_entry& entry : folders) {
      if (Hidden(entry.path().filename())) continue;  // a publish's staging, never published
      if (fs::symlink_status(entry.path(), error).type() != fs::file_type::directory) {
        return Fail(PathToUtf8(entry.path()) + " is not a folder: a " + kind.noun + " is a folder");
      }
      versions.push_back(entry.path());
    }
  }
  std::sort(versions.begin(), versions.end());
  if (versions.empty() && needed) return Fail(PathToUtf8(folder) + " holds no " + kind.noun);
  PublishedTree tree;
  for (const fs::path& version : versions) {
    if (auto listed = AppendVersionFolder(version, kind, tree.files); !listed) {
      return Fail(listed.error());
    }
  }

  // Read first, then see why it failed: only nothing at the path (not a link to nothing) is a
  // document never published.
  const fs::path document_file = kind.document_file(root);
  auto document = ReadRegularFile(document_file, update::kMaxManifestBytes + 1);
  const bool no_document =
      !document && document.error().kind() == ErrorKind::kNotFound &&
      fs::symlink_status(document_file, error).type() == fs::file_type::not_found;
  if (versions.empty() && no_document) return std::optional<PublishedTree>();
  if (!document) {
    return Fail("cannot read " + PathToUtf8(document_file) + ": " + document.error().message());
  }
  // The document's files are those of the folder whose manifest it is: all sent before it.
  const bool kept = std::any_of(tree.files.begin(), tree.files.end(), [&](const TreeFile& file) {
    if (!IsKeptManifest(file)) return false;
    auto manifest = ReadRegularFile(file.file, update::kMaxManifestBytes + 1);
    return manifest && *manifest == *document;
  });
  if (!kept) {
    return Fail(PathToUtf8(document_file) + " is not the manifest.json of any " + kind.noun +
                " folder: upload the tree " + kind.publisher + " wrote");
  }
  tree.documents.push_back({std::string(kind.document + 1), document_file});
  return std::optional<PublishedTree>(std::move(tree));
}

}  // namespace

Result<PublishedTree> ReadPublishedTree(const fs::path& root) {
  auto launchers = ReadKind(root, kLauncherReleases, /*needed=*/false);
  if (!launchers) return Fail(launchers.error());
  // A tree without launcher releases must hold game releases, as before launchers were
  // published.
  auto games = ReadKind(root, kGameReleases, /*needed=*/!launchers->has_value());
  if (!games) return Fail(games.error());
  PublishedTree tree;
  for (const std::optional<PublishedTree>* kind : {&*games, &*launchers}) {
    if (!*kind) continue;
    const PublishedTree& part = **kind;
    tree.files.insert(tree.files.end(), part.files.begin(), part.files.end());
    tree.documents.insert(tree.documents.end(), part.documents.begin(), part.documents.end());
  }
  return tree;
}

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
