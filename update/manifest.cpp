// The manifest reader. The order of the steps is part of the contract: size and key are checked
// before any parsing, and the payload is parsed only after its signature verified, so an
// unsigned document never reaches the release metadata reader.
#include "update/manifest.h"

#include "platform/crypto.h"
#include "update/key_list.h"
#include "update/release_json.h"

namespace qvn::update {
namespace {

constexpr char kSignatureFailed[] = "release signature verification failed";

}  // namespace

Result<Envelope> VerifiedEnvelope(std::string_view document, std::span<const std::uint8_t> keys) {
  if (!IsKeyList(keys) || document.size() > kMaxManifestBytes) return Fail(kSignatureFailed);
  auto envelope = DecodeEnvelope(document);
  if (!envelope) return Fail(kSignatureFailed);
  const auto payload = std::as_bytes(std::span(envelope->Payload));
  for (std::size_t i = 0; i < keys.size() / kKeyBytes; ++i) {
    if (Ed25519Verify(KeyAt(keys, i), payload, envelope->Signature)) return envelope;
  }
  return Fail(kSignatureFailed);
}

Result<Release> ReadManifest(std::string_view document, std::span<const std::uint8_t> key,
                             bool check_expiry) {
  return ReadManifest(document, key, check_expiry, &Now);
}

Result<Release> ReadManifest(std::string_view document, std::span<const std::uint8_t> key,
                             bool check_expiry, Timestamp (*clock)()) {
  auto release = ReadSignedRelease(document, key, check_expiry, clock);
  if (!release) return release;
  if (auto valid = validate(*release); !valid) return Fail(valid.error());
  return release;
}

Result<Release> ReadSignedRelease(std::string_view document, std::span<const std::uint8_t> keys,
                                  bool check_expiry, Timestamp (*clock)()) {
  auto envelope = VerifiedEnvelope(document, keys);
  if (!envelope) return Fail(envelope.error());

  auto release = DecodeRelease(std::string_view(
      reinterpret_cast<const char*>(envelope->Payload.data()), envelope->Payload.size()));
  if (!release) return release;

  if (check_expiry && !(release->Expires > clock())) {
    return Fail("remote release metadata expired");
  }
  return release;
}

}  // namespace qvn::update
