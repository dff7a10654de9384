// Open files (FileHandle): reads, positional reads, writes, flush. Each handle is closed by
// its destructor; Close() exists for callers that need the close's own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"

namespace qvn {

class FileHandle {
 public:
  // Opens an existing file for reading only.
  [[nodiscard]] static Result<FileHandle> OpenForRead(const std::filesystem::path& path);
  // Creates the file, or truncates it to length 0, open for reading and writing. `mode` is the
  // POSIX permission bits before the umask (0666 for downloads, 0644 for whole-file writes);
  // Windows makes an ordinary writable file.
  [[nodiscard]] static Result<FileHandle> Create(const std::filesystem::path& path, unsigned mode);
  // Creates a new file open for reading and writing; fails when anything exists at `path`
  // (POSIX: O_EXCL; Windows: CREATE_NEW). `mode` as for Create. For files never to be
  // overwritten, such as a signing key.
  [[nodiscard]] static Result<FileHandle> CreateNew(const std::filesystem::path& path,
                                                    unsigned mode);

  FileHandle(FileHandle&&) noexcept;
  FileHandle& operator=(FileHandle&&) noexcept;
  ~FileHandle();

  // Reads up to buffer.size() bytes from the current position; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> Read(std::span<std::byte> buffer);
  // Reads exactly buffer.size() bytes at `offset`; reaching the end first is an error.
  [[nodiscard]] Status ReadAt(std::int64_t offset, std::span<std::byte> buffer);
  // Writes the whole buffer at the current position.
  [[nodiscard]] Status Write(std::span<const std::byte> buffer);
  // Flushes the file's data to disk.
  [[nodiscard]] Status Sync();
  // Tells the system that these bytes, already flushed, will not be read through this file
  // soon, so that the memory caching them can serve other work. A hint: it may do nothing
  // (Windows) and never fails.
  void DropCached(std::int64_t offset, std::int64_t length);
  // Closes the file and reports the close's error. Later calls do nothing.
  [[nodiscard]] Status Close();

 private:
  struct Impl;
  explicit FileHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads a whole file. Fails when it holds more than `max_bytes` bytes, without reading past
// max_bytes + 1.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::filesystem::path& path,
                                                std::size_t max_bytes);

// Creates or truncates the file in place with `mode`, writes `content` and closes it.
[[nodiscard]] Status WriteWholeFile(const std::filesystem::path& path, std::string_view content,
                                    unsigned mode);

// Size of a file, following symbolic links.
[[nodiscard]] Result<std::int64_t> FileSize(const std::filesystem::path& path);

// True when the entry itself is a directory; a symbolic link to one is not.
bool IsDirectoryEntry(const std::filesystem::path& path);

// Whether users other than the owner may read the file: POSIX, a read bit for the group or for
// others (following symbolic links). Windows grants access by ACLs, not mode bits, and a file in
// the user's profile is private to the user by default: the answer there is always false.
[[nodiscard]] Result<bool> ReadableByOthers(const std::filesystem::path& path);

}  // namespace qvn
