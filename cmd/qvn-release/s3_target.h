// Where `qvn-release upload` sends a server tree: a bucket (and a key prefix in it) on an S3
// endpoint, with the credentials and region from the command line or the environment. Checked
// here, before any request, so that a typo never reaches a server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvn::release_tool {

struct S3Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty without temporary credentials
};

struct S3Target {
  std::string endpoint;  // "https://host[:port]" (or "http://" on loopback), no trailing '/'
  std::string region;
  std::string bucket;
  std::string prefix;  // "" or "a/b": keys are prefix + "/" + path in the server tree
  S3Credentials credentials;

  // The object key of a path in the server tree ("releases/v1.2.0/game.pck").
  std::string Key(std::string_view tree_path) const;
  // "s3://bucket/key", for messages.
  std::string Name(std::string_view key) const;
};

// Reads an environment variable; nullopt when it is not set.
using GetEnvironment = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> ProcessEnvironment(const char* name);

// Builds the target from `to` ("s3://BUCKET[/PREFIX]"), `endpoint` and `region` (empty: from
// AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL, and AWS_REGION or AWS_DEFAULT_REGION; the region
// defaults to us-east-1 and the endpoint to that region's AWS endpoint); no credentials yet. A
// bucket is a DNS-style name
// (3 to 63 lowercase letters, digits, dots and hyphens); a prefix is made of letters, digits
// and ". _ - /" with no empty or dot-only parts; an endpoint is https://, or http:// to a
// loopback address (127.x.x.x, [::1], localhost) only, with no path. Errors are sentences that
// name the value at fault.
[[nodiscard]] Result<S3Target> MakeS3Target(std::string_view to, std::string_view endpoint,
                                            std::string_view region,
                                            const GetEnvironment& environment);

// The credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN; fails,
// never quoting a value, when the first two are not both set or one holds a line break.
[[nodiscard]] Result<S3Credentials> ReadS3Credentials(const GetEnvironment& environment);

}  // namespace qvn::release_tool
