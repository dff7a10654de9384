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

// The cheap tests, in order: no hashing happens here, so every entry can afford them.
std::optional<installed> Candidate(const std::filesystem::path& entry,
                                   std::span<const std::uint8_t> key) {
  if (!IsDirectoryEntry(entry)) return std::nullopt;
  const std::string name = PathToUtf8(entry.filename());
  if (name.empty() || name.front() != 'v') return std::nullopt;
  // Opened without following links and without waiting: a FIFO or a device in the manifest's
  // place fails here at once, and the size test comes before any read.
  auto folder = DirectoryHandle::Open(entry);
  if (!folder) return std::nullopt;
  auto manifest = FileHandle::OpenRegularIn(*folder, "manifest.json");
  if (!manifest) return std::nullopt;
  auto size = manifest->Size();
  if (!size || *size > kManifestLimit) return std::nullopt;
  auto document = ReadToEnd(*manifest, kManifestLimit);
  if (!document) return std::nullopt;
  auto release = update::ReadManifest(*document, key, /*check_expiry=*/false);
  if (!release) return std::nullopt;
  if (name != update::VersionFolderName(release->Version)) return std::nullopt;
  return installed{entry, std::move(*release)};
}

}  // namespace

Result<VerifiedBuild> activeInstall(const std::filesystem::path& versions_directory,
                                    std::span<const std::uint8_t> key) {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  std::filesystem::directory_iterator it(versions_directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return Fail(kExtractZipMessage);

  std::vector<installed> candidates;
  for (const auto& entry : entries) {
    if (auto candidate = Candidate(entry, key)) candidates.push_back(std::move(*candidate));
  }
  std::sort(candidates.begin(), candidates.end(), [](const installed& a, const installed& b) {
    return a.release.Serial > b.release.Serial;
  });
  // Hashing is spent only here, highest serial first, and stops at the first build that passes.
  for (auto& candidate : candidates) {
    if (auto files = verify(candidate)) {
      return VerifiedBuild{std::move(candidate), std::move(*files)};
    }
  }
  return Fail(kNoVerifiedBuildMessage);
}

std::optional<installed> ReadVersionDirectory(const std::filesystem::path& entry,
                                              std::span<const std::uint8_t> key) {
  return Candidate(entry, key);
}

Result<OpenBuild> verify(const installed& build) {
  return OpenAndCheck(build.directory, build.release);
}

}  // namespace qvn::launcher
