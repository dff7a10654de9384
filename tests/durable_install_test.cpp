// The built launcher installs an update (POSIX) so that a power cut cannot leave a version folder
// with missing data, and so that every account of a shared install can play it:
// - traced with strace, each staged file, manifest.json and the staging folder are flushed
//   before the rename that publishes the folder, and versions/ after it (a power cut cannot be
//   made here, so the order of the calls is what is checked);
// - under a umask set in the launcher's own process, the new version folder and its files carry
//   the modes a folder unpacked from the ZIP would have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/process.h"
#include "tests/support/launcher_folder.h"
#include "tests/support/launcher_update_server.h"
#include "tests/support/signed_build.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace qvn {
namespace {

using testing::LauncherFolder;
using testing::ReadBytes;
namespace fs = std::filesystem;

constexpr char kReady[] = "v1.3.0 is ready. Reopen Quorvane to apply it.";

// The first program of that name on PATH, or empty.
fs::path FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  return {};
}

class DurableInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string old_pck = testing::PatternPack(600000, 31);
    folder_.AddBuild("1.2.0", 7, old_pck);
    const std::string new_pck = old_pck.substr(0, 400000) + testing::PatternPack(300000, 17);
    auto release = testing::ReleaseOf("1.3.0", 8, folder_.game(), new_pck, 65536);
    testing::PublishRelease(server_.root(), "1.3.0", folder_.game(), new_pck,
                            testing::SignedManifest(release));
  }

  // Runs the launcher through `wrapper` (the program and its arguments before the launcher's
  // path) with `env` added; the game stays until the pass has ended, which must install v1.3.0.
  void LaunchThrough(const std::vector<std::string>& wrapper,
                     const std::vector<std::string>& env = {}) {
    std::vector<std::string> all_env = {"QVN_FAKE_GAME_FOLLOW_STATUS=120"};
    all_env.insert(all_env.end(), env.begin(), env.end());
    ProcessOptions options = folder_.Options({}, all_env);
    options.arguments.insert(options.arguments.begin(), wrapper.begin(), wrapper.end());
    options.executable = wrapper.front();
    auto process = Process::Start(options, nullptr);
    ASSERT_TRUE(process) << process.error().message();
    auto code = process->Wait(nullptr);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0u) << ReadBytes(options.standard_error_file);
    ASSERT_EQ(ReadBytes(folder_.status_file()), kReady);
  }

  testing::LauncherUpdateServer server_;
  LauncherFolder folder_;
  testing::TempDir trace_dir_{"qvn-trace"};
};

TEST_F(DurableInstallTest, EverythingIsFlushedBeforeTheRenameAndVersionsAfterIt) {
  const fs::path strace = FindOnPath("strace");
  ASSERT_FALSE(strace.empty()) << "strace is missing: scripts/install-deps installs it";
  const fs::path trace = trace_dir_ / "trace.txt";
  const char* asan = std::getenv("ASAN_OPTIONS");
  // -y: each descriptor is shown with its path, so an fsync names what it flushed.
  LaunchThrough({strace.string(), "-f", "-y", "-o", trace.string(), "-e",
                 "trace=openat,fsync,fdatasync,rename,renameat,renameat2"},
                // A sanitizer build's leak check cannot run under a tracer.
                {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"});

  std::vector<std::string> lines;
  {
    std::string text = ReadBytes(trace);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  // The one rename of the staging folder to v1.3.0, and the folder's name.
  const std::regex rename_line(
      R"re(rename\w*\(.*"[^"]*/versions/(\.staging-[^"/]+)".*/versions/v1\.3\.0")re");
  std::size_t renamed = lines.size();
  std::string staging;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    // A call that another thread interrupts is shown as "<unfinished ...>" and resumed later:
    // the line where it starts places it. The pass is one thread, so its calls do not overlap.
    if (std::regex_search(lines[i], match, rename_line)) {
      ASSERT_EQ(renamed, lines.size()) << "one rename only";
      renamed = i;
      staging = match[1];
    }
  }
  ASSERT_LT(renamed, lines.size()) << "no rename to versions/v1.3.0 in the trace";

  // Lines that flush the descriptor of a path ending in `suffix` (ASCII, so strace's escapes of
  // the folder's non-ASCII name do not matter).
  auto flushes = [&](const std::string& suffix) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const bool flush = line.find(" fsync(") != std::string::npos ||
                         line.find(" fdatasync(") != std::string::npos;
      if (flush && line.find(suffix + ">") != std::string::npos) at.push_back(i);
    }
    return at;
  };
  std::string all_flushes;  // shown when a flush is missing
  for (const std::string& line : lines) {
    if (line.find("sync(") != std::string::npos) all_flushes += line + "\n";
  }
  for (const std::string name : {"/game.exe", "/game.pck", "/manifest.json", ""}) {
    const std::string suffix = "/versions/" + staging + name;
    auto at = flushes(suffix);
    ASSERT_FALSE(at.empty()) << suffix << " is never flushed; the flushes:\n" << all_flushes;
    EXPECT_LT(at.back(), renamed) << suffix << " is flushed only after the rename";
  }
  auto versions = flushes("/versions");
  ASSERT_FALSE(versions.empty()) << "versions/ is never flushed";
  EXPECT_GT(versions.back(), renamed) << "versions/ is not flushed after the rename";
}

// Every account that the umask lets read a new build may play it; none but the player may
// change it, whatever the umask says about writing.
TEST_F(DurableInstallTest, NewVersionFolderIsReadableAsTheUmaskSaysAndWritableByThePlayerOnly) {
  struct Case {
    const char* umask;
    fs::perms folder, exe, file;
  };
  const Case cases[] = {
      {"022", fs::perms(0755), fs::perms(0755), fs::perms(0644)},
      {"002", fs::perms(0755), fs::perms(0755), fs::perms(0644)},
      {"000", fs::perms(0755), fs::perms(0755), fs::perms(0644)},
      {"027", fs::perms(0750), fs::perms(0750), fs::perms(0640)},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_.versions() / "v1.3.0");
    // The umask is set in the launcher's own process, never changed in this one.
    LaunchThrough({"/bin/sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\""});
    const fs::path installed = folder_.versions() / "v1.3.0";
    auto mode = [](const fs::path& path) {
      return fs::symlink_status(path).permissions() & fs::perms::mask;
    };
    EXPECT_EQ(mode(installed), c.folder) << c.umask;
    EXPECT_EQ(mode(installed / "game.exe"), c.exe) << c.umask;
    EXPECT_EQ(mode(installed / "game.pck"), c.file) << c.umask;
    EXPECT_EQ(mode(installed / "manifest.json"), c.file) << c.umask;
  }
}

}  // namespace
}  // namespace qvn
