// qvn-release keygen: a new Ed25519 signing key.
#pragma once

#include <filesystem>
#include <string>

#include "cmd/qvn-release/key_file.h"
#include "platform/error.h"

namespace qvn::release_tool {

struct KeygenOptions {
  std::filesystem::path out;  // the key file to create
  KeyKind kind = KeyKind::kRelease;
};

// Draws a seed from the system's random source and writes it to a new key file (key_file.h).
// Returns what goes to standard output: the public key as 64 hexadecimal digits and a line
// break, the value of the launcher's QVN_RELEASE_KEY_HEX (a release key) or QVN_LAUNCHER_KEY_HEX
// (a launcher key).
[[nodiscard]] Result<std::string> Keygen(const KeygenOptions& options);

}  // namespace qvn::release_tool
