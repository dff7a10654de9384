// Windows backend of DirectoryHandle: a CreateFileW directory handle that denies delete
// sharing, and the operations on the folder it holds (by path: the held folder cannot be
// renamed); the owner check reads the folder's security descriptor.
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "platform/directory.h"
#include "platform/directory_handle.h"
#include "platform/path_text.h"
#include "platform/unique_name.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"

namespace qvn {

struct DirectoryHandle::Impl {
  WinHandle handle;
  std::filesystem::path path;
};

namespace {

// Without FILE_SHARE_DELETE nobody can rename or remove the folder while this is open; files
// in it can still be created, read and written. FILE_FLAG_OPEN_REPARSE_POINT opens a junction
// or link itself, which is then refused instead of followed.
Result<WinHandle> OpenFolder(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
  const std::string text = PathToUtf8(path);
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Fail(LastWindowsError("open " + text));
  WinHandle owned(handle);
  if (!GetFileInformationByHandle(handle, &info)) return Fail(LastWindowsError("open " + text));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail("open " + text + ": not a directory");
  }
  return owned;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The token's SID of `kind` (TokenUser or TokenOwner), or an empty buffer.
std::unique_ptr<BYTE[]> TokenSid(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  WinHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return nullptr;
  auto buffer = std::make_unique<BYTE[]>(size);
  if (!GetTokenInformation(token, kind, buffer.get(), size, &size)) return nullptr;
  return buffer;
}

}  // namespace

DirectoryHandle::DirectoryHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryHandle::DirectoryHandle(DirectoryHandle&&) noexcept = default;
DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&&) noexcept = default;
DirectoryHandle::~DirectoryHandle() = default;

Result<DirectoryHandle> DirectoryHandle::Open(const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  auto handle = OpenFolder(path, info);
  if (!handle) return Fail(handle.error());
  return DirectoryHandle(std::make_unique<Impl>(Impl{std::move(*handle), path}));
}

Result<DirectoryHandle> DirectoryHandle::Create(const std::filesystem::path& path,
                                                unsigned /*mode*/) {
  // Inherits the parent's access rules: the user's temp folder, or the launcher's own.
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    return Fail(LastWindowsError("create directory " + PathToUtf8(path)));
  }
  auto opened = Open(path);
  if (!opened) return Fail(opened.error());
  auto owned = opened->OwnedByCurrentUser();
  if (!owned) return Fail(owned.error());
  if (!*owned)
    return Fail("create directory " + PathToUtf8(path) + ": the new folder was replaced");
  return opened;
}

Result<DirectoryHandle> DirectoryHandle::CreateUnique(const std::filesystem::path& parent,
                                                      std::string_view prefix, unsigned mode) {
  std::filesystem::path path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = parent / PathFromUtf8(std::string(prefix) + UniqueNamePart());
    auto made = Create(path, mode);
    if (made || made.error().kind() != ErrorKind::kAlreadyExists) return made;
  }
  return Fail(WindowsError("create directory " + PathToUtf8(path), ERROR_ALREADY_EXISTS));
}

const std::filesystem::path& DirectoryHandle::path() const { return impl_->path; }

std::intptr_t DirectoryHandle::NativeHandle() const {
  return reinterpret_cast<std::intptr_t>(impl_->handle.get());
}

Result<bool> DirectoryHandle::OwnedByCurrentUser() const {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetNamedSecurityInfoW(impl_->path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS)
    return Fail(WindowsError("owner of " + PathToUtf8(impl_->path), error));
  std::unique_ptr<void, decltype(&LocalFree)> freed(descriptor, &LocalFree);
  // The user, or the owner the token gives new objects (an administrators' group for some
  // accounts): either is this user's own.
  auto user = TokenSid(TokenUser);
  auto default_owner = TokenSid(TokenOwner);
  if (user && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid)) return true;
  if (default_owner &&
      EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(default_owner.get())->Owner)) {
    return true;
  }
  return false;
}

Result<std::vector<std::string>> DirectoryHandle::EntryNames() const {
  WIN32_FIND_DATAW entry;
  const std::wstring pattern = (impl_->path / L"*").wstring();
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE)
    return Fail(LastWindowsError("list " + PathToUtf8(impl_->path)));
  std::vector<std::string> names;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(PathToUtf8(std::filesystem::path(name)));
  } while (FindNextFileW(find, &entry));
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    return Fail(WindowsError("list " + PathToUtf8(impl_->path), error));
  }
  return names;
}

Status DirectoryHandle::RemoveFile(const std::filesystem::path& name) const {
  const std::filesystem::path path = impl_->path / name;
  if (!DeleteFileW(path.c_str())) return Fail(LastWindowsError("remove " + PathToUtf8(path)));
  return {};
}

Status DirectoryHandle::MoveFileTo(const std::filesystem::path& name, const DirectoryHandle& to,
                                   const std::filesystem::path& to_name) const {
  const std::filesystem::path from = impl_->path / name;
  const std::filesystem::path target = to.impl_->path / to_name;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything exists at the target. Within
  // one volume it is a rename, whatever the size.
  if (!MoveFileExW(from.c_str(), target.c_str(), 0)) {
    return Fail(LastWindowsError("move " + PathToUtf8(from) + " to " + PathToUtf8(target)));
  }
  return {};
}

Status DirectoryHandle::SyncFile(const std::filesystem::path& name) const {
  return qvn::SyncFile(impl_->path / name);
}

Status DirectoryHandle::Sync() const { return {}; }

Status DirectoryHandle::RenameNoReplace(const std::filesystem::path& to) {
  BY_HANDLE_FILE_INFORMATION mine{};
  if (!GetFileInformationByHandle(impl_->handle.get(), &mine)) {
    return Fail(LastWindowsError("rename " + PathToUtf8(impl_->path)));
  }
  // This handle keeps the folder from being renamed, by this process too.
  impl_->handle.Close();
  const Status renamed = RenameDirectoryNoReplace(impl_->path, to);
  const std::filesystem::path now = renamed ? to : impl_->path;
  BY_HANDLE_FILE_INFORMATION info{};
  auto reopened = OpenFolder(now, info);
  if (!reopened) return renamed ? Fail(reopened.error()) : renamed;
  impl_->handle = std::move(*reopened);
  if (!renamed) return renamed;
  if (!SameFile(mine, info)) {
    return Fail("rename " + PathToUtf8(impl_->path) + " to " + PathToUtf8(to) +
                ": the folder was replaced");
  }
  impl_->path = to;
  return {};
}

}  // namespace qvn
