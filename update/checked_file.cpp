#include "update/checked_file.h"

#include <utility>

#include "platform/path_text.h"
#include "platform/sealed_copy.h"
#include "update/integrity.h"

namespace qvn::update {

Result<CheckedFile> OpenAndCheckFile(const DirectoryHandle& folder, const File& file, FileRole role,
                                     const Signal* signal) {
  auto handle = FileHandle::OpenRegularIn(folder, PathFromUtf8(file.Name));
  if (!handle) return Fail(handle.error());
  CheckedFile checked{file.Name, std::move(*handle), std::nullopt};
  // A file of the wrong size is not copied: its check fails on the size without a read.
  if (auto size = checked.handle.Size();
      role == FileRole::kProgram && size && *size == file.Bytes) {
    auto copy = SealedCopy(checked.handle, file.Bytes, file.Name, signal);
    if (!copy) return Fail(copy.error());
    checked.program = std::move(*copy);
  }
  FileHandle& hashed = checked.program ? *checked.program : checked.handle;
  if (auto verified = CheckOpenFile(hashed, file, signal); !verified) {
    return Fail(verified.error());
  }
  return checked;
}

}  // namespace qvn::update
