// Windows backend: the FileHandle class on CreateFileW handles (with the file's identity and
// lock), and ReadableByOthers; nothing else (the portable whole-file functions are in
// file_common.cpp).
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"

namespace qvn {
namespace {

// ReadFile and WriteFile take a 32-bit count; larger buffers go in pieces of this size.
constexpr std::size_t kMaxIo = 1u << 30;

// Other processes may read, write, rename and delete the file while we hold it open, as they
// could on POSIX: a staged file can be renamed into place while a reader still has it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::unexpected<Error> ClosedFile(std::string_view operation) {
  return Fail(std::string(operation) + ": the file is closed");
}

// An OVERLAPPED that names `at` as the offset of a transfer on a synchronous handle.
OVERLAPPED At(std::uint64_t at) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
  overlapped.OffsetHigh = static_cast<DWORD>(at >> 32);
  return overlapped;
}

// ReadFile and WriteFile with an offset move the file pointer of a synchronous handle. This
// puts it back when the transfer is over, so that a positional read or write leaves Read's and
// Write's position alone, as pread and pwrite do. Only under the handle's lock (Impl::io): a
// transfer of another thread between the save and the restore would be undone or repeated.
class FilePointerKept {
 public:
  explicit FilePointerKept(HANDLE handle) : handle_(handle) {
    LARGE_INTEGER zero{};
    saved_ = SetFilePointerEx(handle, zero, &position_, FILE_CURRENT) != 0;
  }
  ~FilePointerKept() {
    if (saved_) SetFilePointerEx(handle_, position_, nullptr, FILE_BEGIN);
  }
  FilePointerKept(const FilePointerKept&) = delete;
  FilePointerKept& operator=(const FilePointerKept&) = delete;

  bool saved() const { return saved_; }

 private:
  HANDLE handle_;
  LARGE_INTEGER position_{};
  bool saved_ = false;
};

}  // namespace

struct FileHandle::Impl {
  WinHandle handle;
  std::string path;  // UTF-8, for error texts
  // Held across every transfer, which all use or keep the one file pointer of the handle. The
  // system serialises transfers on a synchronous handle anyway: no parallelism is lost.
  std::mutex io;
};

FileHandle::FileHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileHandle::FileHandle(FileHandle&&) noexcept = default;
FileHandle& FileHandle::operator=(FileHandle&&) noexcept = default;
FileHandle::~FileHandle() = default;

namespace {

// What an open keeps, beyond what CreateFileW gave.
enum class Kept {
  kAny,             // whatever was opened
  kRegular,         // opened on the entry itself (FILE_FLAG_OPEN_REPARSE_POINT): a file on disk
                    // that is no directory and no link or junction
  kRegularOneName,  // as kRegular, and one that no hard link also names
};

// Every open of this backend: CreateFileW with these arguments, keeping only what `kept` says.
// `verb` begins the error texts ("open", "create").
Result<FileHandle> Open(const std::filesystem::path& path, DWORD access, DWORD share,
                        DWORD disposition, DWORD flags, Kept kept, const char* verb = "open") {
  std::string text = PathToUtf8(path);
  WinHandle owned(CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
  if (!owned.valid()) return Fail(LastWindowsError(verb + (" " + text)));
  if (kept != Kept::kAny) {
    if (GetFileType(owned.get()) != FILE_TYPE_DISK) {
      return Fail("open " + text + ": not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(owned.get(), &info)) {
      return Fail(LastWindowsError("open " + text));
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      return Fail("open " + text + ": not a regular file");
    }
    if (kept == Kept::kRegularOneName && info.nNumberOfLinks > 1) {
      return Fail("open " + text + ": the file has other names (a hard link)");
    }
  }
  return FileHandle::Adopt(reinterpret_cast<std::intptr_t>(owned.release()), std::move(text));
}

}  // namespace

Result<FileHandle> FileHandle::OpenForRead(const std::filesystem::path& path) {
  return Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, Kept::kAny);
}

Result<FileHandle> FileHandle::OpenRegular(const std::filesystem::path& path) {
  // Readers only: while this handle is open nobody may write the file, and without
  // FILE_SHARE_DELETE nobody may rename it, rename something over it or delete it. A reparse
  // point is opened itself (not followed) and refused; a directory cannot be opened without
  // FILE_FLAG_BACKUP_SEMANTICS at all.
  return Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, Kept::kRegular);
}

Result<FileHandle> FileHandle::OpenRegularToMove(const std::filesystem::path& path) {
  return Open(path, GENERIC_READ | DELETE, FILE_SHARE_READ, OPEN_EXISTING,
              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, Kept::kRegular);
}

Result<FileHandle> FileHandle::OpenRegularIn(const DirectoryHandle& directory,
                                             const std::filesystem::path& name) {
  return OpenRegular(directory.path() / name);
}

Result<FileHandle> FileHandle::Create(const std::filesystem::path& path, unsigned /*mode*/) {
  // CREATE_ALWAYS truncates an existing file in place (same file, its attributes kept) and
  // refuses a read-only one, as opening with O_TRUNC does on POSIX.
  return Open(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
              Kept::kAny, "create");
}

Result<FileHandle> FileHandle::OpenOrCreate(const std::filesystem::path& path, unsigned /*mode*/) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
              Kept::kAny);
}

Result<FileHandle> FileHandle::CreateNew(const std::filesystem::path& path, unsigned /*mode*/) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
              Kept::kAny, "create");
}

Result<FileHandle> FileHandle::CreateNewIn(const DirectoryHandle& directory,
                                           const std::filesystem::path& name, unsigned mode) {
  // CREATE_NEW fails on any entry of that name, a link or junction included, so nothing that
  // was planted is ever written through.
  return CreateNew(directory.path() / name, mode);
}

Result<FileHandle> FileHandle::OpenForRewrite(const std::filesystem::path& path,
                                              unsigned /*mode*/) {
  // The entry itself: a symbolic link or junction is opened as what it is and refused.
  return Open(path, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS,
              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, Kept::kRegularOneName);
}

Result<FileHandle> FileHandle::OpenForRewriteIn(const DirectoryHandle& directory,
                                                const std::filesystem::path& name, unsigned mode) {
  return OpenForRewrite(directory.path() / name, mode);
}

Result<FileHandle> FileHandle::OpenForAppendIn(const DirectoryHandle& directory,
                                               const std::filesystem::path& name,
                                               unsigned /*mode*/) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system writes at the end of the file, whatever
  // offset a write names. Read access lets the end be read back and the file be locked.
  return Open(directory.path() / name, FILE_GENERIC_READ | FILE_APPEND_DATA, kShareAll, OPEN_ALWAYS,
              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, Kept::kRegularOneName);
}

Result<bool> ReadableByOthers(const std::filesystem::path& /*path*/) {
  // Access on Windows is an ACL matter, and a new file in the user's profile inherits an ACL
  // that admits only that user (and the system): no mode bits to check, so no check is made.
  return false;
}

bool NewFilesWritableByOwnerOnly() { return false; }

Result<std::size_t> FileHandle::Read(std::span<std::byte> buffer) {
  if (!impl_ || !impl_->handle.valid()) return ClosedFile("read");
  std::lock_guard lock(impl_->io);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min(buffer.size(), kMaxIo));
  if (!ReadFile(impl_->handle.get(), buffer.data(), want, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return Fail(LastWindowsError("read " + impl_->path));
  }
  return got;
}

Status FileHandle::ReadAt(std::int64_t offset, std::span<std::byte> buffer) {
  if (!impl_ || !impl_->handle.valid()) return ClosedFile("read");
  if (offset < 0) return Fail("read " + impl_->path + ": negative offset");
  std::lock_guard lock(impl_->io);
  FilePointerKept kept(impl_->handle.get());
  if (!kept.saved()) return Fail(LastWindowsError("read " + impl_->path));
  std::size_t done = 0;
  while (done < buffer.size()) {
    OVERLAPPED overlapped = At(static_cast<std::uint64_t>(offset) + done);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min(buffer.size() - done, kMaxIo));
    if (!ReadFile(impl_->handle.get(), buffer.data() + done, want, &got, &overlapped)) {
      if (GetLastError() != ERROR_HANDLE_EOF) return Fail(LastWindowsError("read " + impl_->path));
      got = 0;
    }
    if (got == 0) return Fail("read " + impl_->path + ": unexpected end of file");
    done += got;
  }
  return {};
}

Status FileHandle::Write(std::span<const std::byte> buffer) {
  if (!impl_ || !impl_->handle.valid()) return ClosedFile("write");
  std::lock_guard lock(impl_->io);
  std::size_t done = 0;
  while (done < buffer.size()) {
    DWORD wrote = 0;
    DWORD want = static_cast<DWORD>(std::min(buffer.size() - done, kMaxIo));
    if (!WriteFile(impl_->handle.get(), buffer.data() + done, want, &wrote, nullptr)) {
      return Fail(LastWindowsError("write " + impl_->path));
    }
    if (wrote == 0) return Fail("write " + impl_->path + ": nothing written");
    done += wrote;
  }
  return {};
}

Status FileHandle::WriteAt(std::int64_t offset, std::span<const std::byte> buffer) {
  if (!impl_ || !impl_->handle.valid()) return ClosedFile("write");
  if (offset < 0) return Fail("write " + impl_->path + ": negative offset");
  std::lock_guard lock(impl_->io);
  FilePointerKept kept(impl_->handle.get());
  if (!kept.saved()) return Fail(LastWindowsError("write " + impl_->path));
  std::size_t done = 0;
  while (done < buffer.size()) {
    OVERLAPPED overlapped = At(static_cast<std::uint64_t>(offset) + done);
    DWORD wrote = 0;
    DWORD want = static_cast<DWORD>(std::min(buffer.size() - done, kMaxIo));
    if (!WriteFile(impl_->handle.get(), buffer.data() + done, want, &wrote, &overlapped)) {
      return Fail(LastWindowsError("write " + impl_->path));
    }
    if (wrote == 0) return Fail("write " + impl_->path + ": nothing written");
    done += wrote;
  }
  return {};
}

Status FileHandle::Sync() {
  if (!impl_ || !impl_->handle.valid()) return ClosedFile("flush");
  if (!FlushFileBuffers(impl_->handle.get())) {
    return Fail(LastWindowsError("flush " + impl_->path));
  }
  return {};
}

Status FileHandle::SetLength(std::int64_t length) {
  if (!impl_ || !impl_->handle.valid()) return ClosedFile("truncate");
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  if (!SetFileInformationByHandle(impl_->handle.get(), FileEndOfFileInfo, &end, sizeof end)) {
    return Fail(LastWindowsError("truncate " + impl_->path));
  }
  return {};
}

// Windows runs any file it can read whose name ends in .exe: nothing to add.
Status FileHandle::AllowExecute() { return {}; }

Status FileHandle::MoveTo(const std::filesystem::path& /*from*/, const std::filesystem::path& to) {
  const std::wstring name = to.wstring();
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  if (!SetFileInformationByHandle(impl_->handle.get(), FileRenameInfo, info,
                                  static_cast<DWORD>(buffer.size()))) {
    return Fail(LastWindowsError("rename " + impl_->path + " to " + PathToUtf8(to)));
  }
  return {};
}

Result<bool> FileHandle::Executable() const { return true; }

Status FileHandle::MakeSparse() {
  DWORD returned = 0;
  FILE_SET_SPARSE_BUFFER sparse{TRUE};
  if (!DeviceIoControl(impl_->handle.get(), FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0,
                       &returned, nullptr)) {
    return Fail(LastWindowsError("make " + impl_->path + " sparse"));
  }
  return {};
}

// The cache manager writes dirty pages behind on its own; FlushFileBuffers is whole-file only.
// NTFS keeps no separate metadata flush: FlushFileBuffers is the one way.
Status FileHandle::SyncData() { return Sync(); }

// The cache manager ages the pages out on its own.
void FileHandle::DropCached(std::int64_t, std::int64_t) {}

Result<std::int64_t> FileHandle::Size() const {
  if (!impl_ || !impl_->handle.valid()) return ClosedFile("size");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl_->handle.get(), &size)) {
    return Fail(LastWindowsError("size " + impl_->path));
  }
  return static_cast<std::int64_t>(size.QuadPart);
}

Result<bool> FileHandle::IsEntryIn(const DirectoryHandle& directory,
                                   const std::filesystem::path& name) const {
  if (!impl_ || !impl_->handle.valid()) return ClosedFile("stat");
  BY_HANDLE_FILE_INFORMATION mine{};
  if (!GetFileInformationByHandle(impl_->handle.get(), &mine)) {
    return Fail(LastWindowsError("stat " + impl_->path));
  }
  const std::filesystem::path path = directory.path() / name;
  // Attributes only: no sharing mode of anyone else's handle stands in the way. The entry
  // itself, a reparse point included; a directory opens too, and is another file.
  WinHandle entry(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!entry.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return Fail(WindowsError("stat " + PathToUtf8(path), error));
  }
  BY_HANDLE_FILE_INFORMATION named{};
  if (!GetFileInformationByHandle(entry.get(), &named)) {
    return Fail(LastWindowsError("stat " + PathToUtf8(path)));
  }
  // Wine (8.0) reports volume 0 for a file renamed while open: there the index decides alone,
  // which is sound for a file renamed in `directory`, as a rename never leaves its volume.
  const bool same_volume =
      mine.dwVolumeSerialNumber == 0 || named.dwVolumeSerialNumber == mine.dwVolumeSerialNumber;
  return same_volume && named.nFileIndexHigh == mine.nFileIndexHigh &&
         named.nFileIndexLow == mine.nFileIndexLow;
}

namespace {

// The byte Lock locks: far past the end of any file, so that no read or write meets it.
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 62;

}  // namespace

Status FileHandle::Lock() {
  if (!impl_ || !impl_->handle.valid()) return ClosedFile("lock");
  // A synchronous handle: LockFileEx returns once the lock is taken.
  OVERLAPPED at = At(kLockOffset);
  if (!LockFileEx(impl_->handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    return Fail(LastWindowsError("lock " + impl_->path));
  }
  return {};
}

void FileHandle::Unlock() {
  if (!impl_ || !impl_->handle.valid()) return;
  OVERLAPPED at = At(kLockOffset);
  UnlockFileEx(impl_->handle.get(), 0, 1, 0, &at);
}

std::intptr_t FileHandle::NativeHandle() const {
  return impl_ ? reinterpret_cast<std::intptr_t>(impl_->handle.get()) : 0;
}

FileHandle FileHandle::Adopt(std::intptr_t native_handle, std::string path) {
  auto impl = std::make_unique<Impl>();
  impl->handle = WinHandle(reinterpret_cast<HANDLE>(native_handle));
  impl->path = std::move(path);
  return FileHandle(std::move(impl));
}

Status FileHandle::Close() {
  if (!impl_ || !impl_->handle.valid()) return {};
  if (!impl_->handle.Close()) return Fail(LastWindowsError("close " + impl_->path));
  return {};
}

}  // namespace qvn
