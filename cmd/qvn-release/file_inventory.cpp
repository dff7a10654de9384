// One pass over a release file, as a pipeline of blocks (block_pipeline.h): the source reads
// each block and finds the cut points in it; one step hashes the block's chunks, one writes it
// into the copy, and one reads it back from the copy, compares it and hashes it into the
// whole-file digest (verified_copy.h). The workers share out the steps, so that every core
// stays busy even when one step is slow (writing into the page cache can be), and no byte is
// hashed more often than a release needs: once for its chunk and once, as read back from the
// copy, for the whole file.
#include "cmd/qvn-release/file_inventory.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/qvn-release/block_pipeline.h"
#include "cmd/qvn-release/chunker.h"
#include "cmd/qvn-release/verified_copy.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "update/hex.h"

namespace qvn::release_tool {
namespace {

// Blocks small enough to stay in a core's cache from one step to the next; a ring no larger
// than the steps need to overlap, as fresh memory is costly to touch (measured: larger blocks
// and deeper rings were slower).
constexpr std::size_t kBlockBytes = 512 * 1024;
constexpr std::size_t kRingBlocks = 8;

using Block = std::span<const std::byte>;
using Cuts = std::vector<std::size_t>;  // where chunks end in a block, as offsets into it

// The ends of the chunks that end in `block`, the next bytes of the stream `chunker` cuts.
void FindCuts(Chunker& chunker, Block block, Cuts& cuts) {
  cuts.clear();
  std::size_t offset = 0;
  while (offset < block.size()) {
    const std::optional<std::size_t> end = chunker.Next(block.subspan(offset));
    if (!end) return;
    offset += *end;
    cuts.push_back(offset);
  }
}

// Chunks with their hashes, from blocks fed in file order with their cut points.
class ChunkHasher {
 public:
  void Add(Block block, const Cuts& cuts) {
    std::size_t start = 0;
    for (std::size_t end : cuts) {
      piece_.Update(block.subspan(start, end - start));
      piece_bytes_ += static_cast<std::int64_t>(end - start);
      Cut();
      start = end;
    }
    piece_.Update(block.subspan(start));
    piece_bytes_ += static_cast<std::int64_t>(block.size() - start);
  }

  std::vector<update::Chunk> Finish() {
    if (piece_bytes_ > 0) Cut();
    return std::move(chunks_);
  }

 private:
  void Cut() {
    chunks_.push_back({piece_bytes_, update::HexEncode(piece_.Finish())});  // Finish restarts
    piece_bytes_ = 0;
  }

  Sha256 piece_;
  std::int64_t piece_bytes_ = 0;
  std::vector<update::Chunk> chunks_;
};

// The rare second pass: chunks under sizes that no content can push past `max_chunks`, of the
// copy when there is one, so that they describe the bytes published.
Result<std::vector<update::Chunk>> ChunksWithinLimit(const std::filesystem::path& path,
                                                     std::int64_t length, std::size_t max_chunks) {
  auto file = FileHandle::OpenForRead(path);
  if (!file) return Fail(file.error());
  Chunker chunker(ChunkSizesWithinLimit(length, max_chunks));
  ChunkHasher chunks;
  Cuts cuts;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBlockBytes);
  while (true) {
    auto read = file->Read(std::span(buffer.get(), kBlockBytes));
    if (!read) return Fail(read.error());
    if (*read == 0) return chunks.Finish();
    const Block block(buffer.get(), *read);
    FindCuts(chunker, block, cuts);
    chunks.Add(block, cuts);
  }
}

}  // namespace

Result<update::File> DescribeFile(const std::filesystem::path& source, const std::string& name,
                                  const std::filesystem::path& copy_to,
                                  const ProgressCallback& progress, std::size_t max_chunks) {
  auto from = FileHandle::OpenForRead(source);
  if (!from) return Fail(from.error());
  std::unique_ptr<VerifiedCopy> copy;
  if (!copy_to.empty()) {
    auto created = VerifiedCopy::Create(copy_to, 0644);
    if (!created) return Fail(created.error());
    copy = std::move(*created);
  }

  const std::string too_long =
      PathToUtf8(source) + " is larger than " + std::to_string(update::kMaxFileBytes) + " bytes";
  auto size = FileSize(source);
  if (size && *size > update::kMaxFileBytes) return Fail(too_long);

  // The source reads each block and finds its cut points, which it keeps at the block's place
  // in `cuts` until the chunk step has hashed the block's chunks.
  update::File file{name, 0, "", {}};
  Chunker chunker(ChunkSizesFor(size ? *size : 0, max_chunks));
  std::vector<Cuts> cuts(kRingBlocks);
  auto read = [&](std::span<std::byte> buffer, std::uint64_t index) -> Result<std::size_t> {
    auto got = from->Read(buffer);
    if (!got || *got == 0) return got;
    file.Bytes += static_cast<std::int64_t>(*got);
    if (file.Bytes > update::kMaxFileBytes) return Fail(too_long);  // it grew meanwhile
    FindCuts(chunker, Block(buffer.data(), *got), cuts[index % kRingBlocks]);
    if (progress) progress(file.Bytes);
    return got;
  };
  ChunkHasher chunks;
  Sha256 whole;
  std::int64_t hashed = 0;
  std::vector<BlockPipeline::Step> steps;
  steps.push_back({[&](Block block, std::uint64_t index) -> Status {
    chunks.Add(block, cuts[index % kRingBlocks]);
    return {};
  }});
  if (copy) {
    steps.push_back({[&](Block block, std::uint64_t) { return copy->Write(block); }});
    steps.push_back({[&](Block block, std::uint64_t) { return copy->Verify(block); },
                     steps.size() - 1});  // reads back what the write step wrote
  } else {
    steps.push_back({[&](Block block, std::uint64_t) -> Status {
      whole.Update(block);
      hashed += static_cast<std::int64_t>(block.size());
      return {};
    }});
  }
  BlockPipeline pipeline(kRingBlocks, kBlockBytes, read, std::move(steps));
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  if (auto ran = pipeline.Run(workers); !ran) return Fail(ran.error());

  CopyDigest digest{hashed, {}};
  if (copy) {
    auto finished = copy->Finish();
    if (!finished) return Fail(finished.error());
    digest = *finished;
  } else {
    digest.digest = whole.Finish();
  }
  if (digest.bytes != file.Bytes) {
    return Fail(PathToUtf8(copy_to) + " reads back " + std::to_string(digest.bytes) +
                " bytes, not the " + std::to_string(file.Bytes) + " bytes read from " +
                PathToUtf8(source));
  }
  file.Hash = update::HexEncode(digest.digest);
  file.Chunks = chunks.Finish();
  if (file.Chunks.size() > max_chunks) {
    auto within = ChunksWithinLimit(copy_to.empty() ? source : copy_to, file.Bytes, max_chunks);
    if (!within) return Fail(within.error());
    file.Chunks = std::move(*within);
  }
  return file;
}

}  // namespace qvn::release_tool
