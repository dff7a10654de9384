// Bytes that update passes downloaded for the release on offer, kept on disk so that the next
// pass fetches only what is still missing. A pass lives only while the game runs; without this
// a player whose sessions are shorter than the download would start again at every launch.
//
// The cache is a folder that belongs to one release: its serial and the hash of its signed
// manifest document. It holds, for each file of that release, one data file in the release
// file's own layout (byte N of the data file is byte N of the release file; sparse, so a chunk
// near the end of a large file takes the chunk's room only), so it never holds more than the
// release's bytes, and an index of what is kept:
//   release        "serial <Serial>\nmanifest <hash text of the document>\n"
//   index          one record a line, appended as bytes arrive:
//                    "c <file> <offset> <length>"  a chunk that matched its signed hash
//                    "p <file> <length>"           the start of a whole download, this long
//                    "s"                           the release's build failed a smoke run
//   <file>.part    the kept bytes of the release's file number <file> (0-based)
// Nothing in it is trusted: a kept chunk is used only after `matches` (one positional read,
// as a reused local chunk), and a resumed whole download only after CheckFile of the whole
// file. So a damaged, truncated or tampered cache can cost a download but never a wrong byte.
// A cache that fails to read or write is removed and the pass goes on without it.
//
// A whole download is written once: into its data file, which, once complete, is moved (renamed)
// into the staging folder as the staged file (MoveInto), and moved back as the kept start when
// the pass ends without installing the build (Reclaim). So its bytes take their room once, and
// a pass cut off keeps them for the next. A data file is flushed as a staged file is written
// (every 16 MiB) and gets a staged file's mode: the folder keeps it private. The index is not
// flushed: after a power cut, lost bytes fail their check and are fetched again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/signal.h"
#include "update/release.h"

namespace qvn::update {

class DownloadCache;

// One file of the release in the cache. A default value stands for no cache: it keeps nothing
// and finds nothing, so callers need no second code path.
// A small handle: copies stand for the same kept file.
class KeptFile {
 public:
  KeptFile() = default;

  // The bytes of `chunk`, which starts at `offset` in the release file, when the cache holds
  // them and they match; kept bytes that do not match are forgotten.
  std::optional<std::string> Find(std::int64_t offset, const Chunk& chunk);
  // Keeps bytes that have matched their chunk, which starts at `offset`.
  void Keep(std::int64_t offset, std::span<const std::byte> bytes);

  // Whether a cache stands behind this file (false for the default value and a cache that was
  // dropped).
  bool enabled() const;
  // How many bytes from the file's start a whole download left in the cache (not yet checked).
  std::int64_t Prefix() const;
  // Writes bytes that a whole download received at `offset` into the cache: they must continue
  // the kept start (offset == Prefix()), and at most the file's length is kept. Made durable
  // every 16 MiB, as a staged file is. Fails with the write's or the flush's error (the kept
  // start then ends before these bytes), or when nothing can be kept (no cache, another offset).
  [[nodiscard]] Status Append(std::int64_t offset, std::span<const std::byte> bytes);
  // Moves the kept file, whole (Prefix() is the file's length), to `name` in `folder` by a
  // rename: whatever is at `name` goes first, as itself. The cache then keeps nothing of this
  // file, and remembers it as lent, for Reclaim. Fails with the removal's or the rename's error
  // (the cache keeps what it had), or when the file is not whole.
  [[nodiscard]] Status MoveInto(const DirectoryHandle& folder, const std::filesystem::path& name);
  // Forgets the kept start, and a file lent to staging: a download that starts over, or a
  // whole file that failed its check.
  void ForgetPrefix();

 private:
  friend class DownloadCache;
  KeptFile(DownloadCache* cache, std::size_t index) : cache_(cache), index_(index) {}
  DownloadCache* cache_ = nullptr;
  std::size_t index_ = 0;
};

class DownloadCache {
 public:
  // No cache at all.
  DownloadCache() = default;
  // A KeptFile points at its cache: move a cache only before taking files from it.
  DownloadCache(DownloadCache&& other) noexcept;
  DownloadCache& operator=(DownloadCache&&) = delete;
  // Records the starts of whole downloads that have grown since their last record.
  ~DownloadCache();

  // The cache in `folder` for `release`, whose signed document is `document`. The folder is
  // this user's alone (POSIX: mode 0700, files 0600) and its files are opened through its
  // handle as regular files only, never through a link, never blocking on a FIFO. A folder
  // that belongs to another release, or whose index cannot be read, is emptied first. Another
  // account's folder, a link, or a folder holding anything but the cache's own files (a build
  // renamed into its place) is left alone; then, and when the folder cannot be made or
  // written, the result keeps nothing (enabled() is false).
  static DownloadCache Open(const std::filesystem::path& folder, const Release& release,
                            std::string_view document);
  // Removes the cache in `folder`, when it is one of this user's (see Open); anything else
  // there stays as it is. Errors are ignored.
  static void Remove(const std::filesystem::path& folder);
  // Notes that the release's complete build failed its smoke run; after a few such notes the
  // cache is removed, so that a broken release on offer does not hold a full copy for good.
  void NoteFailedSmokeRun();

  // The cache of the release's file number `index`; a cache that is not enabled, or an index
  // past the release's files, gives the value that keeps nothing.
  KeptFile File(std::size_t index);
  bool enabled() const { return enabled_; }
  // Stops using the cache and removes it: a cache that fails to read or write, or one whose
  // space the build being staged needs.
  void Discard();
  // Takes back the files that MoveInto lent to `staging` (a build that will not be installed):
  // each is moved back as the kept start of its file, so that the next pass has it without a
  // download. A file that cannot be moved back stays where it is, and goes with the staging.
  void Reclaim(const DirectoryHandle& staging);

 private:
  friend class KeptFile;
  struct Part {
    std::int64_t bytes = 0;                       // the release file's length
    std::map<std::int64_t, std::int64_t> chunks;  // kept chunks: offset -> length
    std::int64_t prefix = 0;                      // kept start of a whole download
    std::int64_t recorded_prefix = 0;             // the prefix the index says
    std::optional<FileHandle> data;               // opened on first use
    std::int64_t synced = 0;                      // the kept start made durable
    std::optional<std::filesystem::path> lent;    // the name MoveInto gave it in staging
  };

  Status LoadIndex(std::string_view text);
  Result<FileHandle*> Data(std::size_t index);
  Status Record(const std::string& line);
  Status RecordPrefix(std::size_t index);

  std::filesystem::path folder_;
  bool enabled_ = false;
  std::vector<Part> parts_;
  std::optional<DirectoryHandle> directory_;  // the folder, held: every file is opened in it
  std::optional<FileHandle> index_;
  std::int64_t index_end_ = 0;
  int failed_smoke_runs_ = 0;
};

}  // namespace qvn::update
