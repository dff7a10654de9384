// The key file: written once, private, read back only when it is private and well formed.
#include "cmd/qvn-release/key_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace qvn::release_tool {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
namespace fs = std::filesystem;

constexpr char kHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Seed CountingSeed() {
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}

// Where the system has permission bits (POSIX), a file made readable by all must count as
// shared; on Windows the check answers no for every file.
bool HasModeBits(const fs::path& probe) {
  WriteBytes(probe, "");
  fs::permissions(probe, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  return ReadableByOthers(probe).value_or(false);
}

TEST(KeyFile, IsWrittenAsHexWithALineBreakPrivatelyAndReadBack) {
  TempDir dir;
  const fs::path path = dir / "release.key";
  ASSERT_TRUE(WriteKeyFile(path, CountingSeed()));
  EXPECT_EQ(ReadBytes(path), std::string(kHex) + "\n");
  EXPECT_EQ(ReadableByOthers(path).value_or(true), false);
  if (HasModeBits(dir / "probe")) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  auto seed = ReadKeyFile(path);
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_EQ(*seed, CountingSeed());
}

TEST(KeyFile, NeverOverwritesAnything) {
  TempDir dir;
  WriteBytes(dir / "taken", "precious");
  auto written = WriteKeyFile(dir / "taken", CountingSeed());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            PathToUtf8(dir / "taken") + " already exists; keygen never overwrites a key file");
  EXPECT_EQ(ReadBytes(dir / "taken"), "precious");
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(WriteKeyFile(dir / "folder", CountingSeed()));
}

// The write creates the file and refuses whatever is in the way in one step, so what lies at
// the path when it runs decides the outcome: there is no earlier look that a change could outrun.
TEST(KeyFile, WhatLiesAtThePathDecidesTheWrite) {
  enum class Outcome { kWritten, kTaken, kNoFolder };
  struct Case {
    const char* name;
    // Puts something at `key` (in `dir`); false when this system cannot make it.
    std::function<bool(const fs::path& dir, const fs::path& key)> place;
    Outcome outcome;
  };
  auto link_to = [](const char* target) {
    return [target](const fs::path& dir, const fs::path& key) {
      std::error_code error;
      fs::create_symlink(dir / target, key, error);
      return !error;
    };
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) { return true; }, Outcome::kWritten},
      {"a file",
       [](const fs::path&, const fs::path& key) {
         WriteBytes(key, "precious");
         return true;
       },
       Outcome::kTaken},
      {"a folder", [](const fs::path&, const fs::path& key) { return fs::create_directory(key); },
       Outcome::kTaken},
      {"a link to nothing", link_to("nowhere"), Outcome::kTaken},
      {"a link to a file", link_to("other"), Outcome::kTaken},
      {"a folder on the way that is missing",
       [](const fs::path& dir, const fs::path&) {
         fs::remove(dir / "keys");
         return true;
       },
       Outcome::kNoFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "keys");
    WriteBytes(dir / "other", "precious");
    const fs::path key = dir / "keys" / "release.key";
    if (!c.place(dir.path(), key)) continue;  // no symbolic links here
    auto written = WriteKeyFile(key, CountingSeed());
    switch (c.outcome) {
      case Outcome::kWritten:
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(ReadBytes(key), std::string(kHex) + "\n");
        break;
      case Outcome::kTaken:
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(),
                  PathToUtf8(key) + " already exists; keygen never overwrites a key file");
        if (fs::is_regular_file(key)) {
          EXPECT_EQ(ReadBytes(key), "precious");
        }
        break;
      case Outcome::kNoFolder:
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind(), ErrorKind::kNotFound) << written.error().message();
        EXPECT_NE(written.error().message().find(PathToUtf8(key)), std::string::npos)
            << written.error().message();
        EXPECT_FALSE(fs::exists(dir / "keys"));
        break;
    }
    // Nothing a link leads to is created or written.
    EXPECT_EQ(ReadBytes(dir / "other"), "precious");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
}

TEST(KeyFile, IsReadOnlyWhenWellFormed) {
  struct Case {
    std::string content;
    bool accepted;
  };
  const std::string hex = kHex;
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const Case& c :
       {Case{hex + "\n", true}, Case{hex, true}, Case{hex + "\r\n", true},
        Case{hex.substr(1) + "\n", false}, Case{hex + "0\n", false}, Case{upper + "\n", false},
        Case{hex + "\n\n", false}, Case{" " + hex + "\n", false}, Case{"", false}}) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const fs::path path = dir / "k";
    WriteBytes(path, c.content);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    auto seed = ReadKeyFile(path);
    EXPECT_EQ(seed.has_value(), c.accepted);
    if (!c.accepted && !seed) {
      EXPECT_EQ(seed.error().message(),
                "key file " + PathToUtf8(path) +
                    " does not hold a key: 64 lowercase hexadecimal digits and a line break");
    }
  }
}

TEST(KeyFile, IsRefusedWhenOthersMayReadIt) {
  TempDir dir;
  if (!HasModeBits(dir / "probe")) GTEST_SKIP() << "no permission bits on this system";
  const fs::path path = dir / "k";
  ASSERT_TRUE(WriteKeyFile(path, CountingSeed()));
  for (fs::perms extra : {fs::perms::group_read, fs::perms::others_read}) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | extra);
    auto seed = ReadKeyFile(path);
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().message(),
              "key file " + PathToUtf8(path) +
                  " can be read by other users; make it private with chmod 600");
  }
  // Write or execute bits for others do not expose the key.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_exec);
  EXPECT_TRUE(ReadKeyFile(path));
}

TEST(KeyFile, AMissingFileIsNamed) {
  TempDir dir;
  auto seed = ReadKeyFile(dir / "absent.key");
  ASSERT_FALSE(seed);
  EXPECT_TRUE(seed.error().message().starts_with("cannot read key file " +
                                                 PathToUtf8(dir / "absent.key") + ": "))
      << seed.error().message();
}

}  // namespace
}  // namespace qvn::release_tool

namespace qvn::release_tool {
namespace {

// Each kind reads back as itself and is refused where the other kind is asked for; a release
// key file of earlier tools (the digits alone) is a release key.
TEST(KeyFile, SaysWhichKindItIs) {
  testing::TempDir dir;
  const Seed seed = CountingSeed();
  ASSERT_TRUE(WriteKeyFile(dir / "release.key", seed, KeyKind::kRelease));
  ASSERT_TRUE(WriteKeyFile(dir / "launcher.key", seed, KeyKind::kLauncher));
  EXPECT_EQ(testing::ReadBytes(dir / "release.key"), std::string(kHex) + "\n");
  EXPECT_EQ(testing::ReadBytes(dir / "launcher.key"), "launcher:" + std::string(kHex) + "\n");
  EXPECT_EQ(ReadKeyFile(dir / "release.key", KeyKind::kRelease).value_or(Seed{}), seed);
  EXPECT_EQ(ReadKeyFile(dir / "launcher.key", KeyKind::kLauncher).value_or(Seed{}), seed);
  auto wrong = ReadKeyFile(dir / "launcher.key", KeyKind::kRelease);
  ASSERT_FALSE(wrong);
  EXPECT_NE(
      wrong.error().message().find("is a launcher key, and this command signs with a release key"),
      std::string::npos);
  wrong = ReadKeyFile(dir / "release.key", KeyKind::kLauncher);
  ASSERT_FALSE(wrong);
  EXPECT_NE(
      wrong.error().message().find("is a release key, and this command signs with a launcher key"),
      std::string::npos);
  // A prefix alone, or one in capitals, is no key.
  for (const char* text :
       {"launcher:\n",
        "LAUNCHER:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"}) {
    testing::WriteBytes(dir / "odd.key", text);
    std::filesystem::permissions(dir / "odd.key", std::filesystem::perms::owner_read);
    EXPECT_FALSE(ReadKeyFile(dir / "odd.key", KeyKind::kLauncher)) << text;
    // Writable again first: Windows removes no read-only file.
    std::filesystem::permissions(dir / "odd.key", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    std::filesystem::remove(dir / "odd.key");
  }
}

}  // namespace
}  // namespace qvn::release_tool
