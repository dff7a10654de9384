#include "update/key_list.h"

#include <gtest/gtest.h>

#include <string>

#include "update/hex.h"
#include "update/manifest.h"
#include "update/test_signer.h"

namespace qvn::update {
namespace {

using testing::TestSigner;
using testing::ValidRelease;

const std::string kA(64, 'a');
const std::string kB(64, 'B');
const std::string kC = std::string(63, '0') + "c";
const std::string kD = std::string(63, '0') + "d";

TEST(DecodeKeyList, TakesOneToFourDistinctKeys) {
  struct Case {
    std::string text;
    std::size_t keys;  // 0: refused
  } cases[] = {
      {kA, 1},
      {kA + "," + kB, 2},
      {kA + "," + kB + "," + kC + "," + kD, 4},
      {kA + "," + kB + "," + kC + "," + kD + "," + std::string(64, 'e'), 0},  // five
      {"", 0},
      {kA + ",", 0},  // an empty entry
      {"," + kA, 0},
      {kA + ", " + kB, 0},                   // a space
      {kA + "," + kA, 0},                    // twice
      {kA + "," + std::string(64, 'A'), 0},  // twice, in another letter case
      {kA.substr(1), 0},
      {kA + "0", 0},
      {std::string(64, 'g'), 0},
  };
  for (const Case& c : cases) {
    auto keys = DecodeKeyList(c.text);
    if (c.keys == 0) {
      ASSERT_FALSE(keys.has_value()) << c.text;
      EXPECT_EQ(keys.error().message(), "invalid key list");
    } else {
      ASSERT_TRUE(keys.has_value()) << c.text;
      EXPECT_EQ(keys->size(), c.keys * kKeyBytes);
      EXPECT_TRUE(IsKeyList(*keys));
    }
  }
}

TEST(ShareAKey, FindsAKeyInBothLists) {
  const auto ab = DecodeKeyList(kA + "," + kB).value();
  EXPECT_TRUE(ShareAKey(ab, DecodeKeyList(kC + "," + kB).value()));
  EXPECT_FALSE(ShareAKey(ab, DecodeKeyList(kC + "," + kD).value()));
}

std::vector<std::uint8_t> ListOf(std::initializer_list<const TestSigner*> signers) {
  std::vector<std::uint8_t> keys;
  for (const TestSigner* signer : signers) {
    keys.insert(keys.end(), signer->public_key().begin(), signer->public_key().end());
  }
  return keys;
}

// The rotation a studio goes through: a release signed by A, then by B, read by launchers that
// know {A}, {A, B} and {B}.
TEST(ReadManifest, VerifiesWithAnyKeyOfTheList) {
  const TestSigner a;
  const TestSigner b(std::array<std::uint8_t, 32>{7, 7, 7});
  const TestSigner c(std::array<std::uint8_t, 32>{9});
  const std::string by_a = a.SignRelease(ValidRelease());
  const std::string by_b = b.SignRelease(ValidRelease());
  struct Case {
    std::vector<std::uint8_t> keys;
    bool reads_a, reads_b;
  } cases[] = {
      {ListOf({&a}), true, false},
      {ListOf({&a, &b}), true, true},
      {ListOf({&c, &c, &c, &b}), false, true},  // the last of four
      {ListOf({&b}), false, true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ReadManifest(by_a, k.keys, true).has_value(), k.reads_a);
    EXPECT_EQ(ReadManifest(by_b, k.keys, true).has_value(), k.reads_b);
  }
  // Five keys, or a piece of one, are no list: refused before the signature is looked at.
  auto piece = ListOf({&a, &b});
  piece.resize(48);
  for (const auto& bad : {ListOf({&a, &a, &a, &a, &a}), ListOf({&c, &a, &b, &c, &a}), piece}) {
    auto read = ReadManifest(by_a, bad, false);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "release signature verification failed");
  }
}

}  // namespace
}  // namespace qvn::update
