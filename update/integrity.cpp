// Length-and-hash checks. Files are streamed; a 2 GiB build file never sits in memory.
#include "update/integrity.h"

#include <memory>

#include "platform/crypto.h"
#include "platform/file.h"
#include "update/hex.h"

namespace qvn::update {
namespace {

constexpr std::size_t kHashBufferBytes = 1024 * 1024;

}  // namespace

std::string HashText(std::span<const std::byte> data) { return HexEncode(Sha256Of(data)); }

Result<FileHash> HashFile(const std::filesystem::path& path, const Signal* signal) {
  auto file = FileHandle::OpenForRead(path);
  if (!file) return Fail(file.error());
  // On the heap: the hashing may run on a thread with a small stack.
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kHashBufferBytes);
  Sha256 hash;
  std::int64_t count = 0;
  while (true) {
    if (signal != nullptr && signal->Fired()) return Fail(signal->Reason());
    auto read = file->Read(std::span(buffer.get(), kHashBufferBytes));
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    hash.Update(std::span(buffer.get(), *read));
    count += static_cast<std::int64_t>(*read);
  }
  return FileHash{count, HexEncode(hash.Finish())};
}

Status CheckFile(const std::filesystem::path& path, const File& file, const Signal* signal) {
  auto hashed = HashFile(path, signal);
  if (!hashed) return Fail(hashed.error());
  if (hashed->count == file.Bytes && hashed->hash == file.Hash) return {};
  return Fail(file.Name + " failed its length or hash check");
}

bool matches(std::span<const std::byte> data, const Chunk& chunk) {
  return static_cast<std::int64_t>(data.size()) == chunk.Bytes && HashText(data) == chunk.Hash;
}

}  // namespace qvn::update
