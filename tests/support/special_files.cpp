#include "tests/support/special_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <system_error>

namespace qvn::testing {

bool MakeSpecialFile(const std::filesystem::path& path, SpecialFile kind) {
  std::error_code error;
  const auto copy = path.parent_path().parent_path() / (path.filename().string() + ".copy");
  if (kind == SpecialFile::kLinkToCopy) std::filesystem::copy_file(path, copy, error);
  if (error) return false;
  std::filesystem::remove(path, error);
  switch (kind) {
    case SpecialFile::kFifo:
#ifdef _WIN32
      return false;
#else
      return ::mkfifo(path.c_str(), 0644) == 0;
#endif
    case SpecialFile::kLinkToDevice:
#ifdef _WIN32
      return false;
#else
      std::filesystem::create_symlink("/dev/zero", path, error);
      return !error;
#endif
    case SpecialFile::kDanglingLink:
      std::filesystem::create_symlink(path.parent_path() / "nowhere", path, error);
      return !error;
    case SpecialFile::kLinkToCopy:
      std::filesystem::create_symlink(copy, path, error);
      return !error;
    case SpecialFile::kDirectory:
      return std::filesystem::create_directory(path, error);
  }
  return false;
}

bool ChangeOwner(const std::filesystem::path& path, int uid) {
#ifdef _WIN32
  static_cast<void>(path);
  static_cast<void>(uid);
  return false;
#else
  return ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0;
#endif
}

}  // namespace qvn::testing
