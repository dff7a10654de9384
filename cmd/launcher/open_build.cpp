#include "cmd/launcher/open_build.h"

#include <utility>

#include "platform/path_text.h"
#include "platform/sealed_copy.h"
#include "update/integrity.h"

namespace qvn::launcher {
namespace {

constexpr char kGameExecutable[] = "game.exe";

}  // namespace

const FileHandle* OpenBuild::Find(std::string_view name) const {
  for (const OpenFile& file : files) {
    if (file.name == name) return &file.handle;
  }
  return nullptr;
}

ProcessOptions OpenBuild::GameProcess() const {
  ProcessOptions game;
  game.executable = directory.path() / kGameExecutable;
  game.executable_file = program ? &*program : Find(kGameExecutable);
  game.working_directory = directory.path();
  game.working_directory_handle = &directory;
  return game;
}

Result<OpenBuild> OpenAndCheck(const std::filesystem::path& directory,
                               const update::Release& release, const Signal* signal) {
  auto folder = DirectoryHandle::Open(directory);
  if (!folder) return Fail(folder.error());
  OpenBuild build{std::move(*folder), {}, std::nullopt};
  for (const update::File& file : release.Files) {
    auto handle = FileHandle::OpenRegularIn(build.directory, PathFromUtf8(file.Name));
    if (!handle) return Fail(handle.error());
    FileHandle* hashed = &*handle;
    // The code that runs is hashed from a copy nobody can change, and runs from it. A file of
    // the wrong size is not copied: its check below fails on the size without a read.
    if (auto size = handle->Size(); file.Name == kGameExecutable && size && *size == file.Bytes) {
      auto copy = SealedCopy(*handle, file.Bytes, file.Name, signal);
      if (!copy) return Fail(copy.error());
      build.program = std::move(*copy);
      if (build.program) hashed = &*build.program;
    }
    if (auto checked = update::CheckOpenFile(*hashed, file, signal); !checked) {
      return Fail(checked.error());
    }
    build.files.push_back({file.Name, std::move(*handle)});
  }
  return build;
}

}  // namespace qvn::launcher
