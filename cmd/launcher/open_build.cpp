#include "cmd/launcher/open_build.h"

#include <utility>

#include "platform/path_text.h"
#include "update/integrity.h"

namespace qvn::launcher {

const FileHandle* OpenBuild::Find(std::string_view name) const {
  for (const OpenFile& file : files) {
    if (file.name == name) return &file.handle;
  }
  return nullptr;
}

ProcessOptions OpenBuild::GameProcess() const {
  ProcessOptions game;
  game.executable = directory.path() / "game.exe";
  game.executable_file = Find("game.exe");
  game.working_directory = directory.path();
  game.working_directory_handle = &directory;
  return game;
}

Result<OpenBuild> OpenAndCheck(const std::filesystem::path& directory,
                               const update::Release& release, const Signal* signal) {
  auto folder = DirectoryHandle::Open(directory);
  if (!folder) return Fail(folder.error());
  OpenBuild build{std::move(*folder), {}};
  for (const update::File& file : release.Files) {
    auto handle = FileHandle::OpenRegularIn(build.directory, PathFromUtf8(file.Name));
    if (!handle) return Fail(handle.error());
    if (auto checked = update::CheckOpenFile(*handle, file, signal); !checked) {
      return Fail(checked.error());
    }
    build.files.push_back({file.Name, std::move(*handle)});
  }
  return build;
}

}  // namespace qvn::launcher
