// Made-up file contents for tests and benchmarks, the same on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace qvn::testing {

// Pseudo-random bytes from `seed`: content without repeats, as compressed game data looks,
// so that content-defined cut points and hashes behave as on real packs.
inline std::string RandomBytes(std::size_t length, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8 && i + j < length; ++j) {
      bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
  }
  return bytes;
}

// A cheap repeating pattern that differs with `seed`: a pack whose pieces a test can tell apart.
inline std::string PatternPack(std::size_t length, unsigned seed) {
  std::string pack(length, '\0');
  for (std::size_t i = 0; i < length; ++i) pack[i] = static_cast<char>((i * seed + i / 7) % 251);
  return pack;
}

}  // namespace qvn::testing
