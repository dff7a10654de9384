/*
 * Builds small signed versions folders on disk and checks which build activeInstall picks and what
 * verify reports and keeps open. The main test is a table: each case arranges an empty temporary
 * place, and one loop runs activeInstall and compares the chosen folder's name or the error text.
 * Separate tests cover links and special files, which a platform may not be able to make, and the
 * order in which verify handles files.
 */
#include "cmd/launcher/installed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/support/signed_build.h"
#include "tests/support/special_files.h"
#include "tests/support/temp_dir.h"

namespace qvn::launcher {
namespace {

using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

// Both texts are written without their terminating zero: 21 bytes here and 15 for kPck. Releases
// are made from the same texts, so an untouched build passes its length and hash check.
constexpr char kExe[] = "game executable bytes";
constexpr char kPck[] = "game pack bytes";

// Returns the build's directory, which lets a case damage a file in the same expression.
fs::path Build(const fs::path& versions, const std::string& version, std::int64_t serial) {
  return testing::WriteBuild(versions, version, serial, kExe, kPck);
}

// Writes a build whose directory name and manifest are given separately.
void BuildNamed(const fs::path& versions, const std::string& directory,
                const update::Release& release,
                const std::vector<std::uint8_t>& seed = testing::TestSeed()) {
  fs::create_directories(versions / directory);
  WriteBytes(versions / directory / "game.exe", kExe);
  WriteBytes(versions / directory / "game.pck", kPck);
  WriteBytes(versions / directory / "manifest.json", testing::SignedManifest(release, seed));
}

// Describes the same contents that BuildNamed writes, so a build made from it fails only for what
// the case changes: its folder name, key or dates.
update::Release Release(const std::string& version, std::int64_t serial) {
  return testing::ReleaseOf(version, serial, kExe, kPck);
}

// A manifest padded with trailing white space to exactly `size` bytes: still a valid document.
void PadManifest(const fs::path& build, std::size_t size) {
  std::string document = testing::ReadBytes(build / "manifest.json");
  // Without this check, resize would cut a longer manifest short, and the case would test a broken
  // document instead of its size.
  ASSERT_LE(document.size(), size);
  document.resize(size, ' ');
  WriteBytes(build / "manifest.json", document);
}

struct Case {
  const char* name;
  // Receives a path that does not exist yet, so the case itself decides whether it becomes a
  // directory, a file or nothing.
  std::function<void(const fs::path& versions)> arrange;
  const char* chosen;  // the chosen directory's name, or the error text
};

TEST(ActiveInstallTest, ChoosesTheHighestSerialThatPassesEveryTest) {
  const Case cases[] = {
      {"missing versions directory", [](const fs::path&) {}, kExtractZipMessage},
      {"versions is a file", [](const fs::path& v) { WriteBytes(v, "not a directory"); },
       kExtractZipMessage},
      {"empty", [](const fs::path& v) { fs::create_directories(v); }, kNoVerifiedBuildMessage},
      {"only files, staging and unrelated directories",
       [](const fs::path& v) {
         fs::create_directories(v / ".staging-123");
         fs::create_directories(v / "saves");
         // Has the name of a build but fails the first test, as it is no directory; the two
         // folders above fail on their first letter.
         WriteBytes(v / "v1.0.0", "a file named like a build");
       },
       kNoVerifiedBuildMessage},
      {"higher serial wins",
       [](const fs::path& v) {
         Build(v, "1.2.0", 7);
         Build(v, "1.3.0", 8);
       },
       "v1.3.0"},
      {"serial decides, not the version text",
       [](const fs::path& v) {
         // As text or as numbers the versions could be ordered either way; serial 8 beats 7
         // whatever they say.
         Build(v, "1.10.0", 7);
         Build(v, "1.9.0", 8);
       },
       "v1.9.0"},
      {"damaged higher build falls back silently",
       [](const fs::path& v) {
         Build(v, "1.2.0", 7);
         // The manifest still verifies, so this build is tried first and fails only when its files
         // are checked: 7 bytes stand where the release gives 15.
         WriteBytes(Build(v, "1.3.0", 8) / "game.pck", "damaged");
       },
       "v1.2.0"},
      {"missing game.exe falls back",
       [](const fs::path& v) {
         Build(v, "1.2.0", 7);
         fs::remove(Build(v, "1.3.0", 8) / "game.exe");
       },
       "v1.2.0"},
      {"directory name differs from the manifest's version",
       [](const fs::path& v) {
         Build(v, "1.2.0", 7);
         // Serial 9 would win, but its manifest asks for a folder named v1.2.4.
         BuildNamed(v, "v1.2.3", Release("1.2.4", 9));
       },
       "v1.2.0"},
      {"capital V is not a build",
       [](const fs::path& v) {
         Build(v, "1.2.0", 7);
         BuildNamed(v, "V1.3.0", Release("1.3.0", 9));
       },
       "v1.2.0"},
      {"signed with another key",
       [](const fs::path& v) {
         Build(v, "1.2.0", 7);
         // The key pair comes from another seed, so the signature does not verify with the test
         // key although everything else matches.
         BuildNamed(v, "v1.3.0", Release("1.3.0", 9), std::vector<std::uint8_t>(32, 7));
       },
       "v1.2.0"},
      {"expired long ago is still playable",
       [](const fs::path& v) {
         auto release = Release("1.3.0", 9);
         // Candidate reads manifests with the expiry check off, so an installed game stays
         // playable offline however old it is.
         release.Expires = update::ParseTimestamp("2001-01-01T00:00:00Z").value();
         BuildNamed(v, "v1.3.0", release);
       },
       "v1.3.0"},
      {"manifest of exactly 1048576 bytes is read",
       [](const fs::path& v) { PadManifest(Build(v, "1.3.0", 9), 1048576); }, "v1.3.0"},
      {"manifest of 1048577 bytes is passed over",
       [](const fs::path& v) {
         Build(v, "1.2.0", 7);
         // One byte over the limit: refused by its size before any of it is read, although the
         // padding leaves the document valid.
         PadManifest(Build(v, "1.3.0", 9), 1048577);
       },
       "v1.2.0"},
      {"extra files in a build are ignored",
       [](const fs::path& v) {
         auto build = Build(v, "1.3.0", 9);
         WriteBytes(build / "settings.ini", "x");
         fs::create_directories(build / "logs");
       },
       "v1.3.0"},
      {"manifest that is a directory",
       [](const fs::path& v) {
         Build(v, "1.2.0", 7);
         // The folder name is right, but opening manifest.json as a regular file fails.
         fs::create_directories(v / "v1.3.0" / "manifest.json");
       },
       "v1.2.0"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no build is left over from the one before.
    TempDir dir;
    const fs::path versions = dir / "versions";
    c.arrange(versions);
    auto chosen = activeInstall(versions, testing::TestPublicKey());
    std::string outcome =
        chosen ? testing::PathName(chosen->build.directory) : chosen.error().message();
    EXPECT_EQ(outcome, c.chosen) << c.name;
    if (chosen) {
      // The name alone would not show that the path lies directly in the versions directory.
      EXPECT_EQ(chosen->build.directory, versions / c.chosen) << c.name;
    }
  }
}

TEST(ActiveInstallTest, LinkToABuildIsNotADirectoryEntry) {
  TempDir dir;
  const fs::path versions = dir / "versions";
  Build(versions, "1.2.0", 7);
  // Built outside the versions directory with the higher serial 9, so following the link would
  // choose it over v1.2.0.
  auto target = Build(dir.path(), "1.3.0", 9);
  std::error_code error;
  fs::create_directory_symlink(target, versions / "v1.3.0", error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  EXPECT_EQ(testing::PathName(activeInstall(versions, testing::TestPublicKey())->build.directory),
            "v1.2.0");
}

// A file of the newer build that is no regular file fails that build at once (no wait for a
// FIFO's writer, no endless read of a device), and the older build is chosen.
TEST(ActiveInstallTest, FileThatIsNoRegularFileFailsItsBuildAtOnce) {
  // A bad manifest is refused among the cheap tests, a bad game file only in verify; both ways
  // must end at the older build.
  for (const char* file : {"manifest.json", "game.exe", "game.pck"}) {
    for (const auto& special : testing::SpecialFiles()) {
      TempDir dir;
      const fs::path versions = dir / "versions";
      Build(versions, "1.2.0", 7);
      // Skips the kinds that cannot be made on this platform.
      if (!testing::MakeSpecialFile(Build(versions, "1.3.0", 8) / file, special.kind)) continue;
      const auto started = std::chrono::steady_clock::now();
      auto chosen = activeInstall(versions, testing::TestPublicKey());
      ASSERT_TRUE(chosen.has_value()) << file << " as " << special.name;
      EXPECT_EQ(testing::PathName(chosen->build.directory), "v1.2.0")
          << file << " as " << special.name;
      // A generous limit: it tells a prompt refusal from a blocked open without failing on a slow
      // machine.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
          << file << " as " << special.name;
    }
  }
}

TEST(VerifyTest, KeepsTheCheckedFilesOpenInListOrder) {
  TempDir dir;
  auto build_dir = Build(dir.path(), "1.2.0", 7);
  auto files = verify(installed{build_dir, Release("1.2.0", 7)});
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->files.size(), 2u);
  EXPECT_EQ(files->files[0].name, "game.exe");
  EXPECT_EQ(files->files[1].name, "game.pck");
  EXPECT_EQ(files->directory.path(), build_dir);
  // sizeof counts the terminating zero, which is not in the file: 16 - 1 = 15 bytes.
  EXPECT_EQ(files->Find("game.pck")->handle.Size().value(),
            static_cast<std::int64_t>(sizeof kPck - 1));
}

TEST(VerifyTest, ReportsTheFirstFailingFileOnly) {
  TempDir dir;
  auto build_dir = Build(dir.path(), "1.2.0", 7);
  installed build{build_dir, Release("1.2.0", 7)};
  EXPECT_TRUE(verify(build));

  WriteBytes(build_dir / "game.pck", "changed");
  EXPECT_EQ(verify(build).error().message(), "game.pck failed its length or hash check");

  // Now both files are damaged, and the error changes to game.exe because it stands first in the
  // release's list; game.pck is no longer mentioned.
  WriteBytes(build_dir / "game.exe", "changed too");
  EXPECT_EQ(verify(build).error().message(), "game.exe failed its length or hash check");
}

}  // namespace
}  // namespace qvn::launcher
