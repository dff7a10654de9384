// Arbitrary payload bytes, correctly signed with the tests' key and wrapped in an envelope, then
// read back by ReadManifest: the signature always verifies, so every input reaches the release
// decoder and validate(). Checked on every input:
// - the signature is never what fails (the document stays far below the size limit);
// - ReadManifest agrees with DecodeRelease and validate() run by hand;
// - nothing but white space may follow the release object;
// - an accepted release, written out by EncodeRelease and signed again, reads back equal (the
//   release tool's writer and the launcher's reader agree on every release that can pass).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/crypto.h"
#include "update/manifest.h"
#include "update/release_json.h"
#include "update/release_json_writer.h"

namespace qvn::update {
namespace {

// Payloads beyond this would make documents over the size limit; they test nothing new here.
constexpr std::size_t kMaxPayload = 256 * 1024;

std::string SignedDocument(std::string_view payload) {
  auto signature = Ed25519Sign(fuzzing::ReleaseSeed(), std::as_bytes(std::span(payload)));
  fuzzing::Require(signature.has_value(), "signing failed");
  return EncodeEnvelope(Envelope{{payload.begin(), payload.end()}, *signature});
}

// The years 0000 to 9999 that FormatTimestamp can write without clamping.
bool Writable(const Timestamp& instant) {
  static const Timestamp first = *ParseTimestamp("0000-01-01T00:00:00Z");
  static const Timestamp last = *ParseTimestamp("9999-12-31T23:59:59.999999999Z");
  return first <= instant && instant <= last;
}

int FuzzOne(std::string_view payload) {
  if (payload.size() > kMaxPayload) return -1;
  const std::string document = SignedDocument(payload);
  auto read = ReadManifest(document, fuzzing::ReleaseKey(), /*check_expiry=*/false);

  auto decoded = DecodeRelease(payload);
  if (decoded) {
    // Nothing but white space may follow the release object.
    fuzzing::Require(!DecodeRelease(std::string(payload) + "x"),
                     "a payload with a byte after its object was accepted");
  }
  if (!decoded) {
    fuzzing::Require(!read && read.error().message() == decoded.error().message(),
                     "a payload that does not decode must fail with the decoder's error");
    return 0;
  }
  fuzzing::Require(!read || read->Revision == decoded->Revision,
                   "ReadManifest and DecodeRelease disagree");
  Status valid = validate(*decoded);
  fuzzing::Require(static_cast<bool>(read) == static_cast<bool>(valid),
                   "ReadManifest disagrees with validate");
  if (!read) {
    fuzzing::Require(read.error().message() == valid.error().message(),
                     "ReadManifest returned another error than validate");
    return 0;
  }
  fuzzing::Require(*read == *decoded, "ReadManifest returned another release than DecodeRelease");

  if (!Writable(read->Expires)) return 0;
  auto written = EncodeRelease(*read);
  fuzzing::Require(written.has_value(), "an accepted release cannot be written");
  auto again = ReadManifest(SignedDocument(*written), fuzzing::ReleaseKey(), false);
  fuzzing::Require(again.has_value(), "a written release is refused");
  fuzzing::Require(*again == *read, "a written release reads back different");
  return 0;
}

}  // namespace
}  // namespace qvn::update

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qvn::update::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
}
