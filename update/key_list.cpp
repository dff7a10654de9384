/*
 * Turns the text of a key list into keys laid end to end and answers questions about such lists,
 * comparing keys by their bytes.
 */
#include "update/key_list.h"

#include <algorithm>

#include "update/hex.h"

namespace qvn::update {

Result<std::vector<std::uint8_t>> DecodeKeyList(std::string_view text) {
  std::vector<std::uint8_t> keys;
  std::size_t count = 0;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma this takes all that is left, so empty text or a trailing comma still yields
    // an entry, which the length check refuses.
    const std::string_view entry = text.substr(0, comma);
    auto key = HexDecode(entry);
    if (!key || key->size() != kKeyBytes || ++count > kMaxKeys) return Fail("invalid key list");
    // `count` already includes this key, which `keys` does not hold yet, hence `i + 1`.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      if (std::ranges::equal(KeyAt(keys, i), *key)) return Fail("invalid key list");
    }
    keys.insert(keys.end(), key->begin(), key->end());
    if (comma == std::string_view::npos) return keys;
    text.remove_prefix(comma + 1);
  }
}

bool IsKeyList(std::span<const std::uint8_t> keys) {
  // 48 bytes fail here: 48 % 32 is 16.
  return !keys.empty() && keys.size() % kKeyBytes == 0 && keys.size() <= kMaxKeys * kKeyBytes;
}

bool ShareAKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < a.size() / kKeyBytes; ++i) {
    for (std::size_t j = 0; j < b.size() / kKeyBytes; ++j) {
      if (std::ranges::equal(KeyAt(a, i), KeyAt(b, j))) return true;
    }
  }
  return false;
}

}  // namespace qvn::update
