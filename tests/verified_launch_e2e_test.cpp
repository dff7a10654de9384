// The built launcher runs the bytes it checked: files that are no regular files fail their build
// at once, a program renamed over game.exe (or, on Linux, a whole version folder swapped) after
// the check never runs, and the game inherits nothing but its standard streams.
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "platform/process.h"
#include "tests/support/fake_game.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/signed_build.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using testing::kWindows;
using testing::LauncherFolder;
using testing::ReadBytes;
using testing::WriteBytes;
namespace fs = std::filesystem;

std::int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the stand-in game recorded its start, on the machine's monotonic clock.
std::int64_t GameStartedNs(const LauncherFolder& folder) {
  return nlohmann::json::parse(ReadBytes(folder.record()))["started_ns"].get<std::int64_t>();
}

// One of each kind through the whole launcher (installed_test has every file with every kind).
TEST(VerifiedLaunchTest, FileThatIsNoRegularFileFailsItsBuildAndTheOlderPlays) {
  using testing::SpecialFile;
  const struct {
    const char* file;
    SpecialFile kind;
  } cases[] = {
      {"manifest.json", SpecialFile::kFifo},    {"game.exe", SpecialFile::kDirectory},
      {"game.exe", SpecialFile::kDanglingLink}, {"game.pck", SpecialFile::kLinkToDevice},
      {"game.pck", SpecialFile::kFifo},
  };
  bool lock_checked = false;
  for (const auto& c : cases) {
    LauncherFolder folder;
    const auto older = folder.AddBuild("1.2.0", 7);
    if (!testing::MakeSpecialFile(folder.AddBuild("1.3.0", 8) / c.file, c.kind)) continue;
    const std::string name = std::string(c.file) + " as " + testing::NameOf(c.kind);
    auto result = folder.Launch();
    EXPECT_EQ(result.message, "") << name;
    ASSERT_TRUE(folder.GameRan()) << name;
    EXPECT_EQ(PathFromUtf8(folder.Record().cwd), older) << name;
    if (!lock_checked) {
      // The lock went with the launcher: the next one plays too.
      lock_checked = true;
      fs::remove(folder.record());
      EXPECT_EQ(folder.Launch().message, "");
      EXPECT_TRUE(folder.GameRan());
    }
  }
  EXPECT_TRUE(lock_checked);
}

TEST(VerifiedLaunchTest, GameInheritsOnlyItsStandardStreams) {
  LauncherFolder folder;
  folder.AddBuild("1.2.0", 7);
  EXPECT_EQ(folder.Launch().message, "");
  auto record = folder.Record();
  if (record.fds.empty()) GTEST_SKIP() << "descriptors are listed on Linux only";
  EXPECT_EQ(record.DescriptorNumbers(), (std::vector<int>{0, 1, 2}))
      << ::testing::PrintToString(record.fds);
}

#ifdef __linux__

// Runs `swap` on a thread of its own the moment the launcher opens `watched` (game.pck, which
// it reads after game.exe): the swap then lands between the check and the start, as an
// attacker who can write the versions folder would time it.
class SwapWhenOpened {
 public:
  SwapWhenOpened(const fs::path& watched, std::function<void()> swap)
      : inotify_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(inotify_, watched.c_str(), IN_OPEN), 0);
    thread_ = std::jthread([this, swap = std::move(swap)] {
      pollfd ready{inotify_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) != 1) return;
      swap();
      swapped_ns_ = MonotonicNs();
    });
  }
  ~SwapWhenOpened() {
    if (thread_.joinable()) thread_.join();
    ::close(inotify_);
  }
  // When the swap was done; 0 if it never was. Call after the launcher has ended.
  std::int64_t Join() {
    thread_.join();
    return swapped_ns_;
  }

 private:
  int inotify_;
  std::int64_t swapped_ns_ = 0;
  std::jthread thread_;
};

// A program nobody signed: if it ever runs, it leaves a file behind.
std::string UnsignedProgram(const fs::path& marker) {
  return "#!/bin/sh\necho ran > '" + PathToUtf8(marker) + "'\n";
}

void WriteProgram(const fs::path& path, const std::string& content) {
  WriteBytes(path, content);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(VerifiedLaunchTest, SwapAfterTheCheckNeverRunsTheSwappedInProgram) {
  struct Case {
    const char* name;
    bool whole_folder;
  };
  for (const Case& c :
       {Case{"game.exe renamed over", false}, Case{"version folder swapped", true}}) {
    LauncherFolder folder;
    // A pack large enough that its hashing outlasts the swap by far.
    const auto build = folder.AddBuild("1.3.0", 8, std::string(48 << 20, 'p'));
    const auto marker = folder.dir() / "unsigned-ran";
    const auto aside = folder.versions() / "v1.3.0-aside";
    const auto prepared = folder.dir() / "prepared";
    fs::create_directory(prepared);
    WriteProgram(prepared / "game.exe", UnsignedProgram(marker));
    if (c.whole_folder) {
      fs::copy_file(build / "manifest.json", prepared / "manifest.json");
      fs::copy_file(build / "game.pck", prepared / "game.pck");
    }
    SwapWhenOpened swapper(build / "game.pck", [&] {
      if (c.whole_folder) {
        fs::rename(build, aside);
        fs::rename(prepared, build);
      } else {
        fs::rename(prepared / "game.exe", build / "game.exe");
      }
    });
    auto result = folder.Launch();
    const std::int64_t swapped_ns = swapper.Join();
    ASSERT_NE(swapped_ns, 0) << c.name << ": the swap never happened";
    EXPECT_FALSE(fs::exists(marker)) << c.name << ": the unsigned program ran";
    EXPECT_EQ(result.message, "") << c.name;
    ASSERT_TRUE(folder.GameRan()) << c.name << ": the checked game did not run";
    EXPECT_LT(swapped_ns, GameStartedNs(folder)) << c.name << ": the swap came too late to test";
    // The game ran in the folder that was checked, wherever it went.
    EXPECT_EQ(PathFromUtf8(folder.Record().cwd), c.whole_folder ? aside : build) << c.name;
  }
}

// Rewrites the file in place (the same file, so a descriptor held on it sees the new bytes), as
// anyone who may write it can: another account of a shared install whose group may write the
// build, or another program of the player's.
void RewriteInPlace(const fs::path& path, const std::string& content, bool truncate) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// game.exe's bytes change in place while the launcher holds it: after its check (when the
// launcher opens game.pck, whose hashing outlasts the write by far), the game still runs the
// bytes that were hashed; while it is being hashed (when the launcher opens it), the build
// fails its check and the older one plays, or, had the write come after the hash, the bytes
// that were hashed run. Never the written ones.
TEST(VerifiedLaunchTest, GameExeWrittenInPlaceNeverRunsTheWrittenBytes) {
  struct Case {
    const char* name;
    const char* watched;  // the write comes when the launcher opens this file of the build
    bool truncate;
  };
  const Case cases[] = {
      {"rewritten after its check", "game.pck", true},
      {"its start overwritten after its check", "game.pck", false},
      {"rewritten while it is hashed", "game.exe", true},
  };
  for (const Case& c : cases) {
    LauncherFolder folder;
    const auto older = folder.AddBuild("1.2.0", 7);
    // Files large enough that reading them outlasts the write by far.
    const auto build = testing::WriteBuild(folder.versions(), "1.3.0", 8,
                                           folder.game() + std::string(32 << 20, '\0'),
                                           std::string(48 << 20, 'p'));
    const auto marker = folder.dir() / "unsigned-ran";
    SwapWhenOpened writer(build / c.watched, [&] {
      RewriteInPlace(build / "game.exe", UnsignedProgram(marker), c.truncate);
    });
    auto result = folder.Launch();
    const std::int64_t written_ns = writer.Join();
    ASSERT_NE(written_ns, 0) << c.name << ": the write never happened";
    EXPECT_FALSE(fs::exists(marker)) << c.name << ": the written bytes ran";
    EXPECT_EQ(result.message, "") << c.name;
    ASSERT_TRUE(folder.GameRan()) << c.name << ": no signed game ran";
    EXPECT_LT(written_ns, GameStartedNs(folder)) << c.name << ": the write came too late to test";
    const fs::path played = PathFromUtf8(folder.Record().cwd);
    if (std::string_view(c.watched) == "game.pck") {
      EXPECT_EQ(played, build) << c.name;
    } else {
      EXPECT_TRUE(played == older || played == build) << c.name << ": " << played;
    }
  }
}

#endif

#ifdef _WIN32

// Windows keeps the checked files from being written or replaced while the launcher holds
// them: opening game.exe or game.pck for writing fails, and a rename over either, tried twenty
// times while the game runs (it waits for the test's word to end), fails every time (the
// stand-in game never opens its pack, so only the launcher's handle protects that one); both
// work again once the launcher has ended.
TEST(VerifiedLaunchTest, WriteOrRenameOverTheCheckedFilesFailsWhileTheGameRuns) {
  LauncherFolder folder;
  const auto build = folder.AddBuild("1.3.0", 8);
  const auto quit = folder.dir() / "quit";
  auto launcher =
      Process::Start(folder.Options({}, {"QVN_FAKE_GAME_WAIT_FOR=" + PathToUtf8(quit)}), nullptr);
  ASSERT_TRUE(launcher.has_value()) << launcher.error().message();
  for (int i = 0; i < 1000 && !folder.GameRan(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(folder.GameRan());

  for (const char* name : {"game.exe", "game.pck"}) {
    const std::string signed_bytes = ReadBytes(build / name);
    {
      std::fstream writer(build / name, std::ios::binary | std::ios::in | std::ios::out);
      EXPECT_FALSE(writer.is_open()) << "opened the running game's " << name << " for writing";
      if (writer.is_open()) writer << "MZ not signed";
    }
    EXPECT_EQ(ReadBytes(build / name), signed_bytes) << name;
    const auto replacement = folder.dir() / (std::string("unsigned-") + name);
    WriteBytes(replacement, "MZ not signed");
    constexpr int kAttempts = 20;
    int refused = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::error_code error;
      fs::rename(replacement, build / name, error);
      if (!error) break;
      ++refused;
    }
    EXPECT_TRUE(fs::exists(replacement)) << "a rename over the running game's " << name;
    EXPECT_EQ(refused, kAttempts) << name;
    EXPECT_EQ(ReadBytes(build / name), signed_bytes) << name;
  }

  WriteBytes(quit, "");
  EXPECT_EQ(launcher->Wait(nullptr).value(), 0u);
  EXPECT_TRUE(
      std::fstream(build / "game.exe", std::ios::binary | std::ios::in | std::ios::out).is_open())
      << "free for writing again once the launcher has ended";
  std::error_code error;
  fs::rename(folder.dir() / "unsigned-game.pck", build / "game.pck", error);
  EXPECT_FALSE(error) << "free again once the launcher has ended: " << error.message();
}

#endif

}  // namespace
}  // namespace qvn
