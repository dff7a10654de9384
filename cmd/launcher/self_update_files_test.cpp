#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/launcher/self_update.h"

namespace qvn::launcher {
namespace {

namespace fs = std::filesystem;

// The names of a switch, with and without an extension (the Windows and the Linux program), and
// the way back from a waiting launcher's name to the player's.
TEST(SelfUpdateFiles, NamesBesideTheMainProgramAndBackFromTheWaitingOne) {
  struct Case {
    const char* main;
    const char* next;
    const char* manifest;
    const char* previous;
  } cases[] = {
      {"launcher.exe", "launcher.next.exe", "launcher.next.json", "launcher.previous.exe"},
      {"launcher", "launcher.next", "launcher.next.json", "launcher.previous"},
      {"Quorvane Launcher.exe", "Quorvane Launcher.next.exe", "Quorvane Launcher.next.json",
       "Quorvane Launcher.previous.exe"},
  };
  const fs::path folder = fs::path("players") / "J\xC3\xB6rg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    const LauncherFiles files = FilesBeside(folder / c.main);
    EXPECT_EQ(files.next, folder / c.next);
    EXPECT_EQ(files.next_manifest, folder / c.manifest);
    EXPECT_EQ(files.previous, folder / c.previous);
    EXPECT_EQ(MainOfWaiting(files.next), folder / c.main);
    EXPECT_FALSE(MainOfWaiting(folder / c.main).has_value());
    EXPECT_FALSE(MainOfWaiting(files.previous).has_value());
  }
  EXPECT_FALSE(MainOfWaiting(folder / ".next").has_value());
}

}  // namespace
}  // namespace qvn::launcher
