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
#include "update/checked_file.h"
#include "update/release.h"

namespace qvn::launcher {

// The build's program: the one file that runs, started from the bytes that were hashed.
inline constexpr char kGameExecutable[] = "game.exe";

// The folder and the files of a build that passed their length-and-hash check, still open
// through the handles that were read. Move-only. While it lives, the game started from it runs
// the bytes that were hashed, whoever may write the files: on Linux game.exe was hashed from a
// sealed copy in memory (SealedCopy) and the game starts from that copy, in the checked folder;
// on Windows the handles deny writing, replacing, renaming and deleting the files (and the
// folder). game.pck is checked through its handle on both. Made by OpenAndCheck, or from the
// files that staging checked as it wrote them (update::Client::Stage).
struct OpenBuild {
  DirectoryHandle directory;
  std::vector<update::CheckedFile> files;  // in the release's Files order; game.exe a program

  // The checked file of that name, or null.
  const update::CheckedFile* Find(std::string_view name) const;

  // Settings to start the build's game.exe from these handles: its path (the folder it was
  // opened by, joined with "game.exe"; the game's argv[0]), the bytes that were hashed (the
  // sealed copy, or the checked file), and the working directory (the checked folder). A game
  // started from the sealed copy sees "/memfd:game.exe (deleted)" as /proc/self/exe: it finds
  // its files from its working directory or argv[0], and starts itself again through
  // /proc/self/exe, which still leads to the copy.
  ProcessOptions GameProcess() const;
};

// Opens `directory` (no symbolic link), then each file of `release.Files` in list order inside
// that very folder as a regular file, and checks it against its record through its handle
// (game.exe through its sealed copy, where one is made). Returns the first failure: the open
// error (a missing file, a link, a FIFO, a device, a directory fail at once), the read error,
// the copy's error, the signal's reason, or "<Name> failed its length or hash check". Files
// after a failing one are not opened.
[[nodiscard]] Result<OpenBuild> OpenAndCheck(const std::filesystem::path& directory,
                                             const update::Release& release,
                                             const Signal* signal = nullptr);

}  // namespace qvn::launcher
