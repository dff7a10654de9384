// The release records: what one build consists of, and the signed wrapper that carries it.
// Plain values, copied freely. JSON keys are in release_json.h; the checks in validate().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "update/timestamp.h"

namespace qvn::update {

// One piece of a file. A file's chunks are consecutive, the first at byte 0.
struct Chunk {
  std::int64_t Bytes = 0;  // valid range 1 to 2 MiB
  std::string Hash;        // hash text: 64 lowercase hexadecimal digits

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// One file of a release.
struct File {
  std::string Name;           // "game.exe" or "game.pck"
  std::int64_t Bytes = 0;     // valid range 1 to 2 GiB
  std::string Hash;           // hash text of the whole file
  std::vector<Chunk> Chunks;  // empty: the file has no chunk description

  friend bool operator==(const File&, const File&) = default;
};

// The description of one build.
struct Release {
  std::int64_t Schema = 0;  // must be 1
  std::string Version;      // "1.2.3": names the build's directory and server files
  std::int64_t Serial = 0;  // higher is newer; at least 1
  std::string Revision;     // source revision; carried along, checked by nothing
  Timestamp Expires;        // the zero instant when absent, which is never valid
  std::vector<File> Files;  // "game.exe", then "game.pck"
  // "launcher" for a launcher release (launcher_release.h); empty (absent) for a game release.
  // Last, so that records written in member order stay as they were.
  std::string Kind;

  friend bool operator==(const Release&, const Release&) = default;
};

// The signed wrapper: Ed25519 signature over the exact payload bytes.
struct Envelope {
  std::vector<std::uint8_t> Payload;    // a release metadata document, as signed
  std::vector<std::uint8_t> Signature;  // 64 bytes when well formed

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

inline constexpr std::int64_t kMaxFileBytes = std::int64_t{2} * 1024 * 1024 * 1024;
inline constexpr std::int64_t kMaxChunkBytes = std::int64_t{2} * 1024 * 1024;
inline constexpr std::size_t kMaxChunksPerFile = 4096;

// The structural checks of a release, stopping at the first failure:
//   "invalid release metadata": Schema is not 1, Version not of the form d.d.d (1-3, 1-3, 1-4
//     ASCII digits), Serial below 1, Expires the zero instant, or not exactly two files;
//   "unexpected release paths": the files are not "game.exe" then "game.pck", exactly;
//   then for each file in turn, the first one completely before the second:
//   "invalid file inventory": Bytes outside 1..2 GiB, Hash not hash text, or over 4096 chunks;
//   "invalid chunk in the file inventory": a chunk's Bytes outside 1..2 MiB or Hash not hash text;
//   "chunk lengths differ from the file length": a non-empty chunk list whose lengths do not add
//     up to the file's Bytes.
// Revision is not looked at.
[[nodiscard]] Status validate(const Release& release);

// The checks of one file within validate(), from "invalid file inventory" on.
[[nodiscard]] Status ValidateFile(const File& file);

}  // namespace qvn::update
