// The names of a switch and the environment entries of the launcher's own runs.
#include <charconv>

#include "cmd/launcher/self_update.h"
#include "platform/environment.h"
#include "platform/path_text.h"

namespace qvn::launcher {
namespace {

constexpr std::string_view kNextInfix = ".next";
constexpr std::string_view kPreviousInfix = ".previous";

}  // namespace

// Only the last extension is split off, so "launcher.exe" gives "launcher.next.exe" and
// "launcher.previous.exe", while the manifest takes ".json" in its place. MainOf checks its
// answers against these names.
LauncherFiles FilesBeside(const std::filesystem::path& main) {
  const std::filesystem::path folder = main.parent_path();
  const std::string stem = PathToUtf8(main.stem());
  const std::string extension = PathToUtf8(main.extension());
  return {main, folder / PathFromUtf8(stem + std::string(kNextInfix) + extension),
          folder / PathFromUtf8(stem + std::string(kNextInfix) + ".json"),
          folder / PathFromUtf8(stem + std::string(kPreviousInfix) + extension)};
}

namespace {

// The main program's path when `running` is its name with `infix` before the extension, as
// `beside` (a member of LauncherFiles) names it: "launcher.next.exe" has the stem
// "launcher.next"; "launcher.next" (Linux) the extension ".next".
std::optional<std::filesystem::path> MainOf(const std::filesystem::path& running,
                                            std::string_view infix,
                                            std::filesystem::path LauncherFiles::*beside) {
  const std::string name = PathToUtf8(running.filename());
  const std::string extension = PathToUtf8(running.extension());
  // The longer suffix goes first: "launcher.next.exe" ends with ".next.exe". For "launcher.next"
  // the extension is itself ".next", so ".next.next" fails and the bare infix matches.
  for (const std::string& suffix : {std::string(infix) + extension, std::string(infix)}) {
    // A name that is nothing but the suffix, such as ".next", would leave an empty main name.
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::filesystem::path main =
        running.parent_path() / PathFromUtf8(name.substr(0, name.size() - suffix.size()) +
                                             (suffix == infix ? "" : extension));
    // The round trip refuses names FilesBeside would not give: "foo.bar.next" cuts to "foo.bar",
    // whose waiting name is "foo.next.bar".
    if (FilesBeside(main).*beside == running) return main;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> MainOfWaiting(const std::filesystem::path& running) {
  return MainOf(running, kNextInfix, &LauncherFiles::next);
}

std::optional<std::filesystem::path> MainOfPrevious(const std::filesystem::path& running) {
  return MainOf(running, kPreviousInfix, &LauncherFiles::previous);
}

std::optional<std::string> SelfCheckValue(const std::vector<std::string>& environment) {
  return EnvironmentValue(environment, kSelfCheckVariable);
}

std::optional<std::int64_t> RestoringSerial(const std::vector<std::string>& environment) {
  const auto value = EnvironmentValue(environment, kRestoringVariable);
  std::int64_t serial = 0;
  // Empty, non-numeric or overflowing text fails in from_chars, and zero or a negative number is
  // refused after it, so a returned serial is at least 1.
  if (!value ||
      std::from_chars(value->data(), value->data() + value->size(), serial).ec != std::errc() ||
      serial <= 0) {
    return std::nullopt;
  }
  return serial;
}

bool HandedOver(const std::vector<std::string>& environment) {
  // A missing entry compares unequal to "1", so it counts as not handed over.
  return EnvironmentValue(environment, kHandedOverVariable) == "1";
}

std::vector<std::string> WithoutLauncherEntries(std::vector<std::string> environment) {
  // Every entry of either name goes, duplicates included; the self-check entry stays. The list is
  // a by-value parameter, so the caller's own is untouched.
  std::erase_if(environment, [](const std::string& entry) {
    const auto name = EnvironmentName(entry);
    return SameEnvironmentName(name, kHandedOverVariable) ||
           SameEnvironmentName(name, kRestoringVariable);
  });
  return environment;
}

}  // namespace qvn::launcher
