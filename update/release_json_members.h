// The members that the manifest reader knows: which JSON key fills which field. Internal to
// release_json.cpp; kept apart so the reader holds only the event handling.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvn::update {

// What a JSON value is read into.
enum class JsonTarget : std::uint8_t {
  kIgnored,  // an unknown member, skipped whatever it holds

  // Objects.
  kEnvelope,
  kRelease,
  kFile,   // an element of "files"
  kChunk,  // an element of "chunks"

  // Arrays.
  kFiles,
  kChunks,

  // Base64 strings.
  kPayload,
  kSignature,

  // Strings.
  kVersion,
  kKind,
  kCommit,
  kName,
  kFileHash,
  kChunkHash,
  kExpires,  // RFC 3339 date-time

  // Integers.
  kSchema,
  kSerial,
  kFileBytes,
  kChunkBytes,
};

// The target of the member named `key` inside an object of kind `object` (kEnvelope, kRelease,
// kFile or kChunk), matched without regard to ASCII letter case; kIgnored for any other name.
JsonTarget FindMember(JsonTarget object, std::string_view key);

// The key of a member target ("serial"), or a short description of other targets, for errors.
std::string_view KeyOf(JsonTarget target);

}  // namespace qvn::update
