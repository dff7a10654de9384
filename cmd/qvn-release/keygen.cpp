/*
 * Chains three steps, each needing the one before: draw a seed, derive its public key, write the
 * seed to the key file; a failure creates no output text.
 */
#include "cmd/qvn-release/keygen.h"

#include "cmd/qvn-release/key_file.h"
#include "platform/crypto.h"
#include "update/hex.h"

namespace qvn::release_tool {

Result<std::string> Keygen(const KeygenOptions& options) {
  auto seed = Ed25519NewSeed();
  if (!seed) return Fail(seed.error());
  auto public_key = Ed25519PublicKey(*seed);
  if (!public_key) return Fail(public_key.error());
  if (auto written = WriteKeyFile(options.out, *seed, options.kind); !written)
    return Fail(written.error());
  return update::HexEncode(*public_key) + "\n";
}

}  // namespace qvn::release_tool
