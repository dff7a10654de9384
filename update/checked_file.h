// A file of a build that passed its length-and-hash check, held open through the handle that
// was read, so that what was checked is what is used afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/signal.h"
#include "update/release.h"

namespace qvn::update {

struct CheckedFile {
  std::string name;   // the release's Name
  FileHandle handle;  // the file, opened as a regular file in its folder
  // A program's sealed copy (SealedCopy), hashed in place of the file and started in place of
  // it; none for data files, and none on Windows, where the handle itself keeps the file
  // unchanged.
  std::optional<FileHandle> program;

  // What starts the program: the sealed copy, or the checked file.
  const FileHandle& Runs() const { return program ? *program : handle; }
};

// Whether a checked file is code that will run: it is then hashed through a copy nobody can
// change, the copy being what runs.
enum class FileRole { kData, kProgram };

// Opens `file.Name` in `folder` as a regular file (a link, FIFO, device or folder fails at once,
// without blocking), and checks it against its record through that handle (CheckOpenFile): a
// kProgram of the right size through its sealed copy. Fails with the open error, the copy's
// error, the read error, the signal's reason, or "<Name> failed its length or hash check".
[[nodiscard]] Result<CheckedFile> OpenAndCheckFile(const DirectoryHandle& folder, const File& file,
                                                   FileRole role, const Signal* signal = nullptr);

}  // namespace qvn::update
