// An open folder (DirectoryHandle): the very folder that was opened, whatever is renamed later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/error.h"

namespace qvn {

class DirectoryHandle {
 public:
  // Opens an existing directory. A symbolic link (or, on Windows, any reparse point) in its
  // place is refused, as is anything that is not a directory.
  // POSIX: open(O_DIRECTORY | O_NOFOLLOW); files opened in it with FileHandle::OpenRegularIn
  // are found through this descriptor, and a child can be given it as its working directory.
  // Windows: CreateFileW sharing read and write but not delete, so that the folder cannot be
  // renamed or removed while it is held.
  [[nodiscard]] static Result<DirectoryHandle> Open(const std::filesystem::path& path);

  DirectoryHandle(DirectoryHandle&&) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&&) noexcept;
  ~DirectoryHandle();

  // The path it was opened by (the folder may have been renamed since).
  const std::filesystem::path& path() const;
  // The system's handle for other platform backends: a descriptor on POSIX, a HANDLE on
  // Windows. Stays owned by this object.
  std::intptr_t NativeHandle() const;

 private:
  struct Impl;
  explicit DirectoryHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvn
