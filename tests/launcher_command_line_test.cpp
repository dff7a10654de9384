// Windows only, under Wine: the built launcher, started with a raw command line as a shortcut
// or a shell starts it, hands the game every argument as the game's C runtime splits them ("" in
// quotes included), and arguments, environment values and a temporary folder holding unpaired
// surrogates reach the game unchanged.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/self.h"
#include "platform/win_text.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/raw_game_record.h"
#include "tests/support/windows_command_lines.h"

namespace qvn {
namespace {

using testing::LauncherFolder;

// The environment block of a launcher started with this process's environment and `variables`
// ("NAME=value", WTF-8) in place of any of the same name.
std::wstring EnvironmentBlock(const std::vector<std::string>& variables) {
  std::vector<std::string> entries = Environment();
  entries.insert(entries.end(), variables.begin(), variables.end());
  std::wstring block;
  for (const std::string& entry : MergeEnvironment(entries)) {
    block += WideFromUtf8(entry).value();
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Starts the folder's launcher with exactly `command_line` (WTF-8) and `variables` added to its
// environment, and waits for it; returns what the game recorded, or nothing when it did not run.
std::optional<testing::RawGameRecord> LaunchRaw(const LauncherFolder& folder,
                                                const std::string& command_line,
                                                std::vector<std::string> variables = {}) {
  const std::filesystem::path record = folder.dir() / "raw-record";
  std::error_code ignored;
  std::filesystem::remove(record, ignored);
  variables.push_back("QVN_FAKE_GAME_RAW_RECORD=" + PathToUtf8(record));
  std::wstring environment = EnvironmentBlock(variables);

  const std::wstring launcher = (folder.dir() / ("launcher" QVN_EXE_SUFFIX)).wstring();
  std::wstring line = WideFromUtf8(command_line).value();
  // Any folder but the launcher's own, which it must not depend on.
  const std::wstring directory = folder.dir().path().parent_path().wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  EXPECT_TRUE(CreateProcessW(launcher.c_str(), line.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT, environment.data(), directory.c_str(),
                             &startup, &info))
      << GetLastError();
  if (info.hProcess == nullptr) return std::nullopt;
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  EXPECT_EQ(code, 0u) << command_line;
  if (!std::filesystem::exists(record)) return std::nullopt;
  return testing::ReadRawGameRecord(record);
}

TEST(LauncherCommandLineTest, TheGameGetsTheArgumentsAsItsRuntimeSplitsTheLauncherLine) {
  LauncherFolder folder;
  const std::string game = PathToUtf8(folder.AddBuild("1.2.0", 7) / "game.exe");
  for (const auto& c : testing::WindowsCommandLineCases()) {
    // Wine puts the program's path in place of an empty command line.
    if (c.line.empty()) continue;
    auto record = LaunchRaw(folder, c.line);
    ASSERT_TRUE(record.has_value()) << "the game did not run for " << c.line;
    std::vector<std::string> expected = {game};
    expected.insert(expected.end(), c.arguments.begin() + 1, c.arguments.end());
    EXPECT_EQ(record->args, expected) << c.line;
  }
}

TEST(LauncherCommandLineTest, UnpairedSurrogatesReachTheGameUnchanged) {
  LauncherFolder folder;
  const std::string game = PathToUtf8(folder.AddBuild("1.2.0", 7) / "game.exe");
  // A temporary folder whose name holds one too: the launcher reads it, and the game inherits
  // the variables as they were.
  const std::string odd_temp = "C:\\qvn temp \xED\xB0\x80";
  auto record =
      LaunchRaw(folder, "launcher.exe \xED\xA0\x80 \"a \xED\xB0\x80 b\" x\xED\xAF\xBF",
                {"TMP=" + odd_temp, "TEMP=" + odd_temp, "QVN_ODD=\xED\xA0\x80 value \xED\xAF\xBF"});
  ASSERT_TRUE(record.has_value()) << "the game did not run";
  EXPECT_EQ(record->args,
            (std::vector<std::string>{game, "\xED\xA0\x80", "a \xED\xB0\x80 b", "x\xED\xAF\xBF"}));
  for (const std::string& entry : std::vector<std::string>{
           "QVN_ODD=\xED\xA0\x80 value \xED\xAF\xBF", "TMP=" + odd_temp, "TEMP=" + odd_temp}) {
    EXPECT_NE(std::find(record->env.begin(), record->env.end(), entry), record->env.end()) << entry;
  }
}

}  // namespace
}  // namespace qvn
