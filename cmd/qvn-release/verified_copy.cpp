#include "cmd/qvn-release/verified_copy.h"

#include <algorithm>
#include <cstring>

#include "platform/path_text.h"

namespace qvn::release_tool {

Result<std::unique_ptr<VerifiedCopy>> VerifiedCopy::Create(const std::filesystem::path& path,
                                                           unsigned mode) {
  auto writer = FileHandle::Create(path, mode);
  if (!writer) return Fail(writer.error());
  auto reader = FileHandle::OpenForRead(path);
  if (!reader) return Fail(reader.error());
  return std::unique_ptr<VerifiedCopy>(
      new VerifiedCopy(std::move(*writer), std::move(*reader), PathToUtf8(path)));
}

VerifiedCopy::VerifiedCopy(FileHandle writer, FileHandle reader, std::string name)
    : writer_(std::move(writer)),
      reader_(std::move(reader)),
      name_(std::move(name)),
      piece_(std::make_unique_for_overwrite<std::byte[]>(kPieceBytes)),
      flush_(writer_, kFlushInterval) {}

Status VerifiedCopy::Write(std::span<const std::byte> block) {
  if (auto flushed = flush_.status(); !flushed) return flushed;
  if (auto written = writer_.Write(block); !written) return written;
  written_ += static_cast<std::int64_t>(block.size());
  flush_.Written(written_);
  return {};
}

Status VerifiedCopy::Verify(std::span<const std::byte> block) {
  while (!block.empty()) {
    const auto expected = block.first(std::min(kPieceBytes, block.size()));
    const std::span<std::byte> read_back(piece_.get(), expected.size());
    if (auto read = reader_.ReadAt(verified_, read_back); !read) return read;
    if (std::memcmp(read_back.data(), expected.data(), expected.size()) != 0) {
      const auto differs = std::mismatch(expected.begin(), expected.end(), read_back.begin());
      return Fail(name_ + " reads back differently from what was written to it, at byte " +
                  std::to_string(verified_ + (differs.first - expected.begin())));
    }
    hash_.Update(read_back);
    verified_ += static_cast<std::int64_t>(expected.size());
    block = block.subspan(expected.size());
  }
  // Bytes both checked and on disk are not needed in memory any more. Letting their cache go
  // keeps the copy of a large file from taking ever more fresh memory, which is slow to hand
  // out, while it has little use for a file that a web server will read much later.
  if (const std::int64_t done = std::min(verified_, flush_.durable()); done > dropped_) {
    reader_.DropCached(dropped_, done - dropped_);
    dropped_ = done;
  }
  return {};
}

Result<CopyDigest> VerifiedCopy::Finish() {
  if (auto flushed = flush_.Stop(); !flushed) return Fail(flushed.error());
  if (auto synced = writer_.Sync(); !synced) return Fail(synced.error());
  if (auto closed = writer_.Close(); !closed) return Fail(closed.error());
  if (auto closed = reader_.Close(); !closed) return Fail(closed.error());
  return CopyDigest{verified_, hash_.Finish()};
}

}  // namespace qvn::release_tool
