// One pass over a release file: blocks are read once; each block is hashed into the whole-file
// digest on a helper thread while this thread finds the cut points, hashes the chunks and copies
// the block, then the two meet before the next block is read into the same buffer.
#include "cmd/qvn-release/file_inventory.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "cmd/qvn-release/chunker.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "update/hex.h"

namespace qvn::release_tool {
namespace {

constexpr std::size_t kBlockBytes = 4 * 1024 * 1024;

using Block = std::span<const std::byte>;

// Chunks with their hashes, from blocks fed in file order.
class ChunkList {
 public:
  explicit ChunkList(ChunkSizes sizes) : chunker_(sizes) {}

  void Add(Block block) {
    while (!block.empty()) {
      const std::optional<std::size_t> end = chunker_.Next(block);
      const std::size_t taken = end.value_or(block.size());
      piece_.Update(block.first(taken));
      piece_bytes_ += static_cast<std::int64_t>(taken);
      if (end) Cut();
      block = block.subspan(taken);
    }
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

  Chunker chunker_;
  Sha256 piece_;
  std::int64_t piece_bytes_ = 0;
  std::vector<update::Chunk> chunks_;
};

// Reads `file` from where it stands to its end, handing each block to `use`; stops with the
// platform's error, or with `use`'s.
template <typename Use>
Status ReadBlocks(FileHandle& file, Use use) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kBlockBytes);
  while (true) {
    auto read = file.Read(std::span(buffer.get(), kBlockBytes));
    if (!read) return Fail(read.error());
    if (*read == 0) return {};
    if (auto used = use(Block(buffer.get(), *read)); !used) return used;
  }
}

// The second, rare pass: chunks under sizes that no content can push past 4096 chunks.
Result<std::vector<update::Chunk>> ChunksWithinLimit(const std::filesystem::path& source,
                                                     std::int64_t length) {
  auto from = FileHandle::OpenForRead(source);
  if (!from) return Fail(from.error());
  ChunkList chunks(ChunkSizesWithinLimit(length));
  if (auto read = ReadBlocks(*from, [&](Block block) -> Status {
        chunks.Add(block);
        return {};
      });
      !read) {
    return Fail(read.error());
  }
  return chunks.Finish();
}

}  // namespace

Result<update::File> DescribeFile(const std::filesystem::path& source, const std::string& name,
                                  const std::filesystem::path& copy_to,
                                  const ProgressCallback& progress) {
  auto from = FileHandle::OpenForRead(source);
  if (!from) return Fail(from.error());
  std::optional<FileHandle> to;
  if (!copy_to.empty()) {
    auto created = FileHandle::Create(copy_to, 0644);
    if (!created) return Fail(created.error());
    to = std::move(*created);
  }

  const std::string too_long =
      PathToUtf8(source) + " is larger than " + std::to_string(update::kMaxFileBytes) + " bytes";
  auto size = FileSize(source);
  if (size && *size > update::kMaxFileBytes) return Fail(too_long);

  update::File file{name, 0, "", {}};
  ChunkList chunks(ChunkSizesFor(size ? *size : 0));
  Sha256 whole;
  auto read = ReadBlocks(*from, [&](Block block) -> Status {
    file.Bytes += static_cast<std::int64_t>(block.size());
    if (file.Bytes > update::kMaxFileBytes) return Fail(too_long);  // it grew meanwhile
    {
      // Joined at the end of this scope, on every way out, before the buffer is reused.
      std::jthread hasher([&whole, block] { whole.Update(block); });
      chunks.Add(block);
      if (to) {
        if (auto written = to->Write(block); !written) return written;
      }
    }
    if (progress) progress(file.Bytes);
    return {};
  });
  if (!read) return Fail(read.error());
  file.Hash = update::HexEncode(whole.Finish());
  file.Chunks = chunks.Finish();
  if (file.Chunks.size() > update::kMaxChunksPerFile) {
    auto within = ChunksWithinLimit(source, file.Bytes);
    if (!within) return Fail(within.error());
    file.Chunks = std::move(*within);
  }
  if (to) {
    if (auto synced = to->Sync(); !synced) return Fail(synced.error());
    if (auto closed = to->Close(); !closed) return Fail(closed.error());
  }
  return file;
}

}  // namespace qvn::release_tool
