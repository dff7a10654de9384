// Reading the manifest's two JSON documents: the envelope and the release metadata it carries.
//
// Reading rules, the same for both documents:
// - The top-level value is an object (or null, which gives the zero record); anything but white
//   space after it makes the document undecodable.
// - Member names match the keys below without regard to ASCII letter case; members are taken in
//   document order, so a later member of the same key replaces an earlier one. Members with other
//   names are ignored, whatever they hold and however deeply nested.
// - A member that is absent or null leaves its field as it is: at its zero value in a fresh
//   record. A null element of "files" or "chunks" is a zero-valued entry.
// - Integer members must be JSON integers (no fraction, no exponent) within the signed 64-bit
//   range; text members JSON strings; "payload" and "signature" padded standard base64;
//   "expires" an RFC 3339 date-time. Anything else, or any other JSON type for a known member,
//   makes the whole document undecodable.
//
// Keys: envelope "payload", "signature"; release "schema", "kind", "version", "serial", "commit",
// "expires", "files"; file "name", "bytes", "sha256", "chunks"; chunk "bytes", "sha256".
#pragma once

#include <string_view>

#include "platform/error.h"
#include "update/release.h"

namespace qvn::update {

// The envelope of a manifest document. An undecodable document fails with a short text that
// starts with "json: " and says what was wrong and where.
[[nodiscard]] Result<Envelope> DecodeEnvelope(std::string_view document);

// The release metadata of a payload, decoded into a fresh, zeroed Release; not validated.
// Fails like DecodeEnvelope.
[[nodiscard]] Result<Release> DecodeRelease(std::string_view document);

}  // namespace qvn::update
