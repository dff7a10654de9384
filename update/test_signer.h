// Test support: a fixed Ed25519 key pair that signs manifest documents, and a valid release to
// mutate. Not part of the library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/release.h"

namespace qvn::update::testing {

class TestSigner {
 public:
  // The key pair of a fixed seed, or of `seed` when given.
  TestSigner();
  explicit TestSigner(const std::array<std::uint8_t, 32>& seed);

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

  // A manifest document whose payload is exactly `payload`, correctly signed.
  std::string Sign(std::string_view payload) const;
  // The signature alone.
  std::vector<std::uint8_t> Signature(std::string_view payload) const;
  // A manifest document carrying the release as written by EncodeRelease.
  std::string SignRelease(const Release& release) const;

 private:
  std::array<std::uint8_t, 32> seed_;
  std::array<std::uint8_t, 32> public_key_;
};

// A release that passes validate(): 1.2.3, serial 7, expiring 2099-12-31T23:59:59Z, game.exe of
// 1000 bytes without chunks and game.pck of 5000 bytes in chunks of 2048, 2048 and 904.
Release ValidRelease();

// A release document as text: EncodeRelease's output, aborting the test program on failure.
std::string ReleaseText(const Release& release);

}  // namespace qvn::update::testing
