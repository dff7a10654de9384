// The studio's signing keys on disk: the 32-byte Ed25519 seed as 64 lowercase hexadecimal digits
// and a line break, readable by its owner only. A release key (signs game releases, may live in
// the build pipeline) is the digits alone, as every release key file always was; a launcher key
// (signs launcher releases, kept offline) is the digits after "launcher:", so that no command
// signs with the wrong kind.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "platform/error.h"

namespace qvn::release_tool {

using Seed = std::array<std::uint8_t, 32>;

enum class KeyKind { kRelease, kLauncher };

// "release" or "launcher".
const char* KindName(KeyKind kind);

// Writes a new key file of `kind` with mode 0600, flushed to disk. Never replaces anything: fails
// with
// "<path> already exists; keygen never overwrites a key file" when something is there. A file
// that could not be written completely is removed again.
[[nodiscard]] Status WriteKeyFile(const std::filesystem::path& path, const Seed& seed,
                                  KeyKind kind = KeyKind::kRelease);

// Reads a key file. Fails when the file can be read by users other than its owner (POSIX mode
// bits; see ReadableByOthers for Windows), cannot be read, or does not hold exactly 64
// lowercase hexadecimal digits (after "launcher:" for a launcher key) with an optional line
// break, or holds a key of the other kind: "key file <path> is a launcher key, and this command
// signs with a release key" (or the other way round). Each text names the file.
[[nodiscard]] Result<Seed> ReadKeyFile(const std::filesystem::path& path,
                                       KeyKind kind = KeyKind::kRelease);

}  // namespace qvn::release_tool
