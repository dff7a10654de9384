/*
 * Encodes a release to its payload, signs those exact bytes and wraps both in an envelope; the
 * first failing step's error is returned.
 */
#include "cmd/qvn-release/signed_document.h"

#include "platform/crypto.h"
#include "update/release_json_writer.h"

namespace qvn::release_tool {

Result<std::string> SignedDocument(const update::Release& release, const Seed& seed) {
  auto payload = update::EncodeRelease(release);
  if (!payload) return Fail(payload.error());
  auto signature = Ed25519Sign(seed, std::as_bytes(std::span(*payload)));
  if (!signature) return Fail(signature.error());
  // The signature covers the payload alone, so these bytes must go in unchanged.
  return update::EncodeEnvelope({{payload->begin(), payload->end()}, std::move(*signature)});
}

}  // namespace qvn::release_tool
