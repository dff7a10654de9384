// Windows backend of journal_location.h: the account's local application data.
#include <optional>
#include <string_view>

#include "platform/environment.h"
#include "platform/journal_location.h"
#include "platform/path_text.h"

namespace qvn {

Result<std::filesystem::path> JournalFolder(const std::vector<std::string>& environment) {
  std::optional<std::string_view> value;
  for (const std::string& entry : environment) {
    // sizeof counts the closing NUL: 13 for this 12-letter name. Entries need more than 12
    // characters, and the value starts at index 13, just past the '='.
    if (entry.size() > sizeof("LOCALAPPDATA") - 1 &&
        SameEnvironmentName(EnvironmentName(entry), "LOCALAPPDATA")) {
      value = std::string_view(entry).substr(sizeof("LOCALAPPDATA"));
    }
  }
  if (!value || value->empty()) return Fail("no per-user state folder");
  std::filesystem::path path = PathFromUtf8(std::string(*value));
  // On Windows an absolute path needs both drive and root, so "C:state" and "\state" fail here.
  if (!path.is_absolute()) return Fail("no per-user state folder");
  return path / "Quorvane";
}

}  // namespace qvn
