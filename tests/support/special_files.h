// Entries that are not regular files, put where a build's file belongs: a FIFO, links to a
// device, to nothing or to a good copy, a directory. Each says whether this system could make it.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qvn::testing {

enum class SpecialFile { kFifo, kLinkToDevice, kDanglingLink, kLinkToCopy, kDirectory };

struct SpecialFileCase {
  SpecialFile kind;
  const char* name;
};

inline const std::vector<SpecialFileCase>& SpecialFiles() {
  static const std::vector<SpecialFileCase> cases = {
      {SpecialFile::kFifo, "a FIFO"},
      {SpecialFile::kLinkToDevice, "a link to /dev/zero"},
      {SpecialFile::kDanglingLink, "a dangling link"},
      {SpecialFile::kLinkToCopy, "a link to an intact copy"},
      {SpecialFile::kDirectory, "a directory"},
  };
  return cases;
}

inline const char* NameOf(SpecialFile kind) {
  for (const SpecialFileCase& c : SpecialFiles()) {
    if (c.kind == kind) return c.name;
  }
  return "?";
}

// Replaces the regular file at `path` by `kind`. False when this system cannot make it (no
// FIFOs or devices on Windows, links may need a privilege there): the case does not apply.
inline bool MakeSpecialFile(const std::filesystem::path& path, SpecialFile kind) {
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

}  // namespace qvn::testing
