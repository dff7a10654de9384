// Windows backend of DirectoryHandle: a CreateFileW directory handle that denies delete sharing.
#include <windows.h>

#include <utility>

#include "platform/directory_handle.h"
#include "platform/path_text.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"

namespace qvn {

struct DirectoryHandle::Impl {
  WinHandle handle;
  std::filesystem::path path;
};

DirectoryHandle::DirectoryHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryHandle::DirectoryHandle(DirectoryHandle&&) noexcept = default;
DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&&) noexcept = default;
DirectoryHandle::~DirectoryHandle() = default;

Result<DirectoryHandle> DirectoryHandle::Open(const std::filesystem::path& path) {
  const std::string text = PathToUtf8(path);
  // Without FILE_SHARE_DELETE nobody can rename or remove the folder while this is open; files
  // in it can still be created, read and written. FILE_FLAG_OPEN_REPARSE_POINT opens a junction
  // or link itself, which is then refused below instead of followed.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(LastWindowsError("open " + text));
  auto impl = std::make_unique<Impl>(Impl{WinHandle(handle), path});
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return Fail(LastWindowsError("open " + text));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail("open " + text + ": not a directory");
  }
  return DirectoryHandle(std::move(impl));
}

const std::filesystem::path& DirectoryHandle::path() const { return impl_->path; }

std::intptr_t DirectoryHandle::NativeHandle() const {
  return reinterpret_cast<std::intptr_t>(impl_->handle.get());
}

}  // namespace qvn
