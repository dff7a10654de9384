// Length-and-hash checks of files on disk and of pieces held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/signal.h"
#include "update/release.h"

namespace qvn::update {

// What HashFile read: the number of bytes and the hash text of their SHA-256 digest.
struct FileHash {
  std::int64_t count = 0;
  std::string hash;
};

// The hash text (64 lowercase hexadecimal digits) of a SHA-256 digest of `data`.
std::string HashText(std::span<const std::byte> data);

// Streams the whole file through SHA-256 with a fixed 1 MiB buffer, never loading it whole.
// The file is opened with FileHandle::OpenRegular: anything but a regular file (a link, a FIFO,
// a device, a directory) fails at once. Fails with the platform's error, unchanged, when the
// file cannot be opened or a read fails part-way. The file is closed on every way out. With a
// `signal` (may be null), the signal is looked at between blocks and the hashing stops with its
// reason once it has fired: a check whose outcome nobody will use must not hold the launcher up.
[[nodiscard]] Result<FileHash> HashFile(const std::filesystem::path& path,
                                        const Signal* signal = nullptr);

// HashFile of an open file, from its current position, reading at most `max_bytes` + 1 bytes:
// a count above max_bytes says "longer than allowed" without reading the rest.
[[nodiscard]] Result<FileHash> HashOpenFile(FileHandle& handle, std::int64_t max_bytes,
                                            const Signal* signal = nullptr);

// "<Name> failed its length or hash check": the error of a file whose bytes are not its record's.
[[nodiscard]] Error CheckFailed(const File& file);

// Compares the file on disk with `file.Bytes` and `file.Hash` (byte for byte, so a hash written
// in uppercase never matches); `file.Chunks` is not looked at. Fails with the open or read error
// unchanged, or with "<Name> failed its length or hash check" naming the record, not the path.
// `signal` as for HashFile.
[[nodiscard]] Status CheckFile(const std::filesystem::path& path, const File& file,
                               const Signal* signal = nullptr);

// CheckFile through an open file (opened with FileHandle::OpenRegular, so that what was checked
// is what is used afterwards): its size is compared first, and a file of the wrong size is not
// read at all; then at most file.Bytes + 1 bytes are hashed from the current position.
[[nodiscard]] Status CheckOpenFile(FileHandle& handle, const File& file,
                                   const Signal* signal = nullptr);

// True when `data` is exactly `chunk.Bytes` long and its hash text equals `chunk.Hash` exactly.
bool matches(std::span<const std::byte> data, const Chunk& chunk);

}  // namespace qvn::update
