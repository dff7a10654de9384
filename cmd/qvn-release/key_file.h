// The studio's signing key on disk: the 32-byte Ed25519 seed as 64 lowercase hexadecimal digits
// and a line break, readable by its owner only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "platform/error.h"

namespace qvn::release_tool {

using Seed = std::array<std::uint8_t, 32>;

// Writes a new key file with mode 0600, flushed to disk. Never replaces anything: fails with
// "<path> already exists; keygen never overwrites a key file" when something is there. A file
// that could not be written completely is removed again.
[[nodiscard]] Status WriteKeyFile(const std::filesystem::path& path, const Seed& seed);

// Reads a key file. Fails when the file can be read by users other than its owner (POSIX mode
// bits; see ReadableByOthers for Windows), cannot be read, or does not hold exactly 64
// lowercase hexadecimal digits with an optional line break; each text names the file.
[[nodiscard]] Result<Seed> ReadKeyFile(const std::filesystem::path& path);

}  // namespace qvn::release_tool
