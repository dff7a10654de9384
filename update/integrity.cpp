// Length-and-hash checks. Files are streamed; a 2 GiB build file never sits in memory.
#include "update/integrity.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "platform/crypto.h"
#include "update/hex.h"

namespace qvn::update {
namespace {

constexpr std::size_t kHashBufferBytes = 1024 * 1024;

}  // namespace

Error CheckFailed(const File& file) {
  return Error(file.Name + " failed its length or hash check");
}

std::string HashText(std::span<const std::byte> data) { return HexEncode(Sha256Of(data)); }

Result<FileHash> HashOpenFile(FileHandle& handle, std::int64_t max_bytes, const Signal* signal) {
  // On the heap: the hashing may run on a thread with a small stack.
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kHashBufferBytes);
  Sha256 hash;
  std::int64_t count = 0;
  while (count <= max_bytes) {
    if (auto going = Signal::Going(signal); !going) return Fail(going.error());
    // Never more than one byte past the limit: a file that grew is caught by its count.
    const auto room = static_cast<std::uint64_t>(max_bytes - count) + 1;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBufferBytes, room));
    auto read = handle.Read(std::span(buffer.get(), want));
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    hash.Update(std::span(buffer.get(), *read));
    count += static_cast<std::int64_t>(*read);
  }
  return FileHash{count, HexEncode(hash.Finish())};
}

Result<FileHash> HashFile(const std::filesystem::path& path, const Signal* signal) {
  auto file = FileHandle::OpenRegular(path);
  if (!file) return Fail(file.error());
  return HashOpenFile(*file, std::numeric_limits<std::int64_t>::max(), signal);
}

Status CheckOpenFile(FileHandle& handle, const File& file, const Signal* signal) {
  const Error mismatch = CheckFailed(file);
  auto size = handle.Size();
  if (!size) return Fail(size.error());
  if (*size != file.Bytes || file.Bytes < 0) return Fail(mismatch);
  auto hashed = HashOpenFile(handle, file.Bytes, signal);
  if (!hashed) return Fail(hashed.error());
  if (hashed->count == file.Bytes && hashed->hash == file.Hash) return {};
  return Fail(mismatch);
}

Status CheckFile(const std::filesystem::path& path, const File& file, const Signal* signal) {
  auto handle = FileHandle::OpenRegular(path);
  if (!handle) return Fail(handle.error());
  return CheckOpenFile(*handle, file, signal);
}

bool matches(std::span<const std::byte> data, const Chunk& chunk) {
  return static_cast<std::int64_t>(data.size()) == chunk.Bytes && HashText(data) == chunk.Hash;
}

}  // namespace qvn::update
