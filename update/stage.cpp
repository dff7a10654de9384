// Release staging: each file of the next release from the source the download plan picks (a
// local copy of an unchanged file, a rebuild from matching local chunks plus ranges, or
// nothing), then checked, and downloaded whole when the strategy failed or its result did not
// verify. Bytes that earlier passes kept in the download cache stand in for server requests. The
// local work (copies, reused chunks, read-back checks) looks at the signal between blocks: once the
// player's game has ended the pass can only fail, and a launcher that holds the single-instance
// lock must not make the player wait for a result nobody will use.
#include <memory>
#include <utility>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "update/client.h"
#include "update/download_plan.h"
#include "update/integrity.h"
#include "update/write_behind.h"

namespace qvn::update {
namespace {

constexpr std::size_t kCopyBufferBytes = 1024 * 1024;

std::span<const std::byte> AsBytes(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

Status CopyStream(FileHandle& from, FileHandle& to, const Signal* signal) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kCopyBufferBytes);
  WriteBehind behind(to);
  while (true) {
    if (signal != nullptr && signal->Fired()) return Fail(signal->Reason());
    auto read = from.Read(std::span(buffer.get(), kCopyBufferBytes));
    if (!read) return Fail(read.error());
    if (*read == 0) return {};
    if (auto written = to.Write(std::span(buffer.get(), *read)); !written) return written;
    if (auto synced = behind.Wrote(static_cast<std::int64_t>(*read)); !synced) return synced;
  }
}

}  // namespace

Status copyLocal(const std::filesystem::path& source, const DirectoryHandle& folder,
                 const std::filesystem::path& name, const Signal* signal) {
  auto from = FileHandle::OpenRegular(source);
  if (!from) return Fail(from.error());
  auto to = CreateStagedFile(folder, name);
  if (!to) return Fail(to.error());
  Status copied = CopyStream(*from, *to, signal);
  Status closed = to->Close();
  // The source's close error, if any, is of no interest: nothing was written to it.
  if (!copied && !closed) return Fail(Error::Join(copied.error(), closed.error()));
  return !copied ? copied : closed;
}

Status copyLocal(const std::filesystem::path& source, const std::filesystem::path& destination,
                 const Signal* signal) {
  auto folder = DirectoryHandle::Open(destination.parent_path());
  if (!folder) return Fail(folder.error());
  return copyLocal(source, *folder, destination.filename(), signal);
}

Result<FileHandle> CreateStagedFile(const DirectoryHandle& folder,
                                    const std::filesystem::path& name) {
  // Whatever is there goes as itself (a link is never followed); the file is then made anew.
  if (auto removed = folder.RemoveFile(name);
      !removed && removed.error().kind() != ErrorKind::kNotFound) {
    return Fail(removed.error());
  }
  return FileHandle::CreateNewIn(folder, name, kStagedFileMode);
}

Status CheckStagedFile(const DirectoryHandle& folder, const std::filesystem::path& name,
                       const File& file, const Signal* signal) {
  auto handle = FileHandle::OpenRegularIn(folder, name);
  if (!handle) return Fail(handle.error());
  return CheckOpenFile(*handle, file, signal);
}

Counted Client::patch(Signal& signal, std::string_view server_path,
                      const std::filesystem::path& source, const DirectoryHandle& folder,
                      const std::filesystem::path& name, std::span<const std::int64_t> sources,
                      const File& next, KeptFile kept) const {
  auto from = FileHandle::OpenRegular(source);
  if (!from) return {0, Fail(from.error())};
  // Declared after the source, so that every way out closes the destination first.
  auto to = CreateStagedFile(folder, name);
  if (!to) return {0, Fail(to.error())};

  std::int64_t fetched = 0;
  std::int64_t write_offset = 0;
  WriteBehind behind(*to);
  for (std::size_t i = 0; i < next.Chunks.size(); ++i) {
    const Chunk& chunk = next.Chunks[i];
    if (signal.Fired()) return {fetched, Fail(signal.Reason())};
    // One chunk's bytes at a time: the buffer lives for one iteration, so a reused chunk and a
    // received range are never held together.
    std::string buffer;
    bool have = false;
    if (i < sources.size() && sources[i] != kFetched) {
      buffer.resize(static_cast<std::size_t>(chunk.Bytes));
      have = from->ReadAt(sources[i], std::as_writable_bytes(std::span(buffer))) &&
             matches(AsBytes(buffer), chunk);
      if (!have) std::string().swap(buffer);
    }
    if (!have) {
      if (auto cached = kept.Find(write_offset, chunk)) {
        buffer = std::move(*cached);
        have = true;
        events->Fetched(FetchSource::kCache, chunk.Bytes);
      }
    }
    if (!have) {
      RangeBody body =
          rangeBytes(signal, server_path, write_offset, write_offset + chunk.Bytes - 1, next.Bytes);
      fetched += static_cast<std::int64_t>(body.bytes.size());
      events->Fetched(FetchSource::kRange, static_cast<std::int64_t>(body.bytes.size()));
      if (!body.status || !matches(AsBytes(body.bytes), chunk)) {
        return {fetched, Fail("downloaded range failed verification")};
      }
      kept.Keep(write_offset, AsBytes(body.bytes));
      buffer = std::move(body.bytes);
    }
    if (auto written = to->Write(AsBytes(buffer)); !written) return {fetched, written};
    if (auto synced = behind.Wrote(chunk.Bytes); !synced) return {fetched, synced};
    write_offset += chunk.Bytes;
  }
  return {fetched, to->Sync()};
}

Counted Client::patch(Signal& signal, std::string_view server_path,
                      const std::filesystem::path& source, const std::filesystem::path& destination,
                      std::span<const std::int64_t> sources, const File& next,
                      KeptFile kept) const {
  auto folder = DirectoryHandle::Open(destination.parent_path());
  if (!folder) return {0, Fail(folder.error())};
  return patch(signal, server_path, source, *folder, destination.filename(), sources, next,
               std::move(kept));
}

namespace {

// The whole download of one file, checked: first a continuation of what `kept` holds, then,
// when that cannot work or its result fails the check, the file from its start.
Counted DownloadWhole(const Client& client, Signal& signal, std::string_view server_path,
                      const DirectoryHandle& folder, const std::filesystem::path& name,
                      const File& entry, const KeptFile& kept) {
  std::int64_t fetched = 0;
  if (kept.Prefix() > 0) {
    const std::int64_t kept_bytes = kept.Prefix();
    Client::Resumed resumed = client.resume(signal, server_path, folder, name, entry, kept);
    fetched += resumed.counted.count;
    if (!resumed.start_over) client.events->Resumes(kept_bytes);
    client.events->Fetched(FetchSource::kWhole, resumed.counted.count);
    if (resumed.counted.status) {
      if (CheckStagedFile(folder, name, entry, &signal)) return {fetched, {}};
      if (signal.Fired()) return {fetched, Fail(signal.Reason())};
      // The kept start or the rest was wrong; the file is fetched again from its start.
      kept.ForgetPrefix();
    } else if (!resumed.start_over) {
      return {fetched, resumed.counted.status};
    }
  }
  Counted downloaded = client.full(signal, server_path, folder, name, entry, kept);
  fetched += downloaded.count;
  client.events->Fetched(FetchSource::kWhole, downloaded.count);
  if (!downloaded.status) return {fetched, downloaded.status};
  if (auto checked = CheckStagedFile(folder, name, entry, &signal); !checked) {
    kept.ForgetPrefix();
    return {fetched, checked};
  }
  return {fetched, {}};
}

// One file by its plan: the strategy, then the whole download when the strategy failed or its
// result does not verify.
Counted StageFile(const Client& client, Signal& signal, const FilePlan& file,
                  const std::filesystem::path& source, const DirectoryHandle& folder,
                  const std::filesystem::path& name, const std::string& server_path,
                  const File& entry, const KeptFile& kept) {
  std::int64_t fetched = 0;
  Status built = Fail("no local source");
  switch (file.strategy) {
    case Strategy::kCopy:
      built = copyLocal(source, folder, name, &signal);
      break;
    case Strategy::kRebuild: {
      Counted rebuilt =
          client.patch(signal, server_path, source, folder, name, file.sources, entry, kept);
      fetched += rebuilt.count;
      built = rebuilt.status;
      break;
    }
    case Strategy::kWhole:
      break;
  }
  if (built && CheckStagedFile(folder, name, entry, &signal)) return {fetched, {}};
  // A strategy stopped by the signal, or any failure after it fired: a download would fail at
  // once, so the signal's reason is the outcome.
  if (signal.Fired()) return {fetched, Fail(signal.Reason())};

  // The one fallback: the whole file from the server, checked once more.
  if (file.strategy != Strategy::kWhole) client.events->FallsBack(built);
  Counted downloaded = DownloadWhole(client, signal, server_path, folder, name, entry, kept);
  return {fetched + downloaded.count, downloaded.status};
}

}  // namespace

Counted Client::Stage(Signal& signal, const std::filesystem::path& installed_directory,
                      const DirectoryHandle& staging, const Release& current, const Release& next,
                      DownloadCache* cache) const {
  if (auto valid = validate(next); !valid) return {0, valid};

  // Without an installed build every file is downloaded whole.
  const bool have_local = !installed_directory.empty();
  const DownloadPlan plan = PlanDownload(have_local ? current : Release{}, next);
  std::int64_t fetched = 0;
  for (std::size_t i = 0; i < next.Files.size(); ++i) {
    const File& entry = next.Files[i];
    const auto name = PathFromUtf8(entry.Name);
    const auto source = installed_directory / name;
    const std::string server_path = ReleaseFilePath(next.Version, entry.Name);
    const KeptFile kept = cache != nullptr ? cache->File(i) : KeptFile();

    events->FileBegins(plan.files[i]);
    Counted staged =
        StageFile(*this, signal, plan.files[i], source, staging, name, server_path, entry, kept);
    fetched += staged.count;
    // The cache gives way to the build: on a disk too full for both, it is removed and the
    // file staged once more without it.
    if (!staged.status && staged.status.error().kind() == ErrorKind::kNoSpace && cache != nullptr &&
        cache->enabled()) {
      cache->Discard();
      staged = StageFile(*this, signal, plan.files[i], source, staging, name, server_path, entry,
                         KeptFile());
      fetched += staged.count;
    }
    events->FileEnds(staged.status);
    if (!staged.status) return {fetched, staged.status};
  }
  return {fetched, {}};
}

Counted Client::Stage(Signal& signal, const std::filesystem::path& installed_directory,
                      const std::filesystem::path& staging_directory, const Release& current,
                      const Release& next, DownloadCache* cache) const {
  auto staging = DirectoryHandle::Open(staging_directory);
  if (!staging) return {0, Fail(staging.error())};
  return Stage(signal, installed_directory, *staging, current, next, cache);
}

}  // namespace qvn::update
