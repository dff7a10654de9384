// POSIX backend of journal_location.h: the XDG state folder.
#include <optional>
#include <string_view>

#include "platform/environment.h"
#include "platform/journal_location.h"
#include "platform/path_text.h"

namespace qvn {
namespace {

// The value of the last entry named `name`, if any.
std::optional<std::string_view> Lookup(const std::vector<std::string>& environment,
                                       std::string_view name) {
  // The view points into the strings of `environment`, which must outlive it. A later empty entry
  // also replaces an earlier full one.
  std::optional<std::string_view> value;
  for (const std::string& entry : environment) {
    // An entry must be longer than the name, so that substr can start past the '=': "HOME=" gives
    // an empty value, a bare "HOME" is skipped.
    if (entry.size() > name.size() && SameEnvironmentName(EnvironmentName(entry), name)) {
      value = std::string_view(entry).substr(name.size() + 1);
    }
  }
  return value;
}

// Unset, empty and relative values all become nullopt, so JournalFolder needs just one test per
// variable before it moves on.
std::optional<std::filesystem::path> Absolute(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path = PathFromUtf8(std::string(*value));
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

Result<std::filesystem::path> JournalFolder(const std::vector<std::string>& environment) {
  if (auto state = Absolute(Lookup(environment, "XDG_STATE_HOME"))) return *state / "quorvane";
  if (auto home = Absolute(Lookup(environment, "HOME"))) {
    return *home / ".local" / "state" / "quorvane";
  }
  return Fail("no per-user state folder");
}

}  // namespace qvn
