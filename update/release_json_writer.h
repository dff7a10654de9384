// Writing the manifest's two JSON documents, for the release tool and for tests that sign.
#pragma once

#include <string>

#include "platform/error.h"
#include "update/release.h"

namespace qvn::update {

// The release metadata document of `release`, indented by two spaces, members in the order
// "schema", "kind" (only when not empty), "version", "serial", "commit", "expires" (RFC 3339 in
// UTC), "files"; each file with "name", "bytes", "sha256" and, only when it has chunks, "chunks" of
// {"bytes", "sha256"}. These are the exact bytes to sign. Fails with a "json: " text when a text
// field is not UTF-8.
[[nodiscard]] Result<std::string> EncodeRelease(const Release& release);

// The manifest document {"payload":"<base64>","signature":"<base64>"} of a signed payload.
std::string EncodeEnvelope(const Envelope& envelope);

}  // namespace qvn::update
