// Whole-file helpers, portable: written on top of File and std::filesystem.
#include <system_error>

#include "platform/file.h"
#include "platform/path_text.h"

namespace qvn {

// Reads from the handle's current position until a read returns nothing. Asking for up to one byte
// more than the limit tells a full file from an oversized one: with a limit of 1000, a 1000-byte
// file passes, while with 999 the 1000th byte ends the loop and fails.
Result<std::string> ReadToEnd(FileHandle& file, std::size_t max_bytes) {
  std::string content;
  std::size_t chunk = 64 * 1024;
  while (content.size() <= max_bytes) {
    std::size_t old_size = content.size();
    std::size_t want = std::min(chunk, max_bytes + 1 - old_size);
    content.resize(old_size + want);
    auto n = file.Read(std::as_writable_bytes(std::span(content.data() + old_size, want)));
    if (!n) return Fail(n.error());
    // A read may return less than asked; trimming lets the next chunk start right after the real
    // bytes and leaves no zero padding at the end.
    content.resize(old_size + *n);
    if (*n == 0) return content;
  }
  return Fail("file larger than " + std::to_string(max_bytes) + " bytes");
}

namespace {

Result<std::string> ReadOpened(Result<FileHandle> file, const std::filesystem::path& path,
                               std::size_t max_bytes) {
  if (!file) return Fail(file.error());
  auto content = ReadToEnd(*file, max_bytes);
  // The size-limit error names no file, so the path is added here.
  if (!content) return Fail(PathToUtf8(path) + ": " + content.error().message());
  return content;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path, std::size_t max_bytes) {
  return ReadOpened(FileHandle::OpenForRead(path), path, max_bytes);
}

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t max_bytes) {
  return ReadOpened(FileHandle::OpenRegular(path), path, max_bytes);
}

Status WriteWholeFile(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  auto file = FileHandle::OpenForRewrite(path, mode);
  if (!file) return Fail(file.error());
  // The POSIX open leaves the content alone, so a file it refuses, such as one with a second hard
  // link, is not emptied.
  auto written = file->SetLength(0);
  if (written) written = file->Write(std::as_bytes(std::span(content.data(), content.size())));
  // Closed even after a failed write, whose error then takes precedence.
  auto closed = file->Close();
  if (!written) return written;
  return closed;
}

// Needs no truncation, since creation fails if the name exists.
Status WriteNewFileIn(const DirectoryHandle& directory, const std::filesystem::path& name,
                      std::string_view content, unsigned mode) {
  auto file = FileHandle::CreateNewIn(directory, name, mode);
  if (!file) return Fail(file.error());
  auto written = file->Write(std::as_bytes(std::span(content.data(), content.size())));
  auto closed = file->Close();
  if (!written) return written;
  return closed;
}

Result<std::int64_t> FileSize(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  if (error) return Fail("stat " + PathToUtf8(path) + ": " + error.message());
  return static_cast<std::int64_t>(size);
}

// A link to a directory gives false, as does a missing path or a failed lookup.
bool IsDirectoryEntry(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() ==
         std::filesystem::file_type::directory;
}

}  // namespace qvn
