// Test support: signing manifests with a fixed key.
#include "update/test_signer.h"

#include <cstdio>
#include <cstdlib>

#include "platform/crypto.h"
#include "update/integrity.h"
#include "update/release_json_writer.h"

namespace qvn::update::testing {
namespace {

// A broken fixture would make every test meaningless: stop the program instead.
template <typename T>
T Must(Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "test signer: %s\n", result.error().message().c_str());
    std::abort();
  }
  return std::move(*result);
}

// The span only views the text, so the caller's characters must outlive its use.
std::span<const std::byte> AsBytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// The temporary string lives until the full expression ends, so it is still there while HashText
// reads it.
std::string HashOfPattern(char fill, std::size_t count) {
  return HashText(AsBytes(std::string(count, fill)));
}

}  // namespace

// The seed is constant and Ed25519 is deterministic, so default-built signers share one key pair
// and give equal signatures for equal payloads.
TestSigner::TestSigner()
    : TestSigner(std::array<std::uint8_t, 32>{0x51, 0x76, 0x0e, 0x2b, 0x9c, 0x33, 0xa4, 0x18,
                                              0x07, 0xfe, 0x4d, 0x62, 0xc1, 0x85, 0x3a, 0x90,
                                              0x2f, 0x6b, 0xd8, 0x11, 0x47, 0xe3, 0x5c, 0x0a,
                                              0x99, 0x24, 0x7d, 0xb6, 0x68, 0x13, 0xf0, 0x2e}) {}

// The public key is derived from the parameter, not from seed_, so it does not depend on the order
// in which the members are declared.
TestSigner::TestSigner(const std::array<std::uint8_t, 32>& seed)
    : seed_(seed), public_key_(Must(Ed25519PublicKey(seed))) {}

std::vector<std::uint8_t> TestSigner::Signature(std::string_view payload) const {
  return Must(Ed25519Sign(seed_, AsBytes(payload)));
}

// The envelope carries the very bytes that were signed; they are not parsed, so a test can sign a
// malformed payload too.
std::string TestSigner::Sign(std::string_view payload) const {
  return EncodeEnvelope(Envelope{{payload.begin(), payload.end()}, Signature(payload)});
}

std::string TestSigner::SignRelease(const Release& release) const {
  return Sign(ReleaseText(release));
}

Release ValidRelease() {
  Release release;
  release.Schema = 1;
  release.Version = "1.2.3";
  release.Serial = 7;
  release.Revision = "9a8b7c6d";
  release.Expires = Must(ParseTimestamp("2099-12-31T23:59:59Z"));
  // The pack's chunk lengths must add up to its size: 2048 + 2048 + 904 = 5000. Its chunk hashes
  // use other fill letters than its file hash, so no real content matches both.
  release.Files = {
      File{"game.exe", 1000, HashOfPattern('x', 1000), {}},
      File{"game.pck",
           5000,
           HashOfPattern('p', 5000),
           {{2048, HashOfPattern('a', 2048)},
            {2048, HashOfPattern('b', 2048)},
            {904, HashOfPattern('c', 904)}}},
  };
  return release;
}

std::string ReleaseText(const Release& release) { return Must(EncodeRelease(release)); }

}  // namespace qvn::update::testing
