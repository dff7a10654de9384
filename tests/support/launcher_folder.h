// A launcher folder for end-to-end tests: the built launcher copied beside signed builds of the
// stand-in game, started as a real process with a lock directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"
#include "platform/signal.h"
#include "tests/support/fake_game.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

namespace qvn::testing {

inline std::filesystem::path BinaryBesideTests(const std::string& name) {
  return ExecutablePath().value().parent_path() / PathFromUtf8(name);
}

struct LaunchResult {
  std::uint32_t exit_code = 0;
  std::string message;  // what the launcher put in its error box (POSIX: its standard error)
};

// A launcher folder: the launcher, its versions directory, and the stand-in game's files.
class LauncherFolder {
 public:
  explicit LauncherFolder(const std::string& launcher_binary = "launcher-test-key" QVN_EXE_SUFFIX)
      : dir_("qvn launcher J\xC3\xB6rg \xE2\x82\xAC"),
        runtime_("qvn-runtime"),
        state_("qvn-state") {
    launcher_ = dir_ / ("launcher" QVN_EXE_SUFFIX);
    std::filesystem::copy_file(BinaryBesideTests(launcher_binary), launcher_);
    // A session's runtime folder is private; the launcher refuses one that others may write.
    std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all);
    game_ = ReadBytes(testing::FakeGamePath());
  }

  std::filesystem::path versions() const { return dir_ / "versions"; }
  std::filesystem::path status_file() const { return dir_ / "update-status.txt"; }
  std::filesystem::path record() const { return dir_ / "record.json"; }
  std::filesystem::path lock_file() const { return runtime_ / "Quorvane-public-playtest.lock"; }
  // The account's state folder that the launcher is given (XDG_STATE_HOME, LOCALAPPDATA), and
  // its journal in it.
  std::filesystem::path state() const { return state_.path(); }
  std::filesystem::path journal_folder() const {
    return state_ / (kWindows ? "Quorvane" : "quorvane");
  }
  std::filesystem::path journal() const { return journal_folder() / "launcher.log"; }

  std::filesystem::path AddBuild(const std::string& version, std::int64_t serial,
                                 const std::string& pck = "pack bytes") {
    return testing::WriteBuild(versions(), version, serial, game_, pck);
  }

  ProcessOptions Options(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& extra_env) const {
    ProcessOptions options;
    options.executable = launcher_;
    options.arguments = {PathToUtf8(launcher_)};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.working_directory = runtime_.path();  // never the launcher folder
    options.environment = Environment();
    options.environment.push_back("XDG_RUNTIME_DIR=" + PathToUtf8(runtime_.path()));
    options.environment.push_back("QVN_FAKE_GAME_RECORD=" + PathToUtf8(record()));
    // The journal goes to the test's folder, never the account's own.
    options.environment.push_back(std::string(kWindows ? "LOCALAPPDATA=" : "XDG_STATE_HOME=") +
                                  PathToUtf8(state_.path()));
    options.environment.insert(options.environment.end(), extra_env.begin(), extra_env.end());
    options.standard_error_file = runtime_ / "stderr.txt";
    return options;
  }

  // Runs the launcher to its end. When `give_up` fires first, the launcher is killed and the
  // test fails.
  LaunchResult Launch(const std::vector<std::string>& arguments = {},
                      const std::vector<std::string>& extra_env = {},
                      Signal* give_up = nullptr) const {
    auto options = Options(arguments, extra_env);
    auto process = Process::Start(options, nullptr);
    EXPECT_TRUE(process.has_value()) << process.error().message();
    if (!process) return {};
    auto code = process->Wait(give_up);
    EXPECT_TRUE(code.has_value()) << "the launcher did not end: " << code.error().message();
    std::string message = ReadBytes(options.standard_error_file);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return {code.value_or(255), message};
  }

  // Whether a launcher of this folder holds the single-instance lock now.
  bool LauncherRunning() const {
#ifndef _WIN32
    // The lock's folder is the one the launchers are given.
    setenv("XDG_RUNTIME_DIR", PathToUtf8(runtime_.path()).c_str(), 1);
#endif
    auto taken = TryLockSingleInstance("Local\\Quorvane-public-playtest");
    if (!taken || !taken->has_value()) return true;
    (**taken)();
    return false;
  }

  // After a launch has ended: a launcher that a switch started plays under the player's
  // launcher, and once that one has ended, takes the lock over for the rename of its program
  // over the main name. Waits until no launcher holds the lock, or `give_up` fires.
  void WaitForSwitchToEnd(Signal& give_up) const {
    using namespace std::chrono_literals;
    while (LauncherRunning() && !give_up.Fired()) std::this_thread::sleep_for(5ms);
  }

  testing::GameRecord Record() const { return testing::ReadGameRecord(record()); }
  bool GameRan() const { return std::filesystem::exists(record()); }

  const TempDir& dir() const { return dir_; }
  const std::string& game() const { return game_; }

 private:
  TempDir dir_;
  TempDir runtime_;
  TempDir state_;
  std::filesystem::path launcher_;
  std::string game_;
};

}  // namespace qvn::testing
