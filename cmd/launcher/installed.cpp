#include "cmd/launcher/installed.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "platform/path_text.h"
#include "update/integrity.h"
#include "update/manifest.h"

namespace qvn::launcher {
namespace {

constexpr std::int64_t kManifestLimit = update::kMaxManifestBytes;

// The cheap tests, in order: no hashing happens here, so every entry can afford them.
std::optional<installed> Candidate(const std::filesystem::path& entry,
                                   std::span<const std::uint8_t> key) {
  if (!IsDirectoryEntry(entry)) return std::nullopt;
  const std::string name = PathToUtf8(entry.filename());
  if (name.empty() || name.front() != 'v') return std::nullopt;
  const auto manifest_path = entry / "manifest.json";
  auto size = FileSize(manifest_path);
  if (!size || *size > kManifestLimit) return std::nullopt;
  auto document = ReadWholeFile(manifest_path, kManifestLimit);
  if (!document) return std::nullopt;
  auto release = update::ReadManifest(*document, key, /*check_expiry=*/false);
  if (!release) return std::nullopt;
  if (name != "v" + release->Version) return std::nullopt;
  return installed{entry, std::move(*release)};
}

}  // namespace

Result<installed> activeInstall(const std::filesystem::path& versions_directory,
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
    if (verify(candidate)) return std::move(candidate);
  }
  return Fail(kNoVerifiedBuildMessage);
}

Status verify(const installed& build) {
  for (const update::File& file : build.release.Files) {
    if (auto checked = update::CheckFile(build.directory / PathFromUtf8(file.Name), file); !checked) {
      return checked;
    }
  }
  return {};
}

}  // namespace qvn::launcher
