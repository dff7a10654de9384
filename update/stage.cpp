// Release staging: each file of the next release from the source the download plan picks (a
// local copy of an unchanged file, a rebuild from matching local chunks plus ranges, or
// nothing), then checked, and downloaded whole when the strategy failed or its result did not
// verify. Bytes that earlier passes kept in the download cache stand in for server requests. The
// local work (copies, reused chunks, read-back checks) looks at the signal between blocks: once the
// player's game has ended the pass can only fail, and a launcher that holds the single-instance
// lock must not make the player wait for a result nobody will use.
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "update/block_copy.h"
#include "update/checked_file.h"
#include "update/client.h"
#include "update/download_plan.h"
#include "update/integrity.h"
#include "update/write_behind.h"

namespace qvn::update {
namespace {

std::span<const std::byte> AsBytes(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

Status CopyStream(FileHandle& from, FileHandle& to, const Signal* signal) {
  WriteBehind behind(to);
  Status copied = CopyInBlocks([&](std::span<std::byte> buffer) { return from.Read(buffer); },
                               [&](std::span<const std::byte> bytes) -> Status {
                                 if (auto written = to.Write(bytes); !written) return written;
                                 return behind.Wrote(static_cast<std::int64_t>(bytes.size()));
                               },
                               std::numeric_limits<std::int64_t>::max(), signal)
                      .status;
  Status flushed = behind.Finish();
  return !copied ? copied : flushed;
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

Result<CheckedFile> CheckStagedFile(const DirectoryHandle& folder, const File& file, FileRole role,
                                    const Signal* signal) {
  // Once the signal has fired the staging can only fail: a flush would only hold the exit up.
  if (auto going = Signal::Going(signal); !going) return Fail(going.error());
  const auto name = PathFromUtf8(file.Name);
  if (auto synced = folder.SyncFile(name); !synced) return Fail(synced.error());
  if (role == FileRole::kProgram) {
    // Downloaded and copied files carry no execute bits on POSIX; the program must start. Set
    // before the check: a program's sealed copy may be executed when its file may be.
    auto program = FileHandle::OpenRegularIn(folder, name);
    if (!program) return Fail(program.error());
    if (auto executable = program->AllowExecute(); !executable) return Fail(executable.error());
  }
  return OpenAndCheckFile(folder, file, role, signal);
}

Counted Client::patch(Signal& signal, std::string_view server_path,
                      const std::filesystem::path& source, const DirectoryHandle& folder,
                      const std::filesystem::path& name, std::span<const std::int64_t> sources,
                      const File& next, KeptFile kept, std::optional<FileHandle>* written) const {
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
  if (auto flushed = behind.Finish(); !flushed) return {fetched, flushed};
  // Chunks that do not cover the file (a release with no chunks for it) leave it unproven.
  if (write_offset != next.Bytes) return {fetched, Fail(CheckFailed(next))};
  if (auto synced = to->Sync(); !synced) return {fetched, synced};
  if (written != nullptr) *written = std::move(*to);
  return {fetched, {}};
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

// The whole download of one file into the download cache, where it is written once, then moved
// into staging and checked: first a continuation of what `kept` holds, then, when that cannot
// work or its result fails the check, the file from its start.
StagedFile DownloadIntoCache(const Client& client, Signal& signal, std::string_view server_path,
                             const DirectoryHandle& folder, const std::filesystem::path& name,
                             const File& entry, FileRole role, KeptFile kept) {
  std::int64_t fetched = 0;
  for (int attempt = 0;; ++attempt) {
    const std::int64_t kept_bytes = kept.Prefix();
    const bool continued = kept_bytes > 0;
    Client::Resumed got = client.download(signal, server_path, entry, kept);
    fetched += got.counted.count;
    if (continued && !got.start_over) client.events->Resumes(kept_bytes);
    client.events->Fetched(FetchSource::kWhole, got.counted.count);
    if (got.start_over && continued) {
      kept.ForgetPrefix();
      continue;
    }
    if (!got.counted.status) return {fetched, Fail(got.counted.status.error())};
    if (auto moved = kept.MoveInto(folder, name); !moved) return {fetched, Fail(moved.error())};
    auto checked = CheckStagedFile(folder, entry, role, &signal);
    if (checked || signal.Fired() || !continued || attempt > 0) {
      if (!checked) kept.ForgetPrefix();
      return {fetched, std::move(checked)};
    }
    // The kept start or the rest was wrong; the file is fetched again from its start.
    kept.ForgetPrefix();
  }
}

}  // namespace

StagedFile DownloadWhole(const Client& client, Signal& signal, std::string_view server_path,
                         const DirectoryHandle& folder, const std::filesystem::path& name,
                         const File& entry, FileRole role, KeptFile kept) {
  std::int64_t fetched = 0;
  if (kept.enabled()) {
    StagedFile cached =
        DownloadIntoCache(client, signal, server_path, folder, name, entry, role, kept);
    // A cache that failed to write was dropped: the download goes on without it.
    if (cached.checked || kept.enabled() || signal.Fired()) return cached;
    fetched = cached.count;
  }
  Counted downloaded = client.full(signal, server_path, folder, name, entry);
  fetched += downloaded.count;
  client.events->Fetched(FetchSource::kWhole, downloaded.count);
  if (!downloaded.status) return {fetched, Fail(downloaded.status.error())};
  return {fetched, CheckStagedFile(folder, entry, role, &signal)};
}

namespace {

// One file by its plan: the strategy, then the whole download when the strategy failed or its
// result does not verify.
StagedFile StageFile(const Client& client, Signal& signal, const FilePlan& file,
                     const std::filesystem::path& source, const DirectoryHandle& folder,
                     const std::filesystem::path& name, const std::string& server_path,
                     const File& entry, FileRole role, KeptFile kept) {
  std::int64_t fetched = 0;
  Status built = Fail("no local source");
  // A file that the cache holds whole is moved into place as it is: neither rebuilt nor copied.
  const bool kept_whole = entry.Bytes > 0 && kept.Prefix() == entry.Bytes;
  const Strategy strategy = kept_whole ? Strategy::kWhole : file.strategy;
  switch (strategy) {
    case Strategy::kCopy:
      built = copyLocal(source, folder, name, &signal);
      break;
    case Strategy::kRebuild: {
      std::optional<FileHandle> written;
      Counted rebuilt = client.patch(signal, server_path, source, folder, name, file.sources, entry,
                                     kept, &written);
      fetched += rebuilt.count;
      built = rebuilt.status;
      // Every byte of the rebuilt file was hashed against its signed chunk as it was written:
      // where no other account can have written the file since, that stands for the read-back
      // check of a data file, which would hash it all once more. A program is still checked
      // through its sealed copy, which is what runs.
      if (built && role == FileRole::kData && NewFilesWritableByOwnerOnly()) {
        return {fetched, CheckedFile{entry.Name, std::move(*written), std::nullopt}};
      }
      break;
    }
    case Strategy::kWhole:
      break;
  }
  if (built) {
    if (auto checked = CheckStagedFile(folder, entry, role, &signal)) {
      return {fetched, std::move(checked)};
    }
  }
  // A strategy stopped by the signal, or any failure after it fired: a download would fail at
  // once, so the signal's reason is the outcome.
  if (signal.Fired()) return {fetched, Fail(signal.Reason())};

  // The one fallback: the whole file from the server, checked once more.
  if (file.strategy != Strategy::kWhole) client.events->FallsBack(built);
  StagedFile downloaded =
      DownloadWhole(client, signal, server_path, folder, name, entry, role, kept);
  downloaded.count += fetched;
  return downloaded;
}

}  // namespace

Staged Client::Stage(Signal& signal, const std::filesystem::path& installed_directory,
                     const DirectoryHandle& staging, const Release& current, const Release& next,
                     DownloadCache* cache, std::string_view program) const {
  if (auto valid = validate(next); !valid) return {0, valid, {}};

  // Without an installed build every file is downloaded whole.
  const bool have_local = !installed_directory.empty();
  const DownloadPlan plan = PlanDownload(have_local ? current : Release{}, next);
  Staged staged;
  for (std::size_t i = 0; i < next.Files.size(); ++i) {
    const File& entry = next.Files[i];
    const auto name = PathFromUtf8(entry.Name);
    const auto source = installed_directory / name;
    const std::string server_path = ReleaseFilePath(next.Version, entry.Name);
    const FileRole role =
        !program.empty() && entry.Name == program ? FileRole::kProgram : FileRole::kData;
    KeptFile kept = cache != nullptr ? cache->File(i) : KeptFile();

    events->FileBegins(plan.files[i]);
    StagedFile file = StageFile(*this, signal, plan.files[i], source, staging, name, server_path,
                                entry, role, kept);
    staged.count += file.count;
    events->FileEnds(file.checked ? Status() : Status(Fail(file.checked.error())));
    if (!file.checked) {
      staged.status = Fail(file.checked.error());
      staged.files.clear();
      return staged;
    }
    staged.files.push_back(std::move(*file.checked));
  }
  return staged;
}

Staged Client::Stage(Signal& signal, const std::filesystem::path& installed_directory,
                     const std::filesystem::path& staging_directory, const Release& current,
                     const Release& next, DownloadCache* cache, std::string_view program) const {
  auto staging = DirectoryHandle::Open(staging_directory);
  if (!staging) return {0, Fail(staging.error()), {}};
  return Stage(signal, installed_directory, *staging, current, next, cache, program);
}

}  // namespace qvn::update
