// Lists of Ed25519 verification keys. A launcher trusts up to four keys of each kind, so that a
// studio can sign with a new key while launchers that know only the old one are still about.
// A list is held as its 32-byte keys laid end to end, the form ReadManifest takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvn::update {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kMaxKeys = 4;

// The keys of `text`: 1 to kMaxKeys keys of 64 hexadecimal digits (either letter case),
// separated by commas, with no spaces and no empty entry, none twice. Fails with "invalid key
// list" for anything else, the empty text included.
[[nodiscard]] Result<std::vector<std::uint8_t>> DecodeKeyList(std::string_view text);

// Whether `keys` is a list ReadManifest takes: 1 to kMaxKeys whole keys.
bool IsKeyList(std::span<const std::uint8_t> keys);

// The i-th key of a list (i below size() / kKeyBytes).
inline std::span<const std::uint8_t> KeyAt(std::span<const std::uint8_t> keys, std::size_t i) {
  return keys.subspan(i * kKeyBytes, kKeyBytes);
}

// Whether a key stands in both lists.
bool ShareAKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace qvn::update
