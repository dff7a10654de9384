// The built launcher killed with SIGKILL at many points of an update, then started again: every
// later launch plays a build whose files verify, no directory named like a version ever holds a
// build that does not verify, and the ".staging-" directories that a killed launcher leaves
// behind are passed over (and do not stop the next update).
//
// Kill points are either moments seen from outside (the status file, the staging directory and
// its files, the smoke run's process, the new version directory) or a sweep of delays after the
// start. nginx is slowed down, so that downloads are under way for a while, and the smoke run
// sleeps. A killed launcher leaves its game (and maybe the smoke run) running: the test ends every
// process started from the launcher folder before it goes on. The stand-in game leaves its
// process id in a folder, which shows when a smoke run is under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "platform/signal.h"
#include "tests/support/build_checks.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "update/integrity.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::LauncherFolder;
using testing::ReadBytes;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr char kReady[] = "v1.3.0 is ready. Reopen Quorvane to apply it.";
constexpr std::int64_t kChunkBytes = 64 * 1024;
constexpr std::size_t kRate = 768 * 1024;  // nginx's bytes per second for each response

std::string Pattern(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * seed + i / 509) % 253);
  return bytes;
}

// The first entry of `directory` whose name starts with `prefix`, if any.
std::optional<fs::path> EntryStartingWith(const fs::path& directory, std::string_view prefix) {
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (testing::PathName(it->path()).starts_with(prefix)) return it->path();
  }
  return std::nullopt;
}

std::vector<std::string> StagingEntries(const fs::path& versions) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(versions, error), end; !error && it != end; it.increment(error)) {
    if (testing::PathName(it->path()).starts_with(".staging-")) {
      names.push_back(testing::PathName(it->path()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::int64_t SizeOr0(const fs::path& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

// A file of /proc, read with plain system calls: the process may end while it is read, and then
// what was read so far (or nothing) is the answer.
std::string ReadProcFile(const fs::path& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A moment of the update, seen from outside the launcher.
struct Moment {
  const char* name;
  std::function<bool(const fs::path& versions, const fs::path& status, const fs::path& pids)> seen;
};

bool HeadlessGameRuns(const fs::path& pids) {
  std::error_code error;
  for (fs::directory_iterator it(pids, error), end; !error && it != end; it.increment(error)) {
    const std::string cmdline =
        ReadProcFile(fs::path("/proc") / testing::PathName(it->path()) / "cmdline");
    if (cmdline.find("--headless") != std::string::npos) return true;
  }
  return false;
}

std::vector<Moment> Moments(std::int64_t pck_bytes) {
  auto staged = [](const fs::path& versions, const char* name) -> std::optional<fs::path> {
    auto staging = EntryStartingWith(versions, ".staging-");
    if (!staging) return std::nullopt;
    return *staging / name;
  };
  return {
      {"preparing written",
       [](const fs::path&, const fs::path& status, const fs::path&) {
         return ReadBytes(status).starts_with("Preparing");
       }},
      {"staging directory made",
       [](const fs::path& versions, const fs::path&, const fs::path&) {
         return EntryStartingWith(versions, ".staging-").has_value();
       }},
      {"game.exe being staged",
       [staged](const fs::path& versions, const fs::path&, const fs::path&) {
         auto exe = staged(versions, "game.exe");
         return exe && fs::exists(*exe);
       }},
      {"game.pck started",
       [staged](const fs::path& versions, const fs::path&, const fs::path&) {
         auto pck = staged(versions, "game.pck");
         return pck && SizeOr0(*pck) > 0;
       }},
      {"game.pck half written",
       [staged, pck_bytes](const fs::path& versions, const fs::path&, const fs::path&) {
         auto pck = staged(versions, "game.pck");
         return pck && SizeOr0(*pck) >= pck_bytes / 2;
       }},
      {"manifest written",
       [staged](const fs::path& versions, const fs::path&, const fs::path&) {
         auto manifest = staged(versions, "manifest.json");
         return manifest && fs::exists(*manifest);
       }},
      {"smoke run under way", [](const fs::path&, const fs::path&,
                                 const fs::path& pids) { return HeadlessGameRuns(pids); }},
      {"renamed into place", [](const fs::path& versions, const fs::path&,
                                const fs::path&) { return fs::exists(versions / "v1.3.0"); }},
  };
}

// The processes whose command line names a path in `folder` (the games started from its builds
// and staging directories), zombies left out.
std::vector<int> ProcessesRunningFrom(const fs::path& folder) {
  std::vector<int> found;
  const std::string needle = PathToUtf8(folder);
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = testing::PathName(it->path());
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadProcFile(it->path() / "cmdline").find(needle) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Ends what a killed launcher left running: its game and maybe a smoke run. A game may still be
// on its way into exec when the launcher dies, so the folder is scanned until it stays quiet.
void EndStrayGames(const fs::path& folder) {
  int quiet_scans = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       quiet_scans < 3 && std::chrono::steady_clock::now() < deadline;) {
    auto found = ProcessesRunningFrom(folder);
    quiet_scans = found.empty() ? quiet_scans + 1 : 0;
    for (int pid : found) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ProcessesRunningFrom(folder), std::vector<int>{}) << "games left running";
}

struct Layout {
  const char* name;
  bool installed_chunks;  // true: game.pck is rebuilt from chunks; false: downloaded whole
};

class CrashConsistencyTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    game_ = ReadBytes(testing::FakeGamePath());
    old_pck_ = Pattern(768 * 1024, 3);
    new_pck_ = old_pck_.substr(0, 384 * 1024) + Pattern(384 * 1024, 11);
    auto release = testing::ReleaseOf("1.3.0", 8, game_, new_pck_, kChunkBytes);
    testing::PublishRelease(server_.root(), "1.3.0", game_, new_pck_,
                            testing::SignedManifest(release));
  }

  // A launcher folder holding build 1.2.0 at serial 7, its manifest with or without chunks.
  std::unique_ptr<LauncherFolder> NewFolder() const {
    auto folder = std::make_unique<LauncherFolder>();
    const fs::path build = folder->AddBuild("1.2.0", 7, old_pck_);
    if (GetParam().installed_chunks) {
      testing::WriteBytes(build / "manifest.json",
                          testing::SignedManifest(testing::ReleaseOf("1.2.0", 7, folder->game(),
                                                                     old_pck_, kChunkBytes)));
    }
    return folder;
  }

  // Starts the launcher and kills it with SIGKILL once `moment` is seen or `delay` has passed,
  // whichever is given. Returns false when the launcher had ended by itself before that.
  bool RunAndKill(const LauncherFolder& folder, const fs::path& pids, const fs::path& temporary,
                  const Moment* moment, std::chrono::milliseconds delay) {
    const std::vector<std::string> env = {
        "QVN_FAKE_GAME_FOLLOW_STATUS=60", "QVN_FAKE_GAME_SMOKE_SLEEP_MS=800",
        "QVN_FAKE_GAME_PID_DIR=" + PathToUtf8(pids), "TMPDIR=" + PathToUtf8(temporary)};
    auto launcher = Process::Start(folder.Options({}, env), nullptr);
    if (!launcher) {
      ADD_FAILURE() << launcher.error().message();
      return false;
    }
    // The kill: at the delay, or when the watcher cancels; 60 s is a hang guard only.
    Signal kill(moment != nullptr ? std::chrono::milliseconds(60s) : delay);
    std::atomic<bool> ended = false;
    std::jthread watcher([&] {
      while (moment != nullptr && !ended) {
        if (moment->seen(folder.versions(), folder.status_file(), pids)) {
          kill.Cancel();
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    auto code = launcher->Wait(&kill);
    ended = true;
    return !code.has_value();
  }

  // After a kill: the versions directory holds only verified builds; the next launch plays one
  // of them, and the update is completed by launches that are left alone.
  void ExpectRecovery(const LauncherFolder& folder, const fs::path& temporary,
                      const std::string& point) {
    const std::string tmpdir = "TMPDIR=" + PathToUtf8(temporary);
    auto builds = testing::ExpectEveryVersionDirectoryVerifies(folder.versions(), point);
    const auto leftovers = StagingEntries(folder.versions());
    if (!leftovers.empty()) ++left_staging_;
    fs::remove(folder.record());
    const bool installed = std::find(builds.begin(), builds.end(), "v1.3.0") != builds.end();
    if (installed) {
      auto result = folder.Launch({}, {tmpdir});
      EXPECT_EQ(result.message, "") << point;
    } else {
      // The leftover staging directory, if any, is passed over and the update goes through.
      auto result = folder.Launch({}, {"QVN_FAKE_GAME_FOLLOW_STATUS=60", tmpdir});
      EXPECT_EQ(result.message, "") << point;
      EXPECT_EQ(PathFromUtf8(folder.Record().cwd), folder.versions() / "v1.2.0") << point;
      EXPECT_EQ(ReadBytes(folder.status_file()), kReady) << point;
      fs::remove(folder.record());
      EXPECT_EQ(folder.Launch({}, {tmpdir}).message, "") << point;
    }
    EXPECT_EQ(PathFromUtf8(folder.Record().cwd), folder.versions() / "v1.3.0") << point;
    EXPECT_EQ(testing::ExpectEveryVersionDirectoryVerifies(folder.versions(), point + ", after"),
              (std::vector<std::string>{"v1.2.0", "v1.3.0"}));
    // What the killed launcher left is neither used nor removed; the later launches leave
    // nothing of their own behind.
    EXPECT_EQ(StagingEntries(folder.versions()), leftovers) << point;
  }

  void KillAndRecover(const Moment* moment, std::chrono::milliseconds delay,
                      const std::string& point) {
    auto folder = NewFolder();
    TempDir pids("qvn-game-pids");
    TempDir temporary("qvn-launcher-tmp");
    const bool killed = RunAndKill(*folder, pids.path(), temporary.path(), moment, delay);
    EndStrayGames(folder->dir().path());
    (killed ? killed_ : missed_).push_back(point);
    ExpectRecovery(*folder, temporary.path(), point);
  }

  static void TearDownTestSuite() {
    std::printf("killed at %zu points (%d left a staging directory); ended before the kill at %zu:",
                killed_.size(), left_staging_, missed_.size());
    for (const auto& point : missed_) std::printf(" [%s]", point.c_str());
    std::printf("\n");
  }

  testing::LauncherUpdateServer server_{kRate};
  std::string game_, old_pck_, new_pck_;
  static inline std::vector<std::string> killed_, missed_;
  static inline int left_staging_ = 0;
};

TEST_P(CrashConsistencyTest, KilledAtEachMomentOfTheUpdate) {
  for (const Moment& moment : Moments(static_cast<std::int64_t>(new_pck_.size()))) {
    KillAndRecover(&moment, {}, std::string(GetParam().name) + ": " + moment.name);
  }
}

TEST_P(CrashConsistencyTest, KilledAfterASweepOfDelays) {
  for (auto delay : {0ms, 40ms, 150ms, 300ms, 600ms, 900ms, 1300ms, 1800ms}) {
    KillAndRecover(
        nullptr, delay,
        std::string(GetParam().name) + ": after " + std::to_string(delay.count()) + " ms");
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrashConsistencyTest,
                         ::testing::Values(Layout{"rebuild", true}, Layout{"whole", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvn
