#include "update/download_cache.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/path_text.h"
#include "update/integrity.h"

namespace qvn::update {
namespace {

// A whole download records its kept start at least this often, so a killed launcher loses
// less than this much of it.
constexpr std::int64_t kPrefixRecordStep = 1024 * 1024;
// Far above what the records of any release can reach (4096 chunks a file, a record per MiB of
// a 2 GiB file, a few passes): more means the index is not ours.
constexpr std::size_t kMaxIndexBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxReleaseIdBytes = 4096;
// The cache is the player's alone: no other account reads what it holds or plants bytes in it.
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
// A data file may become a staged file as it is (KeptFile::MoveInto): it is made with a staged
// file's mode, readable as the umask allows and never writable by others. The folder keeps it
// private while it is here.
constexpr unsigned kDataFileMode = 0644;
// Data files of whole downloads are flushed this often, as staged files are.
constexpr std::int64_t kSyncStep = 16 * 1024 * 1024;
// A release whose build failed its smoke run this often keeps nothing more.
constexpr int kMaxFailedSmokeRuns = 3;
constexpr char kReleaseName[] = "release";
constexpr char kIndexName[] = "index";

std::span<const std::byte> AsBytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string ReleaseId(const Release& release, std::string_view document) {
  return "serial " + std::to_string(release.Serial) + "\nmanifest " + HashText(AsBytes(document)) +
         "\n";
}

std::filesystem::path PartName(std::size_t index) {
  return PathFromUtf8(std::to_string(index) + ".part");
}

// Whether `name` is one the cache gives its files: "release", "index" or "<n>.part".
bool IsCacheEntryName(std::string_view name) {
  if (name == kReleaseName || name == kIndexName) return true;
  if (!name.ends_with(".part")) return false;
  name.remove_suffix(5);
  return !name.empty() && name.size() <= 20 &&
         name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The folder at `folder` when it is a download cache of this user's: a real folder (no link)
// that this user owns and that holds nothing but the cache's own names. Anything else, such as
// another account's cache or a build folder renamed into its place, is nothing of ours.
Result<DirectoryHandle> OpenOwnCache(const std::filesystem::path& folder) {
  auto opened = DirectoryHandle::Open(folder);
  if (!opened) return Fail(opened.error());
  auto owned = opened->OwnedByCurrentUser();
  if (!owned) return Fail(owned.error());
  if (!*owned) return Fail(PathToUtf8(folder) + ": another user's folder");
  auto names = opened->EntryNames();
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    if (!IsCacheEntryName(name)) return Fail(PathToUtf8(folder) + ": not a download cache");
  }
  return opened;
}

// Removes one entry of the cache's own folder: a file or link as itself; a folder made in a
// file's place (only this user can write in the cache) with its tree.
Status RemoveCacheEntry(const DirectoryHandle& folder, const std::string& name) {
  const Status removed = folder.RemoveFile(PathFromUtf8(name));
  if (removed || removed.error().kind() == ErrorKind::kNotFound) return {};
  RemoveTree(folder.path() / PathFromUtf8(name));
  auto left = FileHandle::OpenRegularIn(folder, PathFromUtf8(name));
  if (!left && left.error().kind() == ErrorKind::kNotFound) return {};
  return removed;
}

// Removes the cache's files from the open folder, then the folder if that left it empty.
void RemoveCacheFolder(DirectoryHandle folder) {
  if (auto names = folder.EntryNames()) {
    for (const std::string& name : *names) {
      if (IsCacheEntryName(name)) static_cast<void>(RemoveCacheEntry(folder, name));
    }
  }
  const std::filesystem::path path = folder.path();
  // Closed first: Windows removes no folder that is held open. A folder renamed into the
  // path meanwhile is removed only if it is empty.
  { DirectoryHandle closing = std::move(folder); }
  static_cast<void>(RemoveEmptyDirectory(path));
}

// Reads the regular file `name` of `folder`, at most `max_bytes`, without blocking on anything
// else in its place.
Result<std::string> ReadCacheFile(const DirectoryHandle& folder, const char* name,
                                  std::size_t max_bytes) {
  auto file = FileHandle::OpenRegularIn(folder, name);
  if (!file) return Fail(file.error());
  return ReadToEnd(*file, max_bytes);
}

// Replaces the content of the regular file `name` of `folder`.
Status WriteCacheFile(const DirectoryHandle& folder, const char* name, std::string_view text) {
  auto file = FileHandle::OpenForRewriteIn(folder, name, kFileMode);
  if (!file) return Fail(file.error());
  if (auto cut = file->SetLength(0); !cut) return cut;
  if (auto written = file->Write(AsBytes(text)); !written) return written;
  return file->Close();
}

// The numbers of one record, each a decimal without sign or leading zeros, separated by one
// space; empty when the text is anything else.
std::vector<std::int64_t> Numbers(std::string_view text) {
  std::vector<std::int64_t> numbers;
  while (!text.empty()) {
    if (text.front() != ' ') return {};
    text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const auto length = static_cast<std::size_t>(end - text.data());
    if (error != std::errc() || value < 0 || (length > 1 && text.front() == '0')) return {};
    numbers.push_back(value);
    text.remove_prefix(length);
  }
  return numbers;
}

}  // namespace

std::optional<std::string> KeptFile::Find(std::int64_t offset, const Chunk& chunk) {
  if (cache_ == nullptr || !cache_->enabled_) return std::nullopt;
  auto& part = cache_->parts_[index_];
  auto kept = part.chunks.find(offset);
  const bool in_chunk = kept != part.chunks.end() && kept->second == chunk.Bytes;
  const bool in_prefix = offset >= 0 && offset + chunk.Bytes <= part.prefix;
  if (!in_chunk && !in_prefix) return std::nullopt;

  auto data = cache_->Data(index_);
  if (!data) return std::nullopt;
  std::string buffer(static_cast<std::size_t>(chunk.Bytes), '\0');
  if (!(*data)->ReadAt(offset, std::as_writable_bytes(std::span(buffer)))) {
    cache_->Discard();
    return std::nullopt;
  }
  if (matches(AsBytes(buffer), chunk)) return buffer;
  // Known bad from here: the chunk is fetched and kept again, and a whole download's start
  // is cut back to before it.
  if (in_chunk) part.chunks.erase(kept);
  if (in_prefix) {
    part.prefix = offset;
    part.synced = std::min(part.synced, offset);
    if (!cache_->RecordPrefix(index_)) return std::nullopt;
  }
  return std::nullopt;
}

void KeptFile::Keep(std::int64_t offset, std::span<const std::byte> bytes) {
  if (cache_ == nullptr || !cache_->enabled_) return;
  auto& part = cache_->parts_[index_];
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (offset < 0 || length == 0 || offset + length > part.bytes) return;
  auto data = cache_->Data(index_);
  if (!data) return;
  if (!(*data)->WriteAt(offset, bytes)) {
    cache_->Discard();
    return;
  }
  if (!cache_->Record("c " + std::to_string(index_) + " " + std::to_string(offset) + " " +
                      std::to_string(length) + "\n")) {
    return;
  }
  part.chunks[offset] = length;
}

std::int64_t KeptFile::Prefix() const {
  if (cache_ == nullptr || !cache_->enabled_) return 0;
  return cache_->parts_[index_].prefix;
}

bool KeptFile::enabled() const { return cache_ != nullptr && cache_->enabled_; }

Status KeptFile::Append(std::int64_t offset, std::span<const std::byte> bytes) {
  if (!enabled()) return Fail("no download cache");
  auto& part = cache_->parts_[index_];
  if (offset != part.prefix) return Fail("the download cache keeps no bytes at that offset");
  const auto length = std::min(static_cast<std::int64_t>(bytes.size()), part.bytes - part.prefix);
  if (length <= 0) return {};
  auto data = cache_->Data(index_);
  if (!data) return Fail(data.error());
  if (auto written = (*data)->WriteAt(offset, bytes.first(static_cast<std::size_t>(length)));
      !written) {
    // A full disk keeps what the cache holds: the download's room is the disk's to give. Any
    // other failure drops the cache, and the download goes on without it.
    if (written.error().kind() != ErrorKind::kNoSpace) cache_->Discard();
    return written;
  }
  part.prefix += length;
  // Durable as it grows, as a staged file is, since it becomes one: no later flush has more
  // than a step to write.
  if (part.prefix - part.synced >= kSyncStep || part.prefix == part.bytes) {
    if (auto synced = (*data)->SyncData(); !synced) {
      part.prefix = part.synced;
      if (synced.error().kind() != ErrorKind::kNoSpace) cache_->Discard();
      return synced;
    }
    part.synced = part.prefix;
  }
  if (part.prefix - part.recorded_prefix >= kPrefixRecordStep || part.prefix == part.bytes) {
    static_cast<void>(cache_->RecordPrefix(index_));
  }
  return {};
}

Status KeptFile::MoveInto(const DirectoryHandle& folder, const std::filesystem::path& name) {
  if (!enabled()) return Fail("no download cache");
  auto& part = cache_->parts_[index_];
  if (part.prefix != part.bytes) return Fail("the download cache does not hold the whole file");
  // An empty file was never written: made here, so that there is a file to move.
  if (auto data = cache_->Data(index_); !data) return Fail(data.error());
  // Closed first: Windows renames no file that is open without delete sharing.
  part.data.reset();
  if (auto removed = folder.RemoveFile(name);
      !removed && removed.error().kind() != ErrorKind::kNotFound) {
    return removed;
  }
  if (auto moved = cache_->directory_->MoveFileTo(PartName(index_), folder, name); !moved) {
    return moved;
  }
  part.chunks.clear();
  part.prefix = part.synced = 0;
  part.lent = name;
  static_cast<void>(cache_->RecordPrefix(index_));
  return {};
}

void KeptFile::ForgetPrefix() {
  if (!enabled()) return;
  auto& part = cache_->parts_[index_];
  part.prefix = part.synced = 0;
  part.lent.reset();
  static_cast<void>(cache_->RecordPrefix(index_));
}

DownloadCache::DownloadCache(DownloadCache&& other) noexcept
    : folder_(std::move(other.folder_)),
      enabled_(std::exchange(other.enabled_, false)),
      parts_(std::move(other.parts_)),
      directory_(std::move(other.directory_)),
      index_(std::move(other.index_)),
      index_end_(other.index_end_),
      failed_smoke_runs_(other.failed_smoke_runs_) {}

DownloadCache::~DownloadCache() {
  for (std::size_t i = 0; i < parts_.size() && enabled_; ++i) {
    if (parts_[i].prefix != parts_[i].recorded_prefix) static_cast<void>(RecordPrefix(i));
  }
}

DownloadCache DownloadCache::Open(const std::filesystem::path& folder, const Release& release,
                                  std::string_view document) {
  DownloadCache cache;
  cache.folder_ = folder;
  cache.parts_.resize(release.Files.size());
  for (std::size_t i = 0; i < release.Files.size(); ++i)
    cache.parts_[i].bytes = release.Files[i].Bytes;

  // Only a folder of its own: a link in its place would send the cache's writes elsewhere,
  // and another account's folder is neither read nor removed (the pass then keeps nothing).
  auto directory = OpenOwnCache(folder);
  if (!directory && directory.error().kind() == ErrorKind::kNotFound) {
    directory = DirectoryHandle::Create(folder, kFolderMode);
  }
  if (!directory) return DownloadCache();
  cache.directory_.emplace(std::move(*directory));
  const DirectoryHandle& own = *cache.directory_;

  const std::string id = ReleaseId(release, document);
  auto kept_id = ReadCacheFile(own, kReleaseName, kMaxReleaseIdBytes);
  bool fresh = !kept_id || *kept_id != id;
  if (!fresh) {
    auto index = ReadCacheFile(own, kIndexName, kMaxIndexBytes);
    fresh = !index || !cache.LoadIndex(*index);
  }
  if (fresh) {
    for (Part& part : cache.parts_) {
      part.chunks.clear();
      part.prefix = part.recorded_prefix = 0;
    }
    cache.index_end_ = 0;
    cache.failed_smoke_runs_ = 0;
    // Emptied in place: the release's name goes first and comes back last, so a folder
    // without it is emptied by the next pass.
    auto names = own.EntryNames();
    if (!names) return DownloadCache();
    std::sort(names->begin(), names->end(), [](const std::string& a, const std::string& b) {
      return (a == kReleaseName) > (b == kReleaseName);
    });
    for (const std::string& name : *names) {
      if (auto removed = RemoveCacheEntry(own, name); !removed) return DownloadCache();
    }
    if (!WriteCacheFile(own, kIndexName, "") || !WriteCacheFile(own, kReleaseName, id)) {
      return DownloadCache();
    }
  }
  auto index = FileHandle::OpenForRewriteIn(own, kIndexName, kFileMode);
  if (!index) return DownloadCache();
  cache.index_.emplace(std::move(*index));
  cache.enabled_ = true;
  // The kept starts end where the data files do: after a power cut a record may outlive the
  // bytes it speaks of (the bytes are written first, but neither is flushed).
  for (std::size_t i = 0; i < cache.parts_.size() && cache.enabled_; ++i) {
    Part& part = cache.parts_[i];
    if (part.prefix == 0) continue;
    auto data = cache.Data(i);
    auto size = data ? (*data)->Size() : Result<std::int64_t>(0);
    part.prefix = part.synced = std::min(part.prefix, size.value_or(0));
  }
  if (!cache.enabled_) return DownloadCache();
  return cache;
}

void DownloadCache::Remove(const std::filesystem::path& folder) {
  if (auto own = OpenOwnCache(folder)) RemoveCacheFolder(std::move(*own));
}

void DownloadCache::NoteFailedSmokeRun() {
  if (!enabled_) return;
  if (!Record("s\n")) return;
  if (++failed_smoke_runs_ >= kMaxFailedSmokeRuns) Discard();
}

KeptFile DownloadCache::File(std::size_t index) {
  if (!enabled_ || index >= parts_.size()) return {};
  return KeptFile(this, index);
}

Status DownloadCache::LoadIndex(std::string_view text) {
  // A last line without its newline is a record cut off by a kill: it is left out, and the
  // next record is written over it.
  const std::size_t end = text.rfind('\n');
  index_end_ = end == std::string_view::npos ? 0 : static_cast<std::int64_t>(end + 1);
  std::string_view records = text.substr(0, static_cast<std::size_t>(index_end_));
  while (!records.empty()) {
    const std::size_t newline = records.find('\n');
    const std::string_view line = records.substr(0, newline);
    records.remove_prefix(newline + 1);
    if (line == "s") {
      ++failed_smoke_runs_;
      continue;
    }
    const auto numbers = Numbers(line.substr(std::min<std::size_t>(1, line.size())));
    const bool chunk = line.starts_with('c') && numbers.size() == 3;
    const bool prefix = line.starts_with('p') && numbers.size() == 2;
    if ((!chunk && !prefix) || numbers[0] >= static_cast<std::int64_t>(parts_.size())) {
      return Fail("the download cache's index is damaged");
    }
    Part& part = parts_[static_cast<std::size_t>(numbers[0])];
    if (chunk) {
      if (numbers[2] == 0 || numbers[1] > part.bytes - numbers[2]) {
        return Fail("the download cache's index is damaged");
      }
      part.chunks[numbers[1]] = numbers[2];
    } else {
      if (numbers[1] > part.bytes) return Fail("the download cache's index is damaged");
      part.prefix = part.recorded_prefix = numbers[1];
    }
  }
  return {};
}

Result<FileHandle*> DownloadCache::Data(std::size_t index) {
  Part& part = parts_[index];
  if (!part.data) {
    auto data = FileHandle::OpenForRewriteIn(*directory_, PartName(index), kDataFileMode);
    if (!data) {
      Discard();
      return Fail(data.error());
    }
    // What was never written takes no room (POSIX files are so already). A file system without
    // sparse files (FAT) takes the room, and the cache works as well.
    static_cast<void>(data->MakeSparse());
    part.data.emplace(std::move(*data));
  }
  return &*part.data;
}

Status DownloadCache::Record(const std::string& line) {
  if (auto written = index_->WriteAt(index_end_, AsBytes(line)); !written) {
    Discard();
    return written;
  }
  index_end_ += static_cast<std::int64_t>(line.size());
  return {};
}

Status DownloadCache::RecordPrefix(std::size_t index) {
  Part& part = parts_[index];
  if (auto recorded =
          Record("p " + std::to_string(index) + " " + std::to_string(part.prefix) + "\n");
      !recorded) {
    return recorded;
  }
  part.recorded_prefix = part.prefix;
  return {};
}

void DownloadCache::Reclaim(const DirectoryHandle& staging) {
  for (std::size_t i = 0; i < parts_.size() && enabled_; ++i) {
    Part& part = parts_[i];
    if (!part.lent) continue;
    const std::filesystem::path name = *std::exchange(part.lent, std::nullopt);
    part.data.reset();
    // Whatever the cache began to keep of the file since it lent it is replaced.
    if (!RemoveCacheEntry(*directory_, PathToUtf8(PartName(i)))) continue;
    if (!staging.MoveFileTo(name, *directory_, PartName(i))) continue;
    auto data = Data(i);
    auto size = data ? (*data)->Size() : Result<std::int64_t>(0);
    part.chunks.clear();
    part.prefix = part.synced = std::min(size.value_or(0), part.bytes);
    static_cast<void>(RecordPrefix(i));
  }
}

void DownloadCache::Discard() {
  if (!enabled_) return;
  enabled_ = false;
  // Closed before the removal: Windows removes no file that is open.
  for (Part& part : parts_) part.data.reset();
  index_.reset();
  if (directory_) RemoveCacheFolder(std::move(*directory_));
  directory_.reset();
}

}  // namespace qvn::update
