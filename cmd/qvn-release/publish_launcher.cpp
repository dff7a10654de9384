/*
 * Publishes one launcher program by checking the key, file, serial and version, building the
 * release in a staging folder and then making it current. The work runs from refusals made before
 * staging exists, through copying, signing and reading back inside staging, to two commits: the
 * version folder first, then launcher.json. That order keeps launcher.json from naming a release
 * whose folder is not in place yet. Failures between the creation of staging and the first commit
 * return through a guard that removes the staging folder.
 */
#include "cmd/qvn-release/publish_launcher.h"

#include <system_error>

#include "cmd/qvn-release/file_inventory.h"
#include "cmd/qvn-release/key_file.h"
#include "cmd/qvn-release/server_tree.h"
#include "cmd/qvn-release/signed_document.h"
#include "platform/crypto.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/scope_exit.h"
#include "update/hex.h"
#include "update/launcher_release.h"
#include "update/manifest.h"
#include "update/server_layout.h"

namespace qvn::release_tool {
namespace {

namespace fs = std::filesystem;

// Looks at the name before touching the disk, so a misnamed path is refused for its name even when
// no such file exists. The name matters because it becomes the file name in the manifest and in
// the release folder.
Status CheckLauncherFile(const fs::path& path) {
  const std::string name = PathToUtf8(path.filename());
  if (name != "launcher.exe" && name != "launcher") {
    return Fail("--launcher " + PathToUtf8(path) +
                " must be named launcher.exe (the Windows launcher) or launcher (the Linux one)");
  }
  auto size = FileSize(path);
  if (!size) return Fail("cannot read " + PathToUtf8(path) + ": " + size.error().message());
  if (*size == 0 || *size > update::kMaxFileBytes) {
    return Fail(PathToUtf8(path) + " is " + std::to_string(*size) +
                " bytes: a launcher release holds 1 byte to 2 GiB");
  }
  return {};
}

}  // namespace

Result<std::string> PublishLauncher(const PublishLauncherOptions& options) {
  auto seed = ReadKeyFile(options.key, KeyKind::kLauncher);
  if (!seed) return Fail(seed.error());
  auto public_key = Ed25519PublicKey(*seed);
  if (!public_key) return Fail(public_key.error());
  if (auto ok = CheckLauncherFile(options.launcher); !ok) return Fail(ok.error());
  const std::string name = PathToUtf8(options.launcher.filename());

  const fs::path latest = update::LauncherManifestFile(options.root);
  // Expiry is not checked here: a published release that has expired still sets the serial that
  // the new one must exceed.
  auto published = ReadPublishedDocument(latest, [&](std::string_view document) {
    return update::ReadLauncherManifest(document, *public_key, name, /*check_expiry=*/false);
  });
  if (!published) return Fail(published.error());
  // An empty result means no launcher was published here before, and then any serial passes. With
  // serial 3 published, 3 is refused and 4 goes on.
  if (*published && options.serial <= (*published)->release.Serial) {
    return Fail("serial " + std::to_string(options.serial) + " is not above serial " +
                std::to_string((*published)->release.Serial) + " of the published launcher v" +
                (*published)->release.Version + " in " + PathToUtf8(latest));
  }
  const fs::path target = options.root / update::kLaunchersFolder /
                          PathFromUtf8(update::VersionFolderName(options.version));
  const std::string version_taken =
      PathToUtf8(target) + " already exists: every launcher release needs a version of its own";
  // symlink_status does not follow links, so even a dangling link counts as taken. This early look
  // saves the copying; the commit below still reports a folder that appears in the meantime.
  std::error_code error;
  if (fs::symlink_status(target, error).type() != fs::file_type::not_found) {
    return Fail(version_taken);
  }

  auto staging = CreateStagingIn(options.root / update::kLaunchersFolder);
  if (!staging) return Fail(staging.error());
  bool committed = false;
  ScopeExit remove_staging([&] {
    if (!committed) RemoveTree(*staging);
  });

  update::Release release;
  release.Schema = 1;
  release.Kind = update::kLauncherKind;
  release.Version = options.version;
  release.Serial = options.serial;
  release.Revision = options.commit;
  release.Expires = options.expires;
  // Makes the staging copy and returns the length and hash that go into the manifest.
  auto file = DescribeFile(options.launcher, name, *staging / name);
  if (!file) return Fail(file.error());
  // Launchers download their program whole: a chunk list would only lengthen the document.
  file->Chunks.clear();
  release.Files.push_back(std::move(*file));

  auto document = SignedDocument(release, *seed);
  if (!document) return Fail(document.error());
  auto read_back =
      update::ReadLauncherManifest(*document, *public_key, name, /*check_expiry=*/true);
  if (!read_back) {
    return Fail("the new launcher manifest does not pass the launcher's checks:\n" +
                read_back.error().message());
  }
  // Passing the reader is not enough: the comparison also catches a field that was lost or altered
  // on its way through the document.
  if (*read_back != release) return Fail("the new launcher manifest reads back as another release");
  auto size = FileSize(*staging / name);
  if (!size || *size != release.Files[0].Bytes) {
    return Fail("the copy of " + name + " in " + PathToUtf8(*staging) +
                " no longer has the manifest's length");
  }
  if (auto written = WriteReleaseManifest(*staging, *document); !written) {
    return Fail(written.error());
  }
  if (auto moved = CommitVersionFolder(*staging, target); !moved) {
    if (moved.error().kind() == ErrorKind::kAlreadyExists) return Fail(version_taken);
    return Fail(moved.error());
  }
  // From here on the folder stays, even if replacing launcher.json fails; the version is then
  // taken and the error says so.
  committed = true;
  if (auto replaced = ReplaceDocument(latest, *document); !replaced) {
    return Fail("launcher folder " + PathToUtf8(target) +
                " is in place, but launcher.json was not replaced: " + replaced.error().message());
  }
  return "published launcher v" + release.Version + " (serial " + std::to_string(release.Serial) +
         ", expires " + update::FormatTimestamp(release.Expires) + ") in " +
         PathToUtf8(options.root) + ", signed by launcher key " + update::HexEncode(*public_key) +
         "\n" + name + ": " + std::to_string(release.Files[0].Bytes) + " bytes, sha256 " +
         release.Files[0].Hash + "\n";
}

}  // namespace qvn::release_tool
