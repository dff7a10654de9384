// The S3 requests `qvn-release upload` makes, through libcurl, signed with AWS Signature
// Version 4 by libcurl itself (CURLOPT_AWS_SIGV4). Path-style URLs (endpoint/bucket/key), so
// that any S3 server works without a DNS name per bucket. Every request carries the SHA-256 of
// its body in the signed x-amz-content-sha256 header: the server refuses a body that does not
// match it, so bytes damaged on the way never land. One connection, kept open between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/qvn-release/s3_target.h"
#include "platform/error.h"

namespace qvn::release_tool {

// What HEAD says of an object: its length and the SHA-256 the upload kept in its metadata
// (x-amz-meta-sha256, empty when the object has none).
struct S3Object {
  std::int64_t length = 0;
  std::string sha256;
  std::string cache_control;
  std::string content_type;
};

// Headers an object keeps.
struct S3ObjectHeaders {
  std::string content_type;
  std::string cache_control;
  std::string sha256;  // 64 lowercase hex digits, kept as x-amz-meta-sha256
};

struct S3Part {
  int number = 0;
  std::int64_t size = 0;
  std::string etag;  // without quotes
};

struct S3PendingUpload {
  std::string key;
  std::string upload_id;
  std::string initiated;  // ISO 8601 as the server wrote it; sorts by time
};

// Called with the body bytes sent so far in the current request.
using SendProgress = std::function<void(std::int64_t sent)>;

class S3Client {
 public:
  // A client for `target`; `max_bytes_per_second` limits the upload rate (0: no limit).
  [[nodiscard]] static Result<S3Client> Open(const S3Target& target,
                                             std::int64_t max_bytes_per_second);
  S3Client(S3Client&&) noexcept;
  S3Client& operator=(S3Client&&) noexcept;
  ~S3Client();

  // Fails with a sentence for a missing bucket, refused credentials, a clock too far off, or an
  // unreachable endpoint; passes when the bucket answers to these credentials.
  [[nodiscard]] Status CheckBucket();

  // The object at `key`, or nullopt when there is none.
  [[nodiscard]] Result<std::optional<S3Object>> Head(const std::string& key);

  // Stores `body` as the object at `key` in one request.
  [[nodiscard]] Status Put(const std::string& key, std::span<const std::byte> body,
                           const S3ObjectHeaders& headers, const SendProgress& progress);

  // Makes the object at `key` a copy of the one at `source` (up to 5 GiB) with these headers,
  // inside the bucket; `source` may be `key` itself, to set its headers.
  [[nodiscard]] Status Copy(const std::string& key, const std::string& source,
                            const S3ObjectHeaders& headers);

  // Multipart uploads: started with the object's headers, filled part by part (numbers 1 to
  // 10000, each but the last at least 5 MiB), completed or aborted.
  [[nodiscard]] Result<std::string> StartMultipart(const std::string& key,
                                                   const S3ObjectHeaders& headers);
  [[nodiscard]] Result<std::string> PutPart(const std::string& key, const std::string& upload_id,
                                            int number, std::span<const std::byte> body,
                                            const SendProgress& progress);
  [[nodiscard]] Result<std::vector<S3Part>> ListParts(const std::string& key,
                                                      const std::string& upload_id);
  [[nodiscard]] Status CompleteMultipart(const std::string& key, const std::string& upload_id,
                                         const std::vector<S3Part>& parts);
  [[nodiscard]] Status AbortMultipart(const std::string& key, const std::string& upload_id);
  // Multipart uploads not completed nor aborted whose keys start with `prefix`.
  [[nodiscard]] Result<std::vector<S3PendingUpload>> ListPendingUploads(const std::string& prefix);

  // Body bytes handed to the connection so far, retries included.
  std::int64_t BodyBytesSent() const;

 private:
  struct Impl;
  explicit S3Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `text` escaped for a URL path or query as SigV4 requires: letters, digits and "-._~" kept
// (and '/' too when `keep_slash`), every other byte as %XX in upper case.
std::string UriEncode(std::string_view text, bool keep_slash);

}  // namespace qvn::release_tool
