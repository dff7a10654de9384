/*
 * Turns a release's file list into a set of checked, still open files, and that set into the
 * settings that start the game. Both steps go by kGameExecutable: it decides the role a file is
 * checked in, and later which checked file is started.
 */
#include "cmd/launcher/open_build.h"

#include <utility>

namespace qvn::launcher {
namespace {

update::FileRole RoleOf(std::string_view name) {
  return name == kGameExecutable ? update::FileRole::kProgram : update::FileRole::kData;
}

}  // namespace

const update::CheckedFile* OpenBuild::Find(std::string_view name) const {
  for (const update::CheckedFile& file : files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

ProcessOptions OpenBuild::GameProcess() const {
  ProcessOptions game;
  game.executable = directory.path() / kGameExecutable;
  const update::CheckedFile* program = Find(kGameExecutable);
  game.executable_file = program != nullptr ? &program->Runs() : nullptr;
  game.working_directory = directory.path();
  // This points into the build itself, so the build must stay alive and unmoved while the options
  // are in use.
  game.working_directory_handle = &directory;
  return game;
}

Result<OpenBuild> OpenAndCheck(const std::filesystem::path& directory,
                               const update::Release& release, const Signal* signal) {
  auto folder = DirectoryHandle::Open(directory);
  if (!folder) return Fail(folder.error());
  OpenBuild build{std::move(*folder), {}};
  for (const update::File& file : release.Files) {
    auto checked = update::OpenAndCheckFile(build.directory, file, RoleOf(file.Name), signal);
    if (!checked) return Fail(checked.error());
    build.files.push_back(std::move(*checked));
  }
  return build;
}

}  // namespace qvn::launcher
