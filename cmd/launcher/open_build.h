// A build folder checked through open handles: what was hashed is what runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory_handle.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/signal.h"
#include "update/release.h"

namespace qvn::launcher {

// The folder and the files of a build that passed their length-and-hash check, still open
// through the handles that were read. Move-only. While it lives, the game started from it runs
// those bytes: on POSIX from the checked descriptor, in the checked folder; on Windows the
// handles deny writing, replacing, renaming and deleting the files (and the folder).
struct OpenBuild {
  struct OpenFile {
    std::string name;
    FileHandle handle;
  };
  DirectoryHandle directory;
  std::vector<OpenFile> files;  // in the release's Files order

  // The open file of that name, or null.
  const FileHandle* Find(std::string_view name) const;

  // Settings to start the build's game.exe from these handles: its path (the folder it was
  // opened by, joined with "game.exe"), the checked file, and the working directory.
  ProcessOptions GameProcess() const;
};

// Opens `directory` (no symbolic link), then each file of `release.Files` in list order inside
// that very folder as a regular file, and checks it against its record through its handle.
// Returns the first failure: the open error (a missing file, a link, a FIFO, a device, a
// directory fail at once), the read error, the signal's reason, or "<Name> failed its length
// or hash check". Files after a failing one are not opened.
[[nodiscard]] Result<OpenBuild> OpenAndCheck(const std::filesystem::path& directory,
                                             const update::Release& release,
                                             const Signal* signal = nullptr);

}  // namespace qvn::launcher
