// qvn-release upload: the server tree that publish and publish-launcher laid out, mirrored into
// an S3 bucket in the order players may see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "cmd/qvn-release/s3_target.h"
#include "platform/error.h"

namespace qvn::release_tool {

struct UploadOptions {
  std::filesystem::path root;  // the server root publish wrote
  S3Target target;
  std::int64_t part_bytes = 64 << 20;     // files larger than this go in parts of this size
  std::int64_t max_bytes_per_second = 0;  // 0: no limit
};

// The smallest part S3 accepts (but for the last part of an upload).
inline constexpr std::int64_t kMinPartBytes = 5 << 20;

// In this order, stopping at the first failure with a sentence naming the file or object at
// fault:
// - reads the tree (ReadPublishedTree): every file of every game release folder (releases/v*/)
//   and launcher release folder (launchers/v*/), hidden folders such as a publish's staging left
//   out, and the documents latest.json and launcher.json, each of which must be the
//   manifest.json of one of the folders of its kind; anything in those folders that is not a
//   regular file is refused;
// - checks the bucket answers to the credentials;
// - hashes every folder file (SHA-256) and looks at its key: an object there with the same
//   length and SHA-256 (x-amz-meta-sha256) is to be skipped; one with other bytes, or no
//   SHA-256 of ours, is a refusal before anything is sent, never replaced;
// - makes each missing one, in the tree's order (a folder's manifest.json after the files it
//   names): copied inside the bucket from an object checked in this run with the same bytes
//   (an unchanged file of an earlier release), or uploaded (in parts when larger than
//   part_bytes, continuing the multipart upload of ours to that key with the most parts, whose
//   parts are kept where their MD5 matches, and aborting the others); each checked with HEAD
//   (length and SHA-256) before the next;
// - last, latest.json and then launcher.json the same way, but replaced when their bytes
//   differ: players only ever see a document whose files are all in the bucket, checked.
// Folder files get "Cache-Control: public, max-age=31536000, immutable", latest.json and
// launcher.json "public, max-age=60"; JSON files "Content-Type: application/json", the others
// "application/octet-stream". Shows progress on a terminal. Returns a summary: each object sent,
// copied or skipped, then the counts and the body bytes sent.
[[nodiscard]] Result<std::string> Upload(const UploadOptions& options);

}  // namespace qvn::release_tool
