#include "cmd/qvn-release/s3_target.h"

#include <cstdlib>

namespace qvn::release_tool {
namespace {

// Compared as ASCII ranges, so the answer does not depend on the locale, and a byte of a
// multi-byte UTF-8 character matches none of the three.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return IsLower(c) || (c >= 'A' && c <= 'Z'); }

bool ValidBucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!IsLower(c) && !IsDigit(c) && c != '.' && c != '-') return false;
  }
  const auto edge = [](char c) { return IsLower(c) || IsDigit(c); };
  // front() and back() need a non-empty name, which the size check above ensures. Dots and hyphens
  // pass inside a name but not at its ends: "my.bucket-1" is accepted, "-ab" is not.
  return edge(bucket.front()) && edge(bucket.back()) && bucket.find("..") == bucket.npos;
}

// Parts of letters, digits and "._-", none empty or made of dots only: keys that need no
// escaping in a URL and that no server normalises into another path.
bool ValidPrefix(std::string_view prefix) {
  std::size_t start = 0;
  // Also runs when start equals the size, so that a trailing slash yields a last, empty part and
  // is refused: for "a/" the second round starts at 2. An empty prefix fails the same way in the
  // first round.
  while (start <= prefix.size()) {
    std::size_t end = prefix.find('/', start);
    if (end == prefix.npos) end = prefix.size();
    const std::string_view part = prefix.substr(start, end - start);
    if (part.empty() || part.find_first_not_of('.') == part.npos) return false;
    for (char c : part) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '.' && c != '_' && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

bool LoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  std::size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++dots;
      digits = 0;
    } else if (IsDigit(c)) {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3 && digits >= 1 && digits <= 3;
}

Result<std::string> CheckEndpoint(std::string endpoint) {
  const bool https = endpoint.starts_with("https://");
  const bool http = endpoint.starts_with("http://");
  const std::size_t scheme = https ? 8 : http ? 7 : 0;
  while (endpoint.size() > scheme && endpoint.back() == '/') endpoint.pop_back();
  const std::string_view authority = std::string_view(endpoint).substr(scheme);
  if (!https && !http) {
    return Fail("the endpoint " + endpoint + " is not an https:// URL");
  }
  if (authority.empty() || authority.find_first_of("/?#@ ") != authority.npos) {
    return Fail("the endpoint " + endpoint +
                " is not scheme://host[:port] (no path, no user, no query)");
  }
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') == host.npos ? host.size() : host.find(']') + 1);
  } else if (const auto colon = host.rfind(':'); colon != host.npos) {
    host = host.substr(0, colon);
  }
  if (http && !LoopbackHost(host)) {
    return Fail("the endpoint " + endpoint +
                " is plain http://, which is accepted for a loopback address only: use https://");
  }
  return endpoint;
}

// Dots, slashes and colons are refused, so a region stays a single label when it is put into the
// default endpoint's host name.
bool ValidRegion(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  for (char c : region) {
    if (!IsLower(c) && !IsDigit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The order of `names` is their precedence. A variable set to "" counts as unset, and an empty
// result means that none had a value.
std::string FirstSet(const GetEnvironment& environment, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = environment(name); value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace

// With prefix "a/b" an empty path gives "a/b/". Upload lists pending uploads by that text, and its
// final slash keeps keys such as "a/bc/x" out.
std::string S3Target::Key(std::string_view tree_path) const {
  return prefix.empty() ? std::string(tree_path) : prefix + "/" + std::string(tree_path);
}

// Expects a full key as Key returns it: the prefix is not added here.
std::string S3Target::Name(std::string_view key) const {
  return "s3://" + bucket + "/" + std::string(key);
}

std::optional<std::string> ProcessEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may overwrite the text getenv points
  // to.
  return std::string(value);
}

Result<S3Target> MakeS3Target(std::string_view to, std::string_view endpoint,
                              std::string_view region, const GetEnvironment& environment) {
  S3Target target;
  constexpr std::string_view kScheme = "s3://";
  if (!to.starts_with(kScheme)) {
    return Fail("--to " + std::string(to) + " is not s3://BUCKET[/PREFIX]");
  }
  std::string_view rest = to.substr(kScheme.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // "my.bucket-1/game/live" splits at its first slash into "my.bucket-1" and "game/live". Without
  // a slash, substr(0, npos) takes everything as the bucket and the prefix stays empty.
  const auto slash = rest.find('/');
  target.bucket = std::string(rest.substr(0, slash));
  if (slash != rest.npos) target.prefix = std::string(rest.substr(slash + 1));
  if (!ValidBucket(target.bucket)) {
    return Fail("--to " + std::string(to) + ": " + target.bucket +
                " is not a bucket name (3 to 63 lowercase letters, digits, dots and hyphens)");
  }
  // An empty prefix means the root of the bucket, but ValidPrefix would refuse it, so it is not
  // asked.
  if (!target.prefix.empty() && !ValidPrefix(target.prefix)) {
    return Fail("--to " + std::string(to) + ": the prefix " + target.prefix +
                " may hold only letters, digits and \"._-/\", with no empty or dot-only parts");
  }

  target.region = region.empty() ? FirstSet(environment, {"AWS_REGION", "AWS_DEFAULT_REGION"})
                                 : std::string(region);
  if (target.region.empty()) target.region = "us-east-1";
  if (!ValidRegion(target.region)) {
    return Fail("the region " + target.region + " is not a region name");
  }
  std::string chosen = endpoint.empty()
                           ? FirstSet(environment, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"})
                           : std::string(endpoint);
  if (chosen.empty()) chosen = "https://s3." + target.region + ".amazonaws.com";
  auto checked = CheckEndpoint(std::move(chosen));
  if (!checked) return Fail(checked.error());
  target.endpoint = std::move(*checked);

  return target;
}

Result<S3Credentials> ReadS3Credentials(const GetEnvironment& environment) {
  S3Credentials credentials;
  credentials.access_key = FirstSet(environment, {"AWS_ACCESS_KEY_ID"});
  credentials.secret_key = FirstSet(environment, {"AWS_SECRET_ACCESS_KEY"});
  credentials.session_token = FirstSet(environment, {"AWS_SESSION_TOKEN"});
  if (credentials.access_key.empty() || credentials.secret_key.empty()) {
    return Fail(
        "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN "
        "for temporary ones) in the environment");
  }
  // A line break in a credential would end up in a request header.
  for (const std::string* value :
       {&credentials.access_key, &credentials.secret_key, &credentials.session_token}) {
    if (value->find_first_of("\r\n") != value->npos) {
      return Fail("a credential in the environment holds a line break");
    }
  }
  return credentials;
}

}  // namespace qvn::release_tool
