// The structural checks of a release. The order of the checks decides which error a release
// with several faults gets, so it is kept exactly: release fields, names, then file by file.
#include <cstdint>

#include "update/patterns.h"
#include "update/release.h"

namespace qvn::update {

Status ValidateFile(const File& file) {
  if (file.Bytes < 1 || file.Bytes > kMaxFileBytes || !sha256Pattern.Matches(file.Hash) ||
      file.Chunks.size() > kMaxChunksPerFile) {
    return Fail("invalid file inventory");
  }
  // At most 4096 chunks of at most 2 MiB each: the sum cannot overflow.
  std::int64_t sum = 0;
  for (const Chunk& chunk : file.Chunks) {
    if (chunk.Bytes < 1 || chunk.Bytes > kMaxChunkBytes || !sha256Pattern.Matches(chunk.Hash)) {
      return Fail("invalid chunk in the file inventory");
    }
    sum += chunk.Bytes;
  }
  if (!file.Chunks.empty() && sum != file.Bytes) {
    return Fail("chunk lengths differ from the file length");
  }
  return {};
}

Status validate(const Release& release) {
  if (release.Schema != 1 || !versionPattern.Matches(release.Version) || release.Serial < 1 ||
      release.Expires.IsZero() || release.Files.size() != 2) {
    return Fail("invalid release metadata");
  }
  if (release.Files[0].Name != "game.exe" || release.Files[1].Name != "game.pck") {
    return Fail("unexpected release paths");
  }
  for (const File& file : release.Files) {
    if (auto checked = ValidateFile(file); !checked) return checked;
  }
  return {};
}

}  // namespace qvn::update
