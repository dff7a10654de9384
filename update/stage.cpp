// Release staging: each file of the next release from the cheapest source that works (a local
// copy of an unchanged file, a rebuild from matching local chunks plus ranges, or nothing), then
// checked, and downloaded whole when the strategy failed or its result did not verify. The local
// work (copies, reused chunks, read-back checks) looks at the signal between blocks: once the
// player's game has ended the pass can only fail, and a launcher that holds the single-instance
// lock must not make the player wait for a result nobody will use.
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/path_text.h"
#include "update/client.h"
#include "update/integrity.h"

namespace qvn::update {
namespace {

constexpr std::size_t kCopyBufferBytes = 1024 * 1024;

std::span<const std::byte> AsBytes(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

Status CopyStream(FileHandle& from, FileHandle& to, const Signal* signal) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kCopyBufferBytes);
  while (true) {
    if (signal != nullptr && signal->Fired()) return Fail(signal->Reason());
    auto read = from.Read(std::span(buffer.get(), kCopyBufferBytes));
    if (!read) return Fail(read.error());
    if (*read == 0) return {};
    if (auto written = to.Write(std::span(buffer.get(), *read)); !written) return written;
  }
}

}  // namespace

Status copyLocal(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const Signal* signal) {
  auto from = FileHandle::OpenForRead(source);
  if (!from) return Fail(from.error());
  auto to = FileHandle::Create(destination, 0666);
  if (!to) return Fail(to.error());
  Status copied = CopyStream(*from, *to, signal);
  Status closed = to->Close();
  // The source's close error, if any, is of no interest: nothing was written to it.
  if (!copied && !closed) return Fail(Error::Join(copied.error(), closed.error()));
  return !copied ? copied : closed;
}

Counted Client::patch(Signal& signal, std::string_view server_path,
                      const std::filesystem::path& source,
                      const std::filesystem::path& destination, const File& local,
                      const File& next) const {
  auto from = FileHandle::OpenForRead(source);
  if (!from) return {0, Fail(from.error())};

  // Where each chunk of the installed file lies; a repeated chunk keeps its last offset.
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> reuse;
  std::int64_t offset = 0;
  for (const Chunk& chunk : local.Chunks) {
    reuse[{chunk.Bytes, chunk.Hash}] = offset;
    offset += chunk.Bytes;
  }

  // Declared after the source, so that every way out closes the destination first.
  auto to = FileHandle::Create(destination, 0666);
  if (!to) return {0, Fail(to.error())};

  std::int64_t fetched = 0;
  std::int64_t write_offset = 0;
  for (const Chunk& chunk : next.Chunks) {
    if (signal.Fired()) return {fetched, Fail(signal.Reason())};
    // One chunk's bytes at a time: the buffer lives for one iteration, so a reused chunk and a
    // received range are never held together.
    std::string buffer;
    bool have = false;
    if (auto found = reuse.find({chunk.Bytes, chunk.Hash}); found != reuse.end()) {
      buffer.resize(static_cast<std::size_t>(chunk.Bytes));
      have = from->ReadAt(found->second, std::as_writable_bytes(std::span(buffer))) &&
             matches(AsBytes(buffer), chunk);
      if (!have) std::string().swap(buffer);
    }
    if (!have) {
      RangeBody body = rangeBytes(signal, server_path, write_offset,
                                  write_offset + chunk.Bytes - 1, next.Bytes);
      fetched += static_cast<std::int64_t>(body.bytes.size());
      if (!body.status || !matches(AsBytes(body.bytes), chunk)) {
        return {fetched, Fail("downloaded range failed verification")};
      }
      buffer = std::move(body.bytes);
    }
    if (auto written = to->Write(AsBytes(buffer)); !written) return {fetched, written};
    write_offset += chunk.Bytes;
  }
  return {fetched, to->Sync()};
}

Counted Client::Stage(Signal& signal, const std::filesystem::path& installed_directory,
                      const std::filesystem::path& staging_directory, const Release& current,
                      const Release& next) const {
  if (auto valid = validate(next); !valid) return {0, valid};

  std::int64_t fetched = 0;
  for (std::size_t i = 0; i < next.Files.size(); ++i) {
    const File& entry = next.Files[i];
    // Files pair up by position, never by name; a missing partner is an empty entry.
    const File local = i < current.Files.size() ? current.Files[i] : File{};
    const auto name = PathFromUtf8(entry.Name);
    const auto destination = staging_directory / name;
    const auto source = installed_directory / name;
    const std::string server_path = "/releases/v" + next.Version + "/" + entry.Name;
    const bool have_local = !installed_directory.empty();

    Status built = Fail("no local source");
    if (have_local && local.Hash == entry.Hash) {
      built = copyLocal(source, destination, &signal);
    } else if (have_local && !local.Chunks.empty() && !entry.Chunks.empty()) {
      Counted rebuilt = patch(signal, server_path, source, destination, local, entry);
      fetched += rebuilt.count;
      built = rebuilt.status;
    }
    if (built && CheckFile(destination, entry, &signal)) continue;
    // A strategy stopped by the signal, or any failure after it fired: a download would fail at
    // once, so the signal's reason is the outcome.
    if (signal.Fired()) return {fetched, Fail(signal.Reason())};

    // The one fallback: the whole file from the server, checked once more.
    Counted downloaded = full(signal, server_path, destination, entry);
    fetched += downloaded.count;
    if (!downloaded.status) return {fetched, downloaded.status};
    if (auto checked = CheckFile(destination, entry, &signal); !checked) return {fetched, checked};
  }
  return {fetched, {}};
}

}  // namespace qvn::update
