// The update server client. The protocol: GET requests under `BaseURL` for the paths of
// update/server_layout.h, each with "Accept-Encoding: identity" and, for a byte range,
// "Range: bytes=first-last":
//   kLatestPath                  200, the signed manifest document
//   ReleaseFilePath(...)         200 with the whole file, or 206 with exactly the asked range and
//                                "Content-Range: bytes a-b/N"
// Bodies are used exactly as received. Every response is closed before the operation returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/signal.h"
#include "update/checked_file.h"
#include "update/download_cache.h"
#include "update/release.h"
#include "update/server_layout.h"
#include "update/stage_events.h"

namespace qvn::update {

// Work that counts bytes even when it fails: a failed download still cost what it fetched.
struct Counted {
  std::int64_t count = 0;
  Status status;
};

// What Stage made: the bytes it fetched from the server, its first error, and, when it
// succeeded, every file of the release in the release's order, checked and still open through
// the handles that were read.
struct Staged {
  std::int64_t count = 0;
  Status status;
  std::vector<CheckedFile> files;
};

// The latest release: the document exactly as the server sent it, and what it says.
struct LatestRelease {
  std::string document;
  Release release;
};

// Bytes of a range, with the error that may have cut them off.
struct RangeBody {
  std::string bytes;
  Status status;
};

// A small value, copied freely; copies share one HTTP client (and so its connection).
struct Client {
  std::string BaseURL;  // https origin, no trailing slash
  std::shared_ptr<HttpClient> HTTP;
  // Told what Stage does, file by file; must outlive the staging.
  StageEvents* events = &StageEvents::None();

  // Sends GET BaseURL + path with "Accept-Encoding: identity" and, when `range` is not empty,
  // "Range: <range>". Returns the response whatever its status; the caller owns and closes it.
  // Fails with the HTTP client's error (malformed URL, connection, TLS, time limit, signal).
  [[nodiscard]] Result<std::unique_ptr<HttpResponse>> get(Signal& signal, std::string_view path,
                                                          std::string_view range) const;

  // Fetches and reads the latest release, reading at most 1048577 bytes of the body. Fails with
  // "release check HTTP <status>" for any status but 200, the transport's error, or
  // ReadManifest's error (signature, expiry checked, validity).
  [[nodiscard]] Result<LatestRelease> Latest(Signal& signal,
                                             std::span<const std::uint8_t> key) const;

  // The same for the latest launcher release (kLauncherReleasePath), read with
  // ReadLauncherManifest, the launcher keys and the program's name `file_name`; the status
  // error reads "launcher check HTTP <status>".
  [[nodiscard]] Result<LatestRelease> LatestLauncher(Signal& signal,
                                                     std::span<const std::uint8_t> launcher_keys,
                                                     std::string_view file_name) const;

  // Bytes first..last (inclusive) of a release file of `length` bytes. Accepts only status 206
  // with "Content-Range" exactly "bytes <first>-<last>/<length>", else "server did not honor
  // range". Reads at most last - first + 2 bytes, so an over-long body comes back one byte too
  // long. The bytes read so far come back also with a read error. Checks no length or hash.
  [[nodiscard]] RangeBody rangeBytes(Signal& signal, std::string_view path, std::int64_t first,
                                     std::int64_t last, std::int64_t length) const;

  // Downloads a whole release file as the new file `name` of `folder` (made anew by
  // CreateStagedFile only once the server has answered 200), copying at most file.Bytes + 1
  // bytes. Returns the bytes written with: "full download HTTP <status>" for any other status;
  // the transport's or the file system's error; a copy error and a close error joined, the
  // copy's first. Checks no length or hash.
  [[nodiscard]] Counted full(Signal& signal, std::string_view path, const DirectoryHandle& folder,
                             const std::filesystem::path& name, const File& file) const;
  // full into `destination`, a path whose folder is opened (no link) for it.
  [[nodiscard]] Counted full(Signal& signal, std::string_view path,
                             const std::filesystem::path& destination, const File& file) const;

  // What `download` did: the bytes it fetched with its error, and whether that error means
  // the kept start cannot be continued (the server refused the range) so that a download from
  // the start is the way on, rather than a failure of the transfer itself.
  struct Resumed {
    Counted counted;
    bool start_over = false;
  };
  // Downloads the rest of a whole release file into the download cache (`kept`, which must be
  // enabled), written there once (KeptFile::Append): from its kept start N = kept.Prefix() on
  // with "Range: bytes=N-", accepting only status 206 with "Content-Range" exactly
  // "bytes N-<Bytes - 1>/<Bytes>" (else "server did not honor range", start over); with nothing
  // kept, with a plain request answered 200 (else "full download HTTP <status>"). With the whole
  // file kept, nothing is asked. A body longer than the file fails with "<Name> failed its
  // length or hash check". Checks no hash: the caller moves the file into place
  // (KeptFile::MoveInto) and checks it there.
  [[nodiscard]] Resumed download(Signal& signal, std::string_view path, const File& file,
                                 KeptFile kept) const;

  // Builds every file of `next` in the open folder `staging`, taking what it can from the
  // installed build in `installed_directory` (empty: there is none) described by `current`, as
  // little as it must from the server, by the plan of PlanDownload. Every file is made new in
  // that very folder (CreateStagedFile), and the installed build's files are opened as regular
  // files only (a link or FIFO planted there fails without blocking and the file is fetched).
  // Each file is flushed to disk once written, then checked through a handle that stays open
  // (CheckStagedFile): the checked handles are returned, so that what uses the build uses the
  // bytes that were checked without reading them again. The file named `program` (none when
  // empty) is made executable and checked as a program (FileRole::kProgram).
  // Returns the bytes fetched from the server and the first error that stops the staging:
  // validate's, full's, or the final length-and-hash check's. The local copy, the chunk
  // rebuild and both checks look at `signal` between blocks; once it has fired the staging
  // stops with the signal's reason instead of completing local work whose result nobody will
  // use.
  // With a `cache` (may be null) for `next`, what earlier passes kept is used before the
  // server: a missing chunk is looked for there first, a whole download continues from the
  // start it kept, and a file it holds whole is moved into place as it is; everything fetched
  // is kept there as it arrives. A whole download is written into the cache only, and moved
  // into staging once complete (Client::download, KeptFile::MoveInto): its bytes take their
  // room once. The strategies, the requests and the count are those of a staging without a
  // cache, less what the cache held.
  [[nodiscard]] Staged Stage(Signal& signal, const std::filesystem::path& installed_directory,
                             const DirectoryHandle& staging, const Release& current,
                             const Release& next, DownloadCache* cache = nullptr,
                             std::string_view program = {}) const;
  // Stage into `staging_directory`, opened (no link) for it.
  [[nodiscard]] Staged Stage(Signal& signal, const std::filesystem::path& installed_directory,
                             const std::filesystem::path& staging_directory, const Release& current,
                             const Release& next, DownloadCache* cache = nullptr,
                             std::string_view program = {}) const;

  // Rebuilds one changed file from the chunks of the installed file that still match plus one
  // range request per missing chunk, writing the destination strictly in order, then flushing.
  // `sources` gives, for each chunk of `next`, its offset in the installed file or kFetched
  // (FilePlan::sources). A chunk that must be fetched is first looked for in `kept`, and a
  // fetched one that matches is kept there. Returns the bytes of every range body received
  // and, when a range fails or does not match, "downloaded range failed verification"; or the
  // file system's error; or, once `signal` has fired (looked at before each chunk), the
  // signal's reason. Every chunk written was first hashed from the buffer that is written
  // (reused, kept or fetched), so a file that patch made in full holds exactly the release's
  // bytes as written through its handle; with `written`, that handle is handed over, flushed
  // and still open, when the file was made in full.
  [[nodiscard]] Counted patch(Signal& signal, std::string_view server_path,
                              const std::filesystem::path& source, const DirectoryHandle& folder,
                              const std::filesystem::path& name,
                              std::span<const std::int64_t> sources, const File& next,
                              KeptFile kept = {},
                              std::optional<FileHandle>* written = nullptr) const;
  // patch into `destination`, a path whose folder is opened (no link) for it.
  [[nodiscard]] Counted patch(Signal& signal, std::string_view server_path,
                              const std::filesystem::path& source,
                              const std::filesystem::path& destination,
                              std::span<const std::int64_t> sources, const File& next,
                              KeptFile kept = {}) const;
};

// Permission bits of the files that staging creates, before the umask: never writable by the
// group or others, whatever the umask, so that no other account of a shared install can
// change a build's bytes; readable as the umask allows, so that every account can play it.
inline constexpr unsigned kStagedFileMode = 0644;

// Makes `name` in `folder` a new, empty file open for reading and writing: an entry already
// there (a file of an earlier attempt, or a link, FIFO or file that someone planted) is
// removed as itself, never followed or written through, and the file is then created with
// FileHandle::CreateNewIn, mode kStagedFileMode.
[[nodiscard]] Result<FileHandle> CreateStagedFile(const DirectoryHandle& folder,
                                                  const std::filesystem::path& name);

// A staged file, once written: flushed to disk (through a handle of its own, before the checked
// handle is opened: on Windows that handle's sharing refuses a writer), then OpenAndCheckFile.
// Fails with the flush's error or OpenAndCheckFile's.
[[nodiscard]] Result<CheckedFile> CheckStagedFile(const DirectoryHandle& folder, const File& file,
                                                  FileRole role, const Signal* signal = nullptr);

// A staged file that passed its check, or the error that stops it, with the bytes it cost.
struct StagedFile {
  std::int64_t count = 0;
  Result<CheckedFile> checked;
};

// The whole download of one release file as `name` in `folder`, then CheckStagedFile. With
// `kept` enabled it is written into the download cache only (Client::download) and moved into
// the folder once complete (KeptFile::MoveInto); a kept start that the server will not continue,
// or whose result fails the check, is forgotten and the file is fetched once more from its
// start; a cache that failed to write was dropped, and the file is fetched without it. Without
// a cache the file goes straight into the folder (Client::full). The bytes fetched count
// every attempt.
[[nodiscard]] StagedFile DownloadWhole(const Client& client, Signal& signal,
                                       std::string_view server_path, const DirectoryHandle& folder,
                                       const std::filesystem::path& name, const File& entry,
                                       FileRole role, KeptFile kept);

// Copies the whole source file (opened as a regular file only) into the new file `name` of
// `folder` (CreateStagedFile), without flushing. Returns the copy's error and the
// destination close's error joined, the copy's first. With a `signal` (may be null) the copy
// stops between 1 MiB blocks once it has fired, with the signal's reason as the copy's error.
[[nodiscard]] Status copyLocal(const std::filesystem::path& source, const DirectoryHandle& folder,
                               const std::filesystem::path& name, const Signal* signal = nullptr);
// copyLocal into `destination`, a path whose folder is opened (no link) for it.
[[nodiscard]] Status copyLocal(const std::filesystem::path& source,
                               const std::filesystem::path& destination,
                               const Signal* signal = nullptr);

}  // namespace qvn::update
