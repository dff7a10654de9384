#include "cmd/launcher/open_build.h"

#include <utility>

#include "platform/path_text.h"

namespace qvn::launcher {

const update::CheckedFile* OpenBuild::Find(std::string_view name) const {
  for (const update::CheckedFile& file : files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

ProcessOptions OpenBuild::GameProcess() const {
  ProcessOptions game;
  game.executable = directory.path() / PathFromUtf8(program_name);
  const update::CheckedFile* program = Find(program_name);
  game.executable_file = program != nullptr ? &program->Runs() : nullptr;
  game.working_directory = directory.path();
  game.working_directory_handle = &directory;
  return game;
}

Result<OpenBuild> OpenAndCheck(const std::filesystem::path& directory,
                               const update::Release& release, const Signal* signal,
                               std::string_view program) {
  auto folder = DirectoryHandle::Open(directory);
  if (!folder) return Fail(folder.error());
  OpenBuild build{std::move(*folder), {}, std::string(program)};
  for (const update::File& file : release.Files) {
    const auto role = file.Name == program ? update::FileRole::kProgram : update::FileRole::kData;
    auto checked = update::OpenAndCheckFile(build.directory, file, role, signal);
    if (!checked) return Fail(checked.error());
    build.files.push_back(std::move(*checked));
  }
  return build;
}

}  // namespace qvn::launcher
