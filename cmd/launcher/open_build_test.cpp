// What OpenAndCheck checked is what GameProcess starts (the game's and the smoke run's), whatever
// is written to game.exe afterwards: Linux starts the sealed copy that was hashed, Windows
// refuses the write while the build is held.
#include "cmd/launcher/open_build.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/environment.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "tests/support/fake_game.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace qvn::launcher {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(OpenBuildTest, GameExeWrittenAfterTheCheckChangesNothingThatRuns) {
  TempDir dir;
  const std::string game = ReadWholeFile(testing::FakeGamePath(), 1 << 30).value();
  const auto build = testing::WriteBuild(dir / "versions", "1.3.0", 8, game, "pack bytes");
  auto opened = OpenAndCheck(build, testing::ReleaseOf("1.3.0", 8, game, "pack bytes"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();

  // A program nobody signed, written over game.exe's bytes in place (the same file).
  const auto marker = dir / "unsigned-ran";
  bool written = false;
  {
    std::fstream out(build / "game.exe", std::ios::binary | std::ios::in | std::ios::out);
    if (out.is_open()) {
      out << "#!/bin/sh\necho ran > '" << PathToUtf8(marker) << "'\n";
      out.flush();
      written = out.good();
    }
  }
  EXPECT_EQ(written, !testing::kWindows) << "Windows refuses writes to a held build file";

  ProcessOptions options = opened->GameProcess();
  options.arguments = {PathToUtf8(options.executable)};
  options.environment = Environment();
  options.environment.push_back("QVN_FAKE_GAME_RECORD=" + PathToUtf8(dir / "record.json"));
  auto process = Process::Start(options, nullptr);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  EXPECT_EQ(process->Wait(nullptr).value(), 0u);
  EXPECT_FALSE(fs::exists(marker)) << "the written bytes ran";
  ASSERT_TRUE(fs::exists(dir / "record.json")) << "the checked game did not run";
  const auto record = testing::ReadGameRecord(dir / "record.json");
  EXPECT_EQ(PathFromUtf8(record.cwd), build);
  EXPECT_EQ(record.args.front(), PathToUtf8(build / "game.exe")) << "argv[0] is the file's path";
}

}  // namespace
}  // namespace qvn::launcher
