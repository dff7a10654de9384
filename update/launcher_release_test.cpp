/*
 * Exercises the launcher release reader at two levels. The ReadLauncherManifest tests sign a
 * release with a TestSigner and read the document back, so signature, structure and expiry take
 * part together. The table at the end calls validateLauncher directly, with no document or key,
 * and alters one thing in a valid release per row.
 */
#include "update/launcher_release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "update/manifest.h"
#include "update/test_signer.h"

namespace qvn::update {
namespace {

using testing::TestSigner;
using testing::ValidRelease;

constexpr char kName[] = "launcher.exe";

// Built from the valid game release, so the fields not set here, the kept file's size and hash
// among them, stay valid.
Release ValidLauncherRelease() {
  Release release = ValidRelease();
  release.Kind = kLauncherKind;
  release.Version = "1.4.0";
  // The braces copy the first file before the assignment replaces the list it comes from.
  release.Files = {release.Files[0]};
  release.Files[0].Name = kName;
  return release;
}

std::vector<std::uint8_t> KeyOf(const TestSigner& signer) {
  return {signer.public_key().begin(), signer.public_key().end()};
}

TEST(ReadLauncherManifest, AcceptsASignedLauncherRelease) {
  const TestSigner launcher_key;
  auto read = ReadLauncherManifest(launcher_key.SignRelease(ValidLauncherRelease()),
                                   KeyOf(launcher_key), kName, /*check_expiry=*/true);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, ValidLauncherRelease());
}

// Each kind of release is read only by its own reader: a document of the other kind fails
// even when it is signed by a key the reader trusts.
TEST(ReadLauncherManifest, KindsDoNotCross) {
  const TestSigner signer;
  const auto keys = KeyOf(signer);
  // The same key signs and verifies, and expiry is not checked, so only the release's contents can
  // cause the refusal.
  auto game = ReadLauncherManifest(signer.SignRelease(ValidRelease()), keys, kName, false);
  ASSERT_FALSE(game.has_value());
  EXPECT_EQ(game.error().message(), "not a launcher release");
  auto launcher = ReadManifest(signer.SignRelease(ValidLauncherRelease()), keys, false);
  ASSERT_FALSE(launcher.has_value());
  EXPECT_EQ(launcher.error().message(), "invalid release metadata");
}

TEST(ReadLauncherManifest, RefusesAnotherKeyAndExpiry) {
  const TestSigner launcher_key;
  // Another seed than the default signer's; the bytes after the first three are zero.
  const TestSigner release_key(std::array<std::uint8_t, 32>{1, 2, 3});
  auto wrong_key = ReadLauncherManifest(release_key.SignRelease(ValidLauncherRelease()),
                                        KeyOf(launcher_key), kName, false);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().message(), "release signature verification failed");
  Release expired = ValidLauncherRelease();
  expired.Expires = ParseTimestamp("2001-01-01T00:00:00Z").value();
  const std::string document = launcher_key.SignRelease(expired);
  // One document is read twice with only `check_expiry` changed: success here shows that the
  // failure below comes from the date alone.
  EXPECT_TRUE(ReadLauncherManifest(document, KeyOf(launcher_key), kName, false).has_value());
  auto late = ReadLauncherManifest(document, KeyOf(launcher_key), kName, true);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "remote release metadata expired");
}

TEST(ValidateLauncher, Table) {
  struct Case {
    const char* name;
    std::function<void(Release&)> change;
    // The exact message expected, or null when the release must be accepted.
    const char* error;
  } cases[] = {
      {"valid", [](Release&) {}, nullptr},
      {"kind in capitals", [](Release& r) { r.Kind = "Launcher"; }, "not a launcher release"},
      {"no kind", [](Release& r) { r.Kind.clear(); }, "not a launcher release"},
      {"schema 2", [](Release& r) { r.Schema = 2; }, "invalid release metadata"},
      {"serial 0", [](Release& r) { r.Serial = 0; }, "invalid release metadata"},
      {"version v1.4.0", [](Release& r) { r.Version = "v1.4.0"; }, "invalid release metadata"},
      {"no expiry", [](Release& r) { r.Expires = {}; }, "invalid release metadata"},
      {"two files", [](Release& r) { r.Files.push_back(r.Files[0]); }, "invalid release metadata"},
      {"no file", [](Release& r) { r.Files.clear(); }, "invalid release metadata"},
      {"the Linux name", [](Release& r) { r.Files[0].Name = "launcher"; },
       "unexpected release paths"},
      {"a path", [](Release& r) { r.Files[0].Name = "../launcher.exe"; },
       "unexpected release paths"},
      {"game.exe", [](Release& r) { r.Files[0].Name = "game.exe"; }, "unexpected release paths"},
      {"empty file", [](Release& r) { r.Files[0].Bytes = 0; }, "invalid file inventory"},
      {"uppercase hash", [](Release& r) { r.Files[0].Hash = std::string(64, 'A'); },
       "invalid file inventory"},
  };
  for (const Case& c : cases) {
    // A fresh release each round, so that one row's change cannot leak into the next.
    Release release = ValidLauncherRelease();
    c.change(release);
    const Status status = validateLauncher(release, kName);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // called on a success.
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
    } else {
      // Must be an ASSERT: the next line reads `error()`, which a success does not have. It also
      // ends the test, leaving later rows unchecked.
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace qvn::update
