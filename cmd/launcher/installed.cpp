#include "cmd/launcher/installed.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "update/manifest.h"
#include "update/server_layout.h"

namespace qvn::launcher {
namespace {

constexpr std::int64_t kManifestLimit = update::kMaxManifestBytes;

// The cheap tests, in order: no hashing happens here, so every entry can afford them. The error
// says which test failed.
Result<installed> Candidate(const std::filesystem::path& entry, std::span<const std::uint8_t> key) {
  if (!IsDirectoryEntry(entry)) return Fail("not a directory");
  const std::string name = PathToUtf8(entry.filename());
  if (name.empty() || name.front() != 'v') return Fail("name does not begin with v");
  // Opened without following links and without waiting: a FIFO or a device in the manifest's
  // place fails here at once, and the size test comes before any read.
  auto folder = DirectoryHandle::Open(entry);
  if (!folder) return Fail(folder.error());
  auto manifest = FileHandle::OpenRegularIn(*folder, "manifest.json");
  if (!manifest) return Fail(manifest.error());
  auto size = manifest->Size();
  if (!size) return Fail(size.error());
  if (*size > kManifestLimit) return Fail("manifest.json larger than 1048576 bytes");
  auto document = ReadToEnd(*manifest, kManifestLimit);
  if (!document) return Fail(document.error());
  auto release = update::ReadManifest(*document, key, /*check_expiry=*/false);
  if (!release) return Fail(release.error());
  if (name != update::VersionFolderName(release->Version)) {
    return Fail("folder name differs from version " + release->Version);
  }
  return installed{entry, std::move(*release)};
}

// Entries that do not look like builds (work folders, stray files) are nobody's concern.
void Report(const SkippedBuild& skipped, const std::filesystem::path& entry, const Error& reason) {
  if (skipped && PathToUtf8(entry.filename()).starts_with('v')) skipped(entry, reason);
}

}  // namespace

Result<VerifiedBuild> activeInstall(const std::filesystem::path& versions_directory,
                                    std::span<const std::uint8_t> key,
                                    const SkippedBuild& skipped) {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  std::filesystem::directory_iterator it(versions_directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return Fail(kExtractZipMessage);

  std::vector<installed> candidates;
  for (const auto& entry : entries) {
    auto candidate = Candidate(entry, key);
    if (candidate) {
      candidates.push_back(std::move(*candidate));
    } else {
      Report(skipped, entry, candidate.error());
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const installed& a, const installed& b) {
    return a.release.Serial > b.release.Serial;
  });
  // Hashing is spent only here, highest serial first, and stops at the first build that passes.
  for (auto& candidate : candidates) {
    auto files = verify(candidate);
    if (files) return VerifiedBuild{std::move(candidate), std::move(*files)};
    Report(skipped, candidate.directory, files.error());
  }
  return Fail(kNoVerifiedBuildMessage);
}

std::optional<installed> ReadVersionDirectory(const std::filesystem::path& entry,
                                              std::span<const std::uint8_t> key) {
  auto candidate = Candidate(entry, key);
  if (!candidate) return std::nullopt;
  return std::move(*candidate);
}

bool FilesAtTheirLengths(const installed& build) {
  auto folder = DirectoryHandle::Open(build.directory);
  return folder && std::ranges::all_of(build.release.Files, [&](const update::File& file) {
           auto opened = FileHandle::OpenRegularIn(*folder, file.Name);
           return opened && opened->Size().value_or(-1) == file.Bytes;
         });
}

Result<OpenBuild> verify(const installed& build) {
  return OpenAndCheck(build.directory, build.release);
}

}  // namespace qvn::launcher
