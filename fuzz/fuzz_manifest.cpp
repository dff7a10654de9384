// ReadManifest on arbitrary bytes with the tests' verification key, with and without the expiry
// check (against a fixed clock). Whatever the bytes: no crash, no leak, no undefined behaviour,
// and a release comes back only when validate() passes on it. Most inputs stop at the envelope
// or the signature; the signing target reaches the release decoder with valid signatures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "update/manifest.h"

namespace qvn::update {
namespace {

constexpr std::string_view kSignatureError = "release signature verification failed";

int FuzzOne(std::string_view document) {
  const auto key = fuzzing::ReleaseKey();
  auto lenient = ReadManifest(document, key, /*check_expiry=*/false);
  if (document.size() > kMaxManifestBytes) {
    fuzzing::Require(!lenient && lenient.error().message() == kSignatureError,
                     "an over-long document must fail by its size");
  }
  if (!lenient && lenient.error().message() == kSignatureError) {
    // Refused before the payload was read: the expiry check cannot change that. Most inputs
    // end here, and skipping the second read doubles the fuzzer's speed.
    return 0;
  }
  auto strict = ReadManifest(document, key, /*check_expiry=*/true, fuzzing::FixedNow);

  if (lenient) {
    fuzzing::Require(static_cast<bool>(validate(*lenient)), "accepted release fails validate");
    // Nothing but white space may follow the envelope.
    fuzzing::Require(!ReadManifest(std::string(document) + "x", key, false),
                     "a document with a byte after its envelope was accepted");
  }
  if (strict) {
    // The expiry check only ever adds a refusal.
    fuzzing::Require(lenient && *lenient == *strict,
                     "the expiry check accepted what the plain read refused");
    fuzzing::Require(strict->Expires > fuzzing::FixedNow(), "expired release accepted");
  }
  if (lenient && !strict) {
    fuzzing::Require(strict.error().message() == "remote release metadata expired",
                     "the expiry check failed for another reason than the expiry");
  }
  if (!lenient) {
    // The expiry is checked before validate(): the strict read fails the same way or on it.
    fuzzing::Require(!strict && (strict.error().message() == lenient.error().message() ||
                                 strict.error().message() == "remote release metadata expired"),
                     "the expiry check turned one refusal into another");
  }
  return 0;
}

}  // namespace
}  // namespace qvn::update

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qvn::update::FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
}
