// A copy of a file written block by block and checked as it is written: each block is read
// back from the copy through a handle of its own and compared byte for byte with what was
// written, and the bytes read back are hashed into the copy's SHA-256. So the digest is that of
// the bytes the file system holds, and a write that went wrong fails the copy instead of
// passing unseen. The copy is flushed to disk in the background as it grows
// (update/background_flush.h), and whole by Finish; the cache of what is checked and on disk is let
// go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/file.h"
#include "update/background_flush.h"

namespace qvn::release_tool {

// What a finished copy holds: its length and the SHA-256 of its bytes as read back.
struct CopyDigest {
  std::int64_t bytes = 0;
  Sha256Digest digest{};
};

class VerifiedCopy {
 public:
  // Creates `path`, or truncates it, with `mode` as FileHandle::Create does.
  [[nodiscard]] static Result<std::unique_ptr<VerifiedCopy>> Create(
      const std::filesystem::path& path, unsigned mode);
  VerifiedCopy(const VerifiedCopy&) = delete;
  VerifiedCopy& operator=(const VerifiedCopy&) = delete;

  // Writes `block` at the end of the copy. Fails with the platform's error or a background
  // flush's error.
  [[nodiscard]] Status Write(std::span<const std::byte> block);

  // Reads the next block.size() bytes back from the copy, compares them with `block` and hashes
  // them. Called once per block written, in the same order, each after its Write returned; it
  // may run on another thread than Write, beside the Write of later blocks. Fails with the
  // platform's error, or "<path> reads back differently from what was written to it, at byte
  // <offset>".
  [[nodiscard]] Status Verify(std::span<const std::byte> block);

  // Flushes the copy to disk, closes it and returns its digest; fails with the platform's error.
  // Called once the last Verify has returned.
  [[nodiscard]] Result<CopyDigest> Finish();

  // Bytes read back at a time: a piece is compared and hashed while it is still in the cache.
  static constexpr std::size_t kPieceBytes = 256 * 1024;
  // Bytes written between two background flushes.
  static constexpr std::int64_t kFlushInterval = 64 * 1024 * 1024;

 private:
  VerifiedCopy(FileHandle writer, FileHandle reader, std::string name);

  FileHandle writer_;
  FileHandle reader_;
  std::string name_;  // for error texts
  std::int64_t written_ = 0;
  std::int64_t verified_ = 0;
  std::int64_t dropped_ = 0;  // bytes from the start whose cache was let go
  std::unique_ptr<std::byte[]> piece_;
  Sha256 hash_;
  update::BackgroundFlush flush_;  // last: stopped before the files are closed
};

}  // namespace qvn::release_tool
