// What the fuzz targets share: the fixed key pair of the tests' releases, a fixed clock, and a
// check that stops the fuzzer with a message when a property fails.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "update/hex.h"
#include "update/timestamp.h"

namespace qvn::fuzzing {

// A failed property is a finding: print it and abort, so libFuzzer saves the input.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

inline std::array<std::uint8_t, 32> Decode32(const char* hex) {
  auto bytes = update::HexDecode(hex);
  Require(bytes && bytes->size() == 32, "fixed key material is not 32 bytes of hex");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The tests' release key pair (tests/fixtures/test_release_key.cmake): the seed corpora are
// signed with it.
inline std::span<const std::uint8_t> ReleaseKey() {
  static const auto key = Decode32(QVN_TEST_RELEASE_KEY_HEX);
  return key;
}
inline std::span<const std::uint8_t> ReleaseSeed() {
  static const auto seed = Decode32(QVN_TEST_RELEASE_SEED_HEX);
  return seed;
}

// 2030-01-01T00:00:00Z: the expiry check judges against this instant, so runs repeat exactly.
inline update::Timestamp FixedNow() {
  static const update::Timestamp now = [] {
    auto parsed = update::ParseTimestamp("2030-01-01T00:00:00Z");
    Require(parsed.has_value(), "fixed clock does not parse");
    return *parsed;
  }();
  return now;
}

}  // namespace qvn::fuzzing
