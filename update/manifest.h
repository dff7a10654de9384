// Reading a signed release manifest: the one document format of the update server's latest
// release and of every installed build's "manifest.json".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "update/release.h"
#include "update/timestamp.h"

namespace qvn::update {

inline constexpr std::size_t kMaxManifestBytes = 1048576;

// The envelope of a document whose signature verifies with one of `keys` (1 to 4 Ed25519 keys
// of 32 bytes laid end to end, key_list.h). Fails with "release signature verification failed" when
// the keys are not such a list, the document is over 1048576 bytes or is no envelope (tested in
// this order before any other work), or no key verifies the signature.
[[nodiscard]] Result<Envelope> VerifiedEnvelope(std::string_view document,
                                                std::span<const std::uint8_t> keys);

// Steps 1 to 4 of ReadManifest below, for either kind of release: the verified payload decoded
// as release metadata, its expiry checked with `clock` when `check_expiry`; the caller
// validates the release by its kind's rules.
[[nodiscard]] Result<Release> ReadSignedRelease(std::string_view document,
                                                std::span<const std::uint8_t> keys,
                                                bool check_expiry, Timestamp (*clock)());

// Reads, verifies and checks a game release's manifest document with the release verification
// keys: one 32-byte Ed25519 key, or up to 4 laid end to end (key_list.h), any of which may have
// signed it. Returns the release only when all of this holds, in this order, else the first
// failure:
// 1. the keys are such a list, the document at most 1048576 bytes and it decodes as an envelope
//    (see release_json.h), else "release signature verification failed", before any other work;
// 2. the signature is a valid pure Ed25519 signature, by one of the keys, of the payload bytes
//    exactly as decoded from base64 (64 bytes), else "release signature verification failed";
// 3. the payload decodes as release metadata, else the JSON reader's own "json: ..." text;
// 4. with `check_expiry`, the release's Expires is strictly later than the wall clock's current
//    instant, else "remote release metadata expired" (a release without "expires" fails here);
// 5. validate() passes, else its error.
[[nodiscard]] Result<Release> ReadManifest(std::string_view document,
                                           std::span<const std::uint8_t> key, bool check_expiry);

// The same, with the current instant read from `clock` (called at most once, and only when the
// expiry is checked).
[[nodiscard]] Result<Release> ReadManifest(std::string_view document,
                                           std::span<const std::uint8_t> key, bool check_expiry,
                                           Timestamp (*clock)());

}  // namespace qvn::update
