/*
 * Runs the target and credential builders on fixed text and made-up environments, so neither the
 * machine's own variables nor a network can change a result. Accepted and refused inputs are kept
 * in tables, where a new rule is covered by adding a row. Refusals are matched by a piece of their
 * message, which ties these tests to the wording of the errors and shows which check fired.
 */
#include "cmd/qvn-release/s3_target.h"

#include <gtest/gtest.h>

#include <map>

namespace qvn::release_tool {
namespace {

// The lambda holds its own copy of the map, so it stays valid after With returns. A name missing
// from the map gives nullopt, while one mapped to "" gives an empty string, as ProcessEnvironment
// does for the real variables.
GetEnvironment With(std::map<std::string, std::string> variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(S3Target, AcceptsBucketsPrefixesAndEndpoints) {
  struct Case {
    const char* to;
    const char* endpoint;
    const char* bucket;
    const char* prefix;
    // Differs from `endpoint` where normalising changes it: the second row loses its trailing
    // slash and keeps its port.
    const char* endpoint_out;
  };
  const Case cases[] = {
      {"s3://releases", "https://s3.example.com", "releases", "", "https://s3.example.com"},
      {"s3://my.bucket-1/game/live/", "https://s3.example.com:8443/", "my.bucket-1", "game/live",
       "https://s3.example.com:8443"},
      {"s3://abc/x_y.z", "http://127.0.0.1:7480", "abc", "x_y.z", "http://127.0.0.1:7480"},
      {"s3://abc", "http://localhost", "abc", "", "http://localhost"},
      {"s3://abc", "http://[::1]:80", "abc", "", "http://[::1]:80"},
  };
  for (const Case& c : cases) {
    auto target = MakeS3Target(c.to, c.endpoint, "eu-west-3", With({}));
    // ASSERT leaves the test at the first refusal, since the lines below dereference the target.
    // error() is evaluated only when the assertion fails.
    ASSERT_TRUE(target) << c.to << ": " << target.error().message();
    EXPECT_EQ(target->bucket, c.bucket);
    EXPECT_EQ(target->prefix, c.prefix);
    EXPECT_EQ(target->endpoint, c.endpoint_out);
    EXPECT_EQ(target->region, "eu-west-3");
  }
}

TEST(S3Target, KeysAndNamesCarryThePrefix) {
  auto plain = MakeS3Target("s3://bkt", "https://h", "r", With({}));
  auto prefixed = MakeS3Target("s3://bkt/a/b", "https://h", "r", With({}));
  ASSERT_TRUE(plain && prefixed);
  EXPECT_EQ(plain->Key("releases/v1.0.0/game.pck"), "releases/v1.0.0/game.pck");
  EXPECT_EQ(prefixed->Key("releases/v1.0.0/game.pck"), "a/b/releases/v1.0.0/game.pck");
  // The form Upload uses to list pending uploads: the prefix with its slash and nothing after it.
  EXPECT_EQ(prefixed->Key(""), "a/b/");
  // Name is given a key that already has the prefix, so "a/b" must appear once.
  EXPECT_EQ(prefixed->Name("a/b/x"), "s3://bkt/a/b/x");
}

TEST(S3Target, RefusesWhatCouldReachAnotherPlace) {
  struct Case {
    const char* to;
    const char* endpoint;
    const char* words;
  };
  const Case cases[] = {
      {"https://bkt", "https://h", "is not s3://BUCKET"},
      {"s3://", "https://h", "is not a bucket name"},
      {"s3://ab", "https://h", "is not a bucket name"},
      {"s3://Upper", "https://h", "is not a bucket name"},
      {"s3://a..b", "https://h", "is not a bucket name"},
      {"s3://-ab", "https://h", "is not a bucket name"},
      {"s3://bkt/../x", "https://h", "the prefix ../x"},
      {"s3://bkt/a//b", "https://h", "the prefix a//b"},
      {"s3://bkt/a b", "https://h", "the prefix a b"},
      {"s3://bkt/a?b", "https://h", "the prefix a?b"},
      {"s3://bkt/a%2Fb", "https://h", "the prefix a%2Fb"},
      {"s3://bkt", "ftp://h", "is not an https:// URL"},
      {"s3://bkt", "h.example.com", "is not an https:// URL"},
      {"s3://bkt", "http://s3.example.com", "loopback address only"},
      {"s3://bkt", "http://127.0.0.1.example.com", "loopback address only"},
      {"s3://bkt", "http://128.0.0.1", "loopback address only"},
      {"s3://bkt", "http://localhost@evil.example", "no path, no user"},
      {"s3://bkt", "https://h/path", "no path, no user"},
      {"s3://bkt", "https://", "no path, no user"},
  };
  for (const Case& c : cases) {
    // The empty region falls back to us-east-1, which is valid, so a refusal here comes from the
    // bucket, prefix or endpoint.
    auto target = MakeS3Target(c.to, c.endpoint, "", With({}));
    ASSERT_FALSE(target) << c.to << " " << c.endpoint;
    EXPECT_NE(target.error().message().find(c.words), std::string::npos)
        << target.error().message();
  }
  // The other values are valid, so the capital letters and the space in the region cause this
  // refusal.
  EXPECT_FALSE(MakeS3Target("s3://bkt", "https://h", "Bad Region", With({})));
}

TEST(S3Target, EndpointAndRegionFallBackToTheEnvironment) {
  auto defaults = MakeS3Target("s3://bkt", "", "", With({}));
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->region, "us-east-1");
  EXPECT_EQ(defaults->endpoint, "https://s3.us-east-1.amazonaws.com");

  // AWS_REGION is absent, so the second name in the region list is used. Both endpoint variables
  // are set, and the S3-specific one must win over the general one.
  auto from_environment = MakeS3Target("s3://bkt", "", "",
                                       With({{"AWS_DEFAULT_REGION", "eu-north-1"},
                                             {"AWS_ENDPOINT_URL", "https://general.example"},
                                             {"AWS_ENDPOINT_URL_S3", "https://s3only.example"}}));
  ASSERT_TRUE(from_environment);
  EXPECT_EQ(from_environment->region, "eu-north-1");
  EXPECT_EQ(from_environment->endpoint, "https://s3only.example");

  // Both variables hold valid values, so only precedence can make the given ones come out.
  auto options_win =
      MakeS3Target("s3://bkt", "https://given", "given-1",
                   With({{"AWS_REGION", "env-1"}, {"AWS_ENDPOINT_URL", "https://env.example"}}));
  ASSERT_TRUE(options_win);
  EXPECT_EQ(options_win->region, "given-1");
  EXPECT_EQ(options_win->endpoint, "https://given");
}

TEST(S3Credentials, ComeFromTheEnvironmentAndAreNeverQuoted) {
  auto full = ReadS3Credentials(With({{"AWS_ACCESS_KEY_ID", "AKID"},
                                      {"AWS_SECRET_ACCESS_KEY", "se:cret"},
                                      {"AWS_SESSION_TOKEN", "tok"}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_key, "AKID");
  EXPECT_EQ(full->secret_key, "se:cret");
  EXPECT_EQ(full->session_token, "tok");

  // The first call lacks the secret key altogether; the next has an access key set to "", which
  // must count as missing too.
  EXPECT_FALSE(ReadS3Credentials(With({{"AWS_ACCESS_KEY_ID", "AKID"}})));
  EXPECT_FALSE(
      ReadS3Credentials(With({{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", "s"}})));
  auto broken = ReadS3Credentials(
      With({{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "secret\r\nX-Evil: 1"}}));
  ASSERT_FALSE(broken);
  // The search is for the start of the value, in lower case, so an error text that used the word
  // "secret" itself would fail here as well.
  EXPECT_EQ(broken.error().message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qvn::release_tool
