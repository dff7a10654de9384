#include "cmd/qvn-release/publish.h"

#include <array>
#include <optional>
#include <system_error>

#include "cmd/qvn-release/chunk_budget.h"
#include "cmd/qvn-release/file_inventory.h"
#include "cmd/qvn-release/key_file.h"
#include "cmd/qvn-release/plan_report.h"
#include "cmd/qvn-release/progress.h"
#include "cmd/qvn-release/server_tree.h"
#include "cmd/qvn-release/signed_document.h"
#include "platform/crypto.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/scope_exit.h"
#include "update/download_plan.h"
#include "update/hex.h"
#include "update/manifest.h"
#include "update/release_json_writer.h"

namespace qvn::release_tool {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 2> kFileNames = {"game.exe", "game.pck"};

// A build file that a release can list: present, not empty, not over 2 GiB.
Status CheckBuildFile(const fs::path& path) {
  const std::string name = PathToUtf8(path);
  auto size = FileSize(path);
  if (!size) return Fail("cannot read build file " + name + ": " + size.error().message());
  if (*size == 0) return Fail("build file " + name + " is empty");
  if (*size > update::kMaxFileBytes) {
    return Fail("build file " + name + " is " + std::to_string(*size) + " bytes, over the " +
                std::to_string(update::kMaxFileBytes) + "-byte limit of a release file");
  }
  return {};
}

}  // namespace

Result<std::string> Publish(const PublishOptions& options) {
  auto seed = ReadKeyFile(options.key);
  if (!seed) return Fail(seed.error());
  auto public_key = Ed25519PublicKey(*seed);
  if (!public_key) return Fail(public_key.error());

  auto published = ReadPublished(options.root, *public_key);
  if (!published) return Fail(published.error());
  if (*published && options.serial <= (*published)->release.Serial) {
    return Fail("serial " + std::to_string(options.serial) + " is not above serial " +
                std::to_string((*published)->release.Serial) + " of the published v" +
                (*published)->release.Version + " in " +
                PathToUtf8(LatestManifestPath(options.root)));
  }
  const fs::path target = ReleaseDirectory(options.root, options.version);
  const std::string version_taken =
      PathToUtf8(target) + " already exists: every release needs a version of its own";
  // Refused now rather than after the files are hashed and copied; the rename that commits the
  // release refuses a folder that appears meanwhile, with the same words (below).
  std::error_code error;
  if (fs::symlink_status(target, error).type() != fs::file_type::not_found) {
    return Fail(version_taken);
  }
  for (const char* name : kFileNames) {
    if (auto ok = CheckBuildFile(options.build / name); !ok) return Fail(ok.error());
  }

  auto staging = CreateReleaseStaging(options.root);
  if (!staging) return Fail(staging.error());
  bool committed = false;
  ScopeExit remove_staging([&] {
    if (!committed) RemoveTree(*staging);
  });

  update::Release release;
  release.Schema = 1;
  release.Version = options.version;
  release.Serial = options.serial;
  release.Revision = options.commit;
  release.Expires = options.expires;
  // The chunk lists' room in the document, from the files' lengths and the release's fields.
  update::Release outline = release;
  for (const char* name : kFileNames) {
    outline.Files.push_back({name, FileSize(options.build / name).value_or(0), "", {}});
  }
  auto budget = ChunkBudget(outline);
  if (!budget) return Fail(budget.error());
  for (std::size_t i = 0; i < kFileNames.size(); ++i) {
    const char* name = kFileNames[i];
    const fs::path source = options.build / name;
    Progress progress(std::string("hashing and chunking ") + name, outline.Files[i].Bytes);
    auto file = DescribeFile(
        source, name, *staging / name, [&progress](std::int64_t done) { progress.Show(done); },
        (*budget)[i]);
    if (!file) return Fail(file.error());
    release.Files.push_back(std::move(*file));
  }

  auto document = SignedDocument(release, *seed);
  if (!document) return Fail(document.error());
  if (document->size() > update::kMaxManifestBytes) {
    return Fail("the signed manifest would be " + std::to_string(document->size()) +
                " bytes, over the " + std::to_string(update::kMaxManifestBytes) +
                "-byte limit that launchers accept");
  }
  // What players will run on it: the same reader, the expiry checked as the update check does.
  auto read_back = update::ReadManifest(*document, *public_key, /*check_expiry=*/true);
  if (!read_back) {
    return Fail("the new manifest does not pass the launcher's checks:\n" +
                read_back.error().message());
  }
  if (*read_back != release) {
    return Fail("the new manifest reads back as a different release");
  }
  // The copies were proven while DescribeFile made them: every byte was read back from the
  // copy and compared with the byte read from the build, the one its chunk hash was taken of,
  // and the file's Hash was taken of the bytes read back. So the signed Hash, Bytes and chunk
  // hashes are those of the files in the staging folder; what is left to see is that nothing
  // changed their length since.
  for (const update::File& file : release.Files) {
    auto size = FileSize(*staging / file.Name);
    if (!size || *size != file.Bytes) {
      return Fail("the copy of " + file.Name + " in " + PathToUtf8(*staging) +
                  " no longer has the manifest's length of " + std::to_string(file.Bytes) +
                  " bytes");
    }
  }
  if (auto written = WriteReleaseManifest(*staging, *document); !written) {
    return Fail(written.error());
  }

  if (auto moved = CommitRelease(*staging, options.root, options.version); !moved) {
    if (moved.error().kind() == ErrorKind::kAlreadyExists) return Fail(version_taken);
    return Fail(moved.error());
  }
  committed = true;
  if (auto replaced = ReplaceLatest(options.root, *document); !replaced) {
    return Fail("release folder " + PathToUtf8(target) +
                " is in place, but latest.json was not replaced: " + replaced.error().message());
  }

  std::string summary =
      "published v" + release.Version + " (serial " + std::to_string(release.Serial) +
      ", expires " + update::FormatTimestamp(release.Expires) + ") in " + PathToUtf8(options.root) +
      ", signed by " + update::HexEncode(*public_key) + "\n";
  for (const update::File& file : release.Files) summary += FormatFileLine(file);
  if (*published) {
    summary += FormatPlan((*published)->release, release,
                          update::PlanDownload((*published)->release, release));
    summary += FormatChunkSizeChanges((*published)->release, release);
  } else {
    summary += "no release was published here before: nothing to compare with\n";
  }
  return summary;
}

}  // namespace qvn::release_tool
