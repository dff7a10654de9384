// A one-node Ceph with its S3 gateway (radosgw) on loopback for tests and benchmarks (Linux),
// started by tests/servers/start-ceph in a folder of its own and stopped by stop-ceph when the
// object is destroyed. Requests to it go through the curl program, signed with its own SigV4,
// so that what the tests check is read independently of the release tool's S3 client.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tests/support/temp_dir.h"

namespace qvn::testing {

struct S3Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class CephServer {
 public:
  // Starts the cluster and makes an S3 user (about 15 s from nothing).
  [[nodiscard]] static Result<std::unique_ptr<CephServer>> Start();
  ~CephServer();
  CephServer(const CephServer&) = delete;
  CephServer& operator=(const CephServer&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& url() const { return url_; }
  const std::string& region() const { return region_; }
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  int port() const;

  // This process's environment with the user's credentials and region in AWS_* variables.
  std::vector<std::string> Environment() const;

  // A signed request for `path` ("/bucket/key?query") with curl: `body` is sent when given.
  // Unsigned (anonymous) when `sign` is false, as a CDN's edge reads a public bucket.
  [[nodiscard]] Result<S3Answer> Request(const std::string& method, const std::string& path,
                                         const std::vector<std::string>& headers = {},
                                         const std::optional<std::string>& body = std::nullopt,
                                         bool sign = true) const;

  // Creates `bucket`; with `public_read`, gives it a policy that lets anyone read its objects
  // (and nothing else), as a bucket behind a CDN has.
  [[nodiscard]] Status CreateBucket(const std::string& bucket, bool public_read = false) const;

 private:
  CephServer() = default;
  TempDir parent_{"qvn-ceph"};
  std::filesystem::path dir_;
  std::string url_, region_, access_key_, secret_key_;
  mutable int requests_ = 0;
};

}  // namespace qvn::testing
