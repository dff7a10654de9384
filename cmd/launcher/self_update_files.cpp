// The names of a switch, the refusal record, and check mode.
#include <charconv>

#include "cmd/launcher/installed.h"
#include "cmd/launcher/launch.h"
#include "cmd/launcher/self_update.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace qvn::launcher {
namespace {

constexpr std::string_view kNextInfix = ".next";

}  // namespace

LauncherFiles FilesBeside(const std::filesystem::path& main) {
  const std::filesystem::path folder = main.parent_path();
  const std::string stem = PathToUtf8(main.stem());
  const std::string extension = PathToUtf8(main.extension());
  return {main, folder / PathFromUtf8(stem + std::string(kNextInfix) + extension),
          folder / PathFromUtf8(stem + std::string(kNextInfix) + ".json"),
          folder / PathFromUtf8(stem + ".previous" + extension)};
}

std::optional<std::filesystem::path> MainOfWaiting(const std::filesystem::path& running) {
  // "launcher.next.exe" has the stem "launcher.next"; "launcher.next" (Linux) the extension
  // ".next": the main program's name is the one whose waiting name is this one.
  const std::string name = PathToUtf8(running.filename());
  const std::string extension = PathToUtf8(running.extension());
  for (const std::string& suffix : {std::string(kNextInfix) + extension, std::string(kNextInfix)}) {
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::filesystem::path main =
        running.parent_path() / PathFromUtf8(name.substr(0, name.size() - suffix.size()) +
                                             (suffix == kNextInfix ? "" : extension));
    if (FilesBeside(main).next == running) return main;
  }
  return std::nullopt;
}

std::int64_t RefusedSerial(const std::filesystem::path& versions) {
  auto text = ReadRegularFile(versions / kRefusedLauncherName, 32);
  if (!text) return 0;
  std::int64_t serial = 0;
  const char* end = text->data() + text->size();
  if (std::from_chars(text->data(), end, serial).ec != std::errc()) return 0;
  return serial;
}

bool InSelfCheckMode(const std::vector<std::string>& environment) {
  const std::string entry = std::string(kSelfCheckVariable) + "=1";
  for (const std::string& variable : environment) {
    if (variable == entry) return true;
  }
  return false;
}

int SelfCheck(const std::filesystem::path& folder, std::string_view release_key_hex,
              std::string_view launcher_key_hex) {
  const auto keys = DecodeReleaseKey(release_key_hex);
  if (!keys) return 1;
  if (!launcher_key_hex.empty() && !DecodeReleaseKey(launcher_key_hex)) return 1;
  return activeInstall(folder / "versions", *keys) ? 0 : 1;
}

void RemovePreviousLauncher(const std::filesystem::path& main) {
  std::error_code ignored;
  std::filesystem::remove(FilesBeside(main).previous, ignored);
}

}  // namespace qvn::launcher
