// The document's length is measured by writing it, not estimated: the JSON writer's layout
// (indentation, member order, digits) and the base64 of the envelope decide it.
#include "cmd/qvn-release/chunk_budget.h"

#include <algorithm>
#include <string>

#include "cmd/qvn-release/chunker.h"
#include "update/manifest.h"
#include "update/release_json_writer.h"

namespace qvn::release_tool {
namespace {

constexpr std::size_t kSignatureBytes = 64;

// `release` with `counts[i]` chunks in file i, every chunk and hash at its widest.
update::Release Widest(update::Release release, const std::vector<std::size_t>& counts) {
  const std::string hash(64, 'f');
  for (std::size_t i = 0; i < release.Files.size(); ++i) {
    update::File& file = release.Files[i];
    file.Hash = hash;
    file.Chunks.assign(counts[i], update::Chunk{update::kMaxChunkBytes, hash});
  }
  return release;
}

}  // namespace

Result<std::size_t> SignedDocumentBytes(const update::Release& release) {
  auto payload = update::EncodeRelease(release);
  if (!payload) return Fail(payload.error());
  return update::EncodeEnvelope(
             {{payload->begin(), payload->end()}, std::vector<std::uint8_t>(kSignatureBytes)})
      .size();
}

Result<std::vector<std::size_t>> ChunkBudget(const update::Release& release) {
  const std::size_t files = release.Files.size();
  // The document's length is affine in the number of chunks before base64: measure the payload
  // with one chunk per file and the bytes one more chunk adds, and the envelope around it.
  const std::vector<std::size_t> ones(files, 1);
  auto one_each = update::EncodeRelease(Widest(release, ones));
  if (!one_each) return Fail(one_each.error());
  std::vector<std::size_t> twos = ones;
  if (files > 0) twos[0] = 2;
  auto one_more = update::EncodeRelease(Widest(release, twos));
  if (!one_more) return Fail(one_more.error());
  auto envelope = SignedDocumentBytes(Widest(release, ones));
  if (!envelope) return Fail(envelope.error());
  auto base64 = [](std::size_t bytes) { return (bytes + 2) / 3 * 4; };
  const std::size_t base = one_each->size();
  const std::size_t per_chunk = one_more->size() - base;
  const std::size_t around = *envelope - base64(base);
  auto fits = [&](const std::vector<std::size_t>& counts) {
    std::size_t payload = base;
    for (std::size_t count : counts) payload += (count - 1) * per_chunk;
    return around + base64(payload) <= update::kMaxManifestBytes;
  };

  std::vector<std::size_t> most;  // what the smallest sizes can cut, within a file's limit
  for (const update::File& file : release.Files) {
    const std::int64_t bytes = std::max<std::int64_t>(1, file.Bytes);
    // The most room a file can have gets it the smallest sizes the tool picks for its length.
    const std::int64_t smallest = ChunkSizesFor(bytes, update::kMaxChunksPerFile).min;
    most.push_back(static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(update::kMaxChunksPerFile), (bytes + smallest - 1) / smallest)));
  }
  // The counts when each file's chunks may be `share` bytes long on average.
  auto counts_for = [&](std::int64_t share) {
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < files; ++i) {
      const std::int64_t bytes = std::max<std::int64_t>(1, release.Files[i].Bytes);
      counts.push_back(static_cast<std::size_t>(std::clamp<std::int64_t>(
          (bytes + share - 1) / share, 1, static_cast<std::int64_t>(most[i]))));
    }
    return counts;
  };
  if (!fits(counts_for(update::kMaxFileBytes))) {
    return Fail("the release's fields leave no room for its chunk lists in a manifest of " +
                std::to_string(update::kMaxManifestBytes) + " bytes");
  }
  // The smallest share that fits (counts only fall as the share grows)...
  std::int64_t low = 1;
  std::int64_t high = update::kMaxFileBytes;
  while (low < high) {
    const std::int64_t middle = low + (high - low) / 2;
    if (fits(counts_for(middle))) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  std::vector<std::size_t> counts = counts_for(low);
  // ...and what rounding left over, one chunk at a time to the files with room, longest first.
  std::vector<std::size_t> order(files);
  for (std::size_t i = 0; i < files; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return release.Files[a].Bytes > release.Files[b].Bytes;
  });
  for (bool added = true; added;) {
    added = false;
    for (std::size_t i : order) {
      if (counts[i] >= most[i]) continue;
      ++counts[i];
      if (fits(counts)) {
        added = true;
      } else {
        --counts[i];
      }
    }
  }
  return counts;
}

}  // namespace qvn::release_tool
