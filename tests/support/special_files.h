// Entries that are not regular files, put where a build's file belongs: a FIFO, links to a
// device, to nothing or to a good copy, a directory. Each says whether this system could make it.
#pragma once

#include <filesystem>
#include <string>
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
bool MakeSpecialFile(const std::filesystem::path& path, SpecialFile kind);

// Gives the entry at `path` (a link itself, not what it names) to the user `uid`, as another
// account of a shared install would own it. False where this cannot be done: on Windows, or
// without the privilege (tests run as root in CI).
bool ChangeOwner(const std::filesystem::path& path, int uid);

}  // namespace qvn::testing
