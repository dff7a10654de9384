/*
 * Runs ReadManifest on documents that are mostly built and signed in the test itself, and compares
 * the outcome with the exact error text or with success. The table rows each change one aspect of
 * a good document, so the error shows which check answered first. Later tests cover the key
 * length, the decoding order and the expiry, whose instant comes from globals that a test has to
 * set before it calls the reader. The fixture at the end repeats the reading on files from disk,
 * with the real clock.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/self.h"
#include "update/base64.h"
#include "update/hex.h"
#include "update/integrity.h"
#include "update/release_json_writer.h"
#include "update/test_signer.h"

namespace qvn::update {
namespace {

using testing::ReleaseText;
using testing::TestSigner;
using testing::ValidRelease;

// Spelled out again because the constant in manifest.cpp is local to that file. A change of
// wording there has to fail here.
constexpr char kSignatureFailed[] = "release signature verification failed";
constexpr char kExpired[] = "remote release metadata expired";

// The wall clock of these tests: an instant set by the test, and how often it was read.
Timestamp g_now;
// Counts up across all tests of the process, so a test that looks at it sets it to 0 first.
int g_clock_reads = 0;
// ReadManifest takes a plain function pointer, which a capturing lambda cannot become, so the
// instant and the count have to live in globals.
Timestamp FixedClock() {
  ++g_clock_reads;
  return g_now;
}

Timestamp At(const char* text) { return ParseTimestamp(text).value(); }

// Joins any payload to any signature without checking that they belong together. This is how the
// tests get well-formed envelopes that must still be refused.
std::string EnvelopeOf(std::string_view payload, const std::vector<std::uint8_t>& signature) {
  return EncodeEnvelope(update::Envelope{{payload.begin(), payload.end()}, signature});
}

std::vector<std::uint8_t> BytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// A correctly signed document padded with white space after the envelope to `size` bytes.
std::string PaddedTo(std::string document, std::size_t size) {
  // The size must not be below the document's own, or resize would cut it. The spaces lie outside
  // the signed payload, so the signature still holds and only the size limit can decide.
  document.resize(size, ' ');
  return document;
}

TEST(ReadManifest, AcceptsASignedValidRelease) {
  const TestSigner signer;
  const Release release = ValidRelease();
  for (bool check_expiry : {false, true}) {
    // This overload reads the real clock, so with the flag set the expiry of ValidRelease() has to
    // lie in the future whenever the test runs.
    auto read = ReadManifest(signer.SignRelease(release), signer.public_key(), check_expiry);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a release.
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, release);
  }
}

struct Case {
  const char* name;
  // A function rather than a text, so the static table needs no signer and each document is made
  // when its row runs.
  std::function<std::string(const TestSigner&)> document;
  const char* error;  // nullptr: accepted
};

const Case kCases[] = {
    {"document of exactly 1048576 bytes",
     [](const TestSigner& s) { return PaddedTo(s.SignRelease(ValidRelease()), 1048576); }, nullptr},
    {"document of 1048577 bytes, otherwise valid",
     [](const TestSigner& s) { return PaddedTo(s.SignRelease(ValidRelease()), 1048577); },
     kSignatureFailed},
    {"document that is not JSON", [](const TestSigner&) { return std::string("manifest"); },
     kSignatureFailed},
    {"empty document", [](const TestSigner&) { return std::string(); }, kSignatureFailed},
    {"envelope that is an array",
     [](const TestSigner&) {
       const std::string payload = ReleaseText(ValidRelease());
       return "[\"" + Base64Encode(BytesOf(payload)) + "\"]";
     },
     kSignatureFailed},
    {"envelope with text after it",
     [](const TestSigner& s) { return s.SignRelease(ValidRelease()) + "\n{}"; }, kSignatureFailed},
    {"payload that is not base64",
     [](const TestSigner& s) {
       std::string document = s.SignRelease(ValidRelease());
       // Replacing zero characters inserts the "!" just before the quote that closes the payload.
       // The search relies on the signer writing "signature" directly after it, without spaces; if
       // it were not found, replace would throw.
       document.replace(document.find("\",\"signature\""), 0, "!");
       return document;
     },
     kSignatureFailed},
    {"no signature",
     [](const TestSigner&) {
       const std::string payload = ReleaseText(ValidRelease());
       // The envelope reader does not insist on either member, so this decodes with an empty
       // signature and is refused only when no key verifies it.
       return "{\"payload\":\"" + Base64Encode(BytesOf(payload)) + "\"}";
     },
     kSignatureFailed},
    {"signature one byte short",
     [](const TestSigner& s) {
       const std::string payload = ReleaseText(ValidRelease());
       auto signature = s.Signature(payload);
       signature.pop_back();
       return EnvelopeOf(payload, signature);
     },
     kSignatureFailed},
    {"signature with a byte appended",
     [](const TestSigner& s) {
       const std::string payload = ReleaseText(ValidRelease());
       auto signature = s.Signature(payload);
       // The first 64 bytes are still the correct signature, so the row fails if the extra byte is
       // ever ignored.
       signature.push_back(0);
       return EnvelopeOf(payload, signature);
     },
     kSignatureFailed},
    {"signature by another key",
     [](const TestSigner&) {
       // The document is consistent in itself; only the public key handed to ReadManifest differs.
       // The default signer must therefore not use this seed.
       std::array<std::uint8_t, 32> seed{};
       seed.fill(7);
       return TestSigner(seed).SignRelease(ValidRelease());
     },
     kSignatureFailed},
    {"payload changed in white space only after signing",
     [](const TestSigner& s) {
       const std::string payload = ReleaseText(ValidRelease());
       // The added line break would decode to the same release, but the signature covers the bytes
       // and not their meaning.
       return EnvelopeOf(payload + "\n", s.Signature(payload));
     },
     kSignatureFailed},
    {"badly signed payload that is not JSON",
     [](const TestSigner& s) { return EnvelopeOf("not json", s.Signature("other")); },
     kSignatureFailed},
    {"envelope members in any letter case, unknown members ignored",
     [](const TestSigner& s) {
       const std::string payload = ReleaseText(ValidRelease());
       const auto signature = s.Signature(payload);
       return "{\"note\":\"x\",\"Payload\":\"" + Base64Encode(BytesOf(payload)) +
              "\",\"SIGNATURE\":\"" + Base64Encode(signature) + "\"}";
     },
     nullptr},
    {"release that fails validation",
     [](const TestSigner& s) {
       Release release = ValidRelease();
       // Both entries stay valid by themselves. Only their order is wrong, which validate() tests
       // before it looks at sizes and hashes.
       std::swap(release.Files[0], release.Files[1]);
       return s.SignRelease(release);
     },
     "unexpected release paths"},
    {"signed payload without expires, expiry not checked",
     [](const TestSigner& s) {
       return s.Sign(R"({"schema":1,"version":"1.2.3","serial":7,"files":[]})");
     },
     "invalid release metadata"},
    {"signed payload with upper-case member names and no commit",
     [](const TestSigner& s) {
       std::string text = ReleaseText(ValidRelease());
       // Each quoted name is 8 characters long. "unused" is no known member, so its value is
       // skipped and Revision stays empty, which validate() does not look at.
       text.replace(text.find("\"schema\""), 8, "\"SCHEMA\"");
       text.replace(text.find("\"serial\""), 8, "\"Serial\"");
       text.replace(text.find("\"commit\""), 8, "\"unused\"");
       return s.Sign(text);
     },
     nullptr},
};

TEST(ReadManifest, OrderOfChecksAndTheirErrors) {
  const TestSigner signer;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = ReadManifest(c.document(signer), signer.public_key(), /*check_expiry=*/false);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(ReadManifest, KeyMustBe32Bytes) {
  const TestSigner signer;
  const std::string document = signer.SignRelease(ValidRelease());
  std::vector<std::uint8_t> key(signer.public_key().begin(), signer.public_key().end());
  // Shows that the copied key works, so the refusals below come from its length alone.
  ASSERT_TRUE(ReadManifest(document, key, false).has_value());

  auto short_key = key;
  short_key.pop_back();
  auto long_key = key;
  long_key.push_back(0);
  // Lengths 31, 33 and 0. The 33-byte key matters most: 33 / 32 gives one whole key, the right
  // one, so without the list check the signature would verify.
  for (const auto& bad : {short_key, long_key, std::vector<std::uint8_t>{}}) {
    auto read = ReadManifest(document, bad, false);
    ASSERT_FALSE(read.has_value()) << bad.size();
    EXPECT_EQ(read.error().message(), kSignatureFailed);
  }
}

TEST(ReadManifest, PayloadIsDecodedOnlyAfterItsSignatureVerified) {
  const TestSigner signer;
  // In turn: no JSON at all, an array as the top value, a fraction for an integer, and a number
  // where a list belongs.
  for (const char* payload : {"not json", "[1, 2]", R"({"schema": 1.5})", R"({"files": 3})"}) {
    SCOPED_TRACE(payload);
    auto good = ReadManifest(signer.Sign(payload), signer.public_key(), false);
    ASSERT_FALSE(good.has_value());
    EXPECT_TRUE(good.error().message().starts_with("json: ")) << good.error().message();

    // The signature has the right length of 64 bytes but wrong content. If the payload were
    // decoded first, the error would start with "json: " as above.
    auto bad = ReadManifest(EnvelopeOf(payload, std::vector<std::uint8_t>(64, 1)),
                            signer.public_key(), false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), kSignatureFailed);
  }
}

TEST(ReadManifest, ExpiryIsComparedAsAnInstant) {
  const TestSigner signer;
  Release release = ValidRelease();
  release.Expires = At("2030-06-01T12:00:00Z");
  const std::string document = signer.SignRelease(release);
  // A document that wrote the same instant with an offset.
  std::string text = ReleaseText(release);
  // 14:00 at +02:00 is 12:00 UTC. The 20 is the length of the replaced text, and the signing has
  // to follow the edit because it covers the changed bytes.
  text.replace(text.find("2030-06-01T12:00:00Z"), 20, "2030-06-01T14:00:00+02:00");
  const std::string offset_document = signer.Sign(text);

  const struct {
    const char* now;
    const char* error;
  } cases[] = {
      {"2030-06-01T12:00:00Z", kExpired},           // equal: expired
      {"2030-06-01T11:59:59Z", nullptr},            // one second before: accepted
      {"2030-06-01T11:59:59.999999999Z", nullptr},  // the last nanosecond before
      {"2030-06-01T12:00:00.000000001Z", kExpired},
      {"2031-01-01T00:00:00Z", kExpired},
  };
  for (const auto& c : cases) {
    for (const std::string* doc : {&document, &offset_document}) {
      SCOPED_TRACE(std::string(c.now) + (doc == &document ? " Z" : " +02:00"));
      g_now = At(c.now);
      auto read = ReadManifest(*doc, signer.public_key(), true, &FixedClock);
      if (c.error == nullptr) {
        EXPECT_TRUE(read.has_value()) << read.error().message();
      } else {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), c.error);
      }
    }
  }
}

TEST(ReadManifest, WithoutTheFlagTheClockIsNotReadAndExpiryIgnored) {
  const TestSigner signer;
  Release release = ValidRelease();
  release.Expires = At("2001-01-01T00:00:00Z");
  g_now = At("2030-01-01T00:00:00Z");
  g_clock_reads = 0;
  auto read = ReadManifest(signer.SignRelease(release), signer.public_key(), false, &FixedClock);
  EXPECT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(g_clock_reads, 0);
}

TEST(ReadManifest, ExpiryComesBeforeValidation) {
  const TestSigner signer;
  g_now = At("2030-01-01T00:00:00Z");

  // No "expires": expired with the flag, invalid metadata without it.
  std::string text = ReleaseText(ValidRelease());
  const auto at = text.find("\"expires\"");
  // Removes the member's whole line with its line break. What remains must still be valid JSON,
  // since both errors expected below arise after decoding.
  text.erase(at, text.find('\n', at) - at + 1);
  ASSERT_EQ(text.find("expires"), std::string::npos);
  // The absent expiry leaves the zero instant, which is not later than 2030. Without the flag,
  // validate() is what refuses it.
  auto with_flag = ReadManifest(signer.Sign(text), signer.public_key(), true, &FixedClock);
  ASSERT_FALSE(with_flag.has_value());
  EXPECT_EQ(with_flag.error().message(), kExpired);
  auto without_flag = ReadManifest(signer.Sign(text), signer.public_key(), false, &FixedClock);
  ASSERT_FALSE(without_flag.has_value());
  EXPECT_EQ(without_flag.error().message(), "invalid release metadata");

  // Expired and invalid in another way: the expiry is reported.
  Release release = ValidRelease();
  // Alone this would give "invalid release metadata", so the expiry text shows which check ran
  // first.
  release.Schema = 2;
  release.Expires = At("2020-01-01T00:00:00Z");
  auto both = ReadManifest(signer.SignRelease(release), signer.public_key(), true, &FixedClock);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), kExpired);
}

// Manifests made by an independent signer (update/testdata/vectors), with the results its
// README lists. The build copies them beside this program; without them the tests fail.
class Vectors : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test reads with an empty key.
    ASSERT_TRUE(std::filesystem::is_directory(dir_))
        << "the interop vectors are missing: no folder " << PathToUtf8(dir_);
    auto key = HexDecode(Trimmed(Slurp("release-key.hex")));
    ASSERT_TRUE(key.has_value()) << "release-key.hex does not hold a key";
    key_ = *key;
  }
  std::string Slurp(const char* name) const {
    // Binary mode keeps the bytes as they are on every platform, which the chunk checks on the
    // pack need. A file that does not open records a failure and yields an empty text.
    std::ifstream in(dir_ / name, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << "cannot open the interop vector " << PathToUtf8(dir_ / name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  Result<Release> Read(const char* name, bool check_expiry) const {
    return ReadManifest(Slurp(name), key_, check_expiry);
  }

  // Found from the program's own location, so the tests do not depend on the working directory.
  const std::filesystem::path dir_ = ExecutablePath().value().parent_path() / QVN_VECTORS_DIR;
  std::vector<std::uint8_t> key_;
};

TEST_F(Vectors, ReadAsTheirReadmeSays) {
  const struct {
    const char* file;
    const char* with_expiry;
    const char* without_expiry;
  } cases[] = {
      {"valid.manifest.json", nullptr, nullptr},
      {"expired.manifest.json", kExpired, nullptr},
      {"wrong-key.manifest.json", kSignatureFailed, kSignatureFailed},
      {"uppercase-members.manifest.json", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    for (bool check_expiry : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (check_expiry ? " with expiry" : " without expiry"));
      const char* error = check_expiry ? c.with_expiry : c.without_expiry;
      auto read = Read(c.file, check_expiry);
      if (error == nullptr) {
        EXPECT_TRUE(read.has_value()) << read.error().message();
      } else {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), error);
      }
    }
  }
}

TEST_F(Vectors, ValidManifestDescribesItsFiles) {
  auto read = Read("valid.manifest.json", true);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->Version, "1.3.0");
  EXPECT_EQ(read->Serial, 8);
  EXPECT_EQ(read->Revision, "0f1e2d3c");
  EXPECT_EQ(read->Expires, At("2099-12-31T22:59:59Z"));
  // Stops the test on a mismatch, since the lines below index into the lists.
  ASSERT_EQ(read->Files.size(), 2u);
  ASSERT_EQ(read->Files[1].Chunks.size(), 3u);
  EXPECT_EQ(read->Files[1].Chunks[0].Bytes, 2048);
  EXPECT_EQ(read->Files[1].Chunks[1].Bytes, 2048);
  // 2048 + 2048 + 904 = 5000, which is also the file's Bytes, or validate() would have refused the
  // release.
  EXPECT_EQ(read->Files[1].Chunks[2].Bytes, 904);

  const std::string pack = Slurp("game.pck");
  std::size_t offset = 0;
  for (const File& file : read->Files) {
    EXPECT_TRUE(CheckFile(dir_ / file.Name, file).has_value()) << file.Name;
  }
  for (const Chunk& chunk : read->Files[1].Chunks) {
    // Chunks carry no position, so the start is the sum of the lengths before: 0, 2048, then 4096.
    // The pack must hold all 5000 bytes, as subspan requires a range inside it.
    const auto piece = std::as_bytes(std::span(pack)).subspan(offset, chunk.Bytes);
    EXPECT_TRUE(matches(piece, chunk)) << offset;
    offset += static_cast<std::size_t>(chunk.Bytes);
  }

  auto upper = Read("uppercase-members.manifest.json", true);
  ASSERT_TRUE(upper.has_value()) << upper.error().message();
  EXPECT_EQ(upper->Files, read->Files);
  EXPECT_EQ(upper->Serial, 8);
}

}  // namespace
}  // namespace qvn::update
