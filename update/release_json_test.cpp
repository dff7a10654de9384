/*
 * Tests the decoders of the release and the envelope from JSON text to the decoded record or the
 * refusal. Both encoders also write records that are read back, which ties the two directions
 * together. The reading rules run as tables of documents, each row decoded into a record of its
 * own, so no row depends on another. Where a refusal's text is checked, only its "json: " prefix
 * counts, so the rest of the wording may change freely.
 */
#include "update/release_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "update/release_json_writer.h"
#include "update/test_signer.h"

namespace qvn::update {
namespace {

// The two hashes differ so that a file's hash landing in its chunk, or the other way round, would
// show.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Uses EXPECT because ASSERT macros need a function that returns void. After a failure the zero
// release is returned, so the caller goes on and its own comparison fails too.
Release MustDecode(const std::string& document) {
  auto release = DecodeRelease(document);
  EXPECT_TRUE(release.has_value()) << document << "\n" << release.error().message();
  return release.value_or(Release{});
}

TEST(ReleaseJson, WrittenReleaseReadsBackEqual) {
  const Release release = testing::ValidRelease();
  EXPECT_EQ(MustDecode(testing::ReleaseText(release)), release);

  // With its chunks cleared the second file is written without the "chunks" key, and reading that
  // absence must give the empty list again.
  Release no_chunks = release;
  no_chunks.Files[1].Chunks.clear();
  const std::string text = testing::ReleaseText(no_chunks);
  EXPECT_EQ(text.find("chunks"), std::string::npos);
  EXPECT_EQ(MustDecode(text), no_chunks);
}

// One document that must decode. The check runs only after decoding succeeded, so it may use the
// release without testing for an error.
struct AcceptedCase {
  const char* name;
  std::string document;
  std::function<void(const Release&)> check;
};

TEST(ReleaseJson, ReadingRules) {
  const AcceptedCase cases[] = {
      {"member names ignore letter case",
       R"({"SCHEMA": 1, "Version": "1.2.3", "sErIaL": 4, "COMMIT": "x", "EXPIRES": "2099-01-01T00:00:00Z",
           "Files": [{"NAME": "game.exe", "BYTES": 5, "SHA256": ")" +
           kHashA + R"(", "CHUNKS": [{"Bytes": 5, "Sha256": ")" + kHashB + R"("}]}]})",
       [](const Release& r) {
         EXPECT_EQ(r.Schema, 1);
         EXPECT_EQ(r.Version, "1.2.3");
         EXPECT_EQ(r.Serial, 4);
         // "commit" is the one key here whose field has another name, Revision.
         EXPECT_EQ(r.Revision, "x");
         EXPECT_FALSE(r.Expires.IsZero());
         ASSERT_EQ(r.Files.size(), 1u);
         EXPECT_EQ(r.Files[0].Name, "game.exe");
         EXPECT_EQ(r.Files[0].Bytes, 5);
         EXPECT_EQ(r.Files[0].Hash, kHashA);
         ASSERT_EQ(r.Files[0].Chunks.size(), 1u);
         EXPECT_EQ(r.Files[0].Chunks[0].Bytes, 5);
         EXPECT_EQ(r.Files[0].Chunks[0].Hash, kHashB);
       }},
      {"a later member replaces an earlier one of the same key",
       R"({"serial": 1, "Serial": 2, "version": "1.0.0", "SERIAL": 3, "version": "2.0.0"})",
       [](const Release& r) {
         // The three spellings of "serial" count as one key, so 1, 2 and 3 are taken in document
         // order and 3 stays.
         EXPECT_EQ(r.Serial, 3);
         EXPECT_EQ(r.Version, "2.0.0");
       }},
      {"a later list replaces the earlier list whole",
       R"({"files": [{"name": "a"}, {"name": "b"}], "files": [{"bytes": 9}]})",
       [](const Release& r) {
         // Merging entry by entry would leave two files, the first still named "a". One file with
         // an empty name proves that the second list started afresh.
         ASSERT_EQ(r.Files.size(), 1u);
         EXPECT_EQ(r.Files[0].Name, "");
         EXPECT_EQ(r.Files[0].Bytes, 9);
       }},
      {"unknown members are ignored whatever they hold, known keys inside them included",
       R"({"extra": {"schema": 5, "files": [1, 2.5, {"serial": "x"}], "deep": [[[[{}]]]]},
           "size": 1.5e300, "huge": 123456789012345678901234567890, "flag": true, "none": null,
           "list": ["files", {"serial": 99}], "schema": 1, "files": [{"name": "game.exe",
           "mode": 493, "chunks": [{"offset": 0.5, "bytes": 1}]}]})",
       [](const Release& r) {
         EXPECT_EQ(r.Schema, 1);
         // Neither the "x" nor the 99 held inside ignored members may reach the release. Had the
         // "x" been read as a serial, the document would have been refused instead.
         EXPECT_EQ(r.Serial, 0);
         ASSERT_EQ(r.Files.size(), 1u);
         EXPECT_EQ(r.Files[0].Name, "game.exe");
         ASSERT_EQ(r.Files[0].Chunks.size(), 1u);
         // Skipping works at depth too: "mode" in a file and the fractional "offset" in a chunk do
         // no harm to the known members beside them.
         EXPECT_EQ(r.Files[0].Chunks[0].Bytes, 1);
       }},
      {"null and absent members leave zero values",
       R"({"schema": null, "version": null, "serial": null, "commit": null, "expires": null,
           "files": [null, {"name": null, "bytes": null, "sha256": null, "chunks": null}]})",
       [](const Release& r) {
         EXPECT_EQ(r.Schema, 0);
         EXPECT_EQ(r.Serial, 0);
         EXPECT_TRUE(r.Version.empty());
         EXPECT_TRUE(r.Expires.IsZero());
         // A null element still takes its place in the list, so the count is two and later files
         // keep their positions.
         ASSERT_EQ(r.Files.size(), 2u);
         EXPECT_EQ(r.Files[0], File{});
         EXPECT_EQ(r.Files[1], File{});
       }},
      {"a null chunk is a zero chunk", R"({"files": [{"chunks": [{"bytes": 3}, null]}]})",
       [](const Release& r) {
         ASSERT_EQ(r.Files.size(), 1u);
         ASSERT_EQ(r.Files[0].Chunks.size(), 2u);
         EXPECT_EQ(r.Files[0].Chunks[1], Chunk{});
       }},
      {"null after a value keeps the value", R"({"serial": 5, "serial": null})",
       [](const Release& r) { EXPECT_EQ(r.Serial, 5); }},
      {"the signed 64-bit range is accepted at both ends",
       R"({"schema": -9223372036854775808, "serial": 9223372036854775807})",
       [](const Release& r) {
         // Decoding checks only that the number fits, so even a negative schema passes here.
         EXPECT_EQ(r.Schema, INT64_MIN);
         EXPECT_EQ(r.Serial, INT64_MAX);
       }},
      {"a null document is the zero release", "null",
       [](const Release& r) { EXPECT_EQ(r, Release{}); }},
      {"white space around the value", " \t\r\n{}\n\n ",
       [](const Release& r) { EXPECT_EQ(r, Release{}); }},
      {"expires is held as an instant", R"({"expires": "2030-01-01T02:00:00+02:00"})",
       [](const Release& r) { EXPECT_EQ(FormatTimestamp(r.Expires), "2030-01-01T00:00:00Z"); }},
  };
  for (const auto& c : cases) {
    // Names the row in failures raised inside its check as well, where the row is otherwise
    // unknown.
    SCOPED_TRACE(c.name);
    auto release = DecodeRelease(c.document);
    ASSERT_TRUE(release.has_value()) << release.error().message();
    c.check(*release);
  }
}

// Numbers are judged by how they are written, not by value: 1.0 and 1e2 are whole yet refused.
// 9223372036854775808 is one past the signed maximum, and 18446744073709551615 fits an unsigned
// 64-bit integer, so it must not wrap round to -1. 2099 is no leap year, so it has no 29 February.
TEST(ReleaseJson, UndecodableDocuments) {
  const std::pair<const char*, const char*> cases[] = {
      {"integer with a fraction", R"({"schema": 1.0})"},
      {"integer with an exponent", R"({"serial": 1e2})"},
      {"integer above the 64-bit range", R"({"serial": 9223372036854775808})"},
      {"integer below the 64-bit range", R"({"serial": -9223372036854775809})"},
      {"integer as a string", R"({"schema": "1"})"},
      {"boolean for an integer", R"({"schema": true})"},
      {"number for a text", R"({"version": 123})"},
      {"object for a text", R"({"commit": {}})"},
      {"array for a text", R"({"version": ["1.2.3"]})"},
      {"object for the file list", R"({"files": {"name": "game.exe"}})"},
      {"number as a file", R"({"files": [1]})"},
      {"string as a chunk", R"({"files": [{"chunks": ["x"]}]})"},
      {"file bytes with a fraction", R"({"files": [{"bytes": 10.5}]})"},
      {"chunk bytes out of range", R"({"files": [{"chunks": [{"bytes": 18446744073709551615}]}]})"},
      {"expires without an offset", R"({"expires": "2099-12-31T23:59:59"})"},
      {"expires as a number", R"({"expires": 4102444799})"},
      {"expires on a day that does not exist", R"({"expires": "2099-02-29T00:00:00Z"})"},
      {"a second top-level value", R"({} {})"},
      {"text after the value", R"({"schema": 1} x)"},
      {"an array at the top", R"([])"},
      {"a string at the top", R"("release")"},
      {"a number at the top", R"(1)"},
      {"an empty document", ""},
      {"only white space", "  \n"},
      {"a syntax error", R"({"schema": })"},
      {"an unterminated object", R"({"schema": 1)"},
      {"a trailing comma", R"({"schema": 1,})"},
      {"a comment", R"({"schema": 1 /* one */})"},
      {"a syntax error inside an ignored member", R"({"extra": [1,,2]})"},
  };
  for (const auto& [name, document] : cases) {
    auto release = DecodeRelease(document);
    ASSERT_FALSE(release.has_value()) << name;
    EXPECT_TRUE(release.error().message().starts_with("json: ")) << release.error().message();
  }
}

// The JSON library stops at a NUL byte as if the input ended there; a document must not be
// accepted for what comes before one (found by fuzzing).
TEST(ReleaseJson, NulBytesAreRefusedWhereverTheyStand) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, NUL bytes included. As a plain C string "{}\0garbage"
  // would shrink to "{}", which is a valid document, and the test would prove nothing.
  const std::string_view cases[] = {
      "{}\0"sv,
      "{}\0garbage"sv,
      "{\"schema\": 1}\0{\"schema\": 2}"sv,
      "{\"schema\": 1} \0"sv,
      "{\"commit\": \"a\0b\"}"sv,
      "\0{}"sv,
  };
  for (std::string_view document : cases) {
    auto release = DecodeRelease(document);
    ASSERT_FALSE(release.has_value()) << document.size();
    EXPECT_TRUE(release.error().message().starts_with("json: ")) << release.error().message();
    // An envelope ignores "schema" and "commit" as unknown members, so those keys are not what
    // gets these documents refused.
    EXPECT_FALSE(DecodeEnvelope(document).has_value()) << document.size();
  }
  // Up to the NUL this is a complete envelope whose payload decodes to "{}", so only what follows
  // the closing brace can cause the refusal.
  EXPECT_FALSE(DecodeEnvelope("{\"payload\": \"e30=\"}\0\"x\""sv).has_value());
}

TEST(ReleaseJson, EnvelopeMembersAreBase64) {
  auto envelope = DecodeEnvelope(
      R"({"note": {"payload": 5}, "PAYLOAD": "eyJ9", "Signature": "AAEC/w==", "extra": [1]})");
  ASSERT_TRUE(envelope.has_value()) << envelope.error().message();
  // "eyJ9" is four base64 characters for three bytes, hence no padding. The signature's four bytes
  // need eight characters, the last two being "=". The "payload" nested in "note" holds a number
  // and must be skipped, not read.
  EXPECT_EQ(std::string(envelope->Payload.begin(), envelope->Payload.end()), "{\"}");
  EXPECT_EQ(envelope->Signature, (std::vector<std::uint8_t>{0, 1, 2, 255}));

  auto empty = DecodeEnvelope(R"({"payload": null})");
  ASSERT_TRUE(empty.has_value());
  // Here "payload" is null and "signature" is absent; both leave their field empty.
  EXPECT_EQ(*empty, Envelope{});

  // Base64 is read strictly: missing padding, an inner space and a trailing newline are each
  // refused. In the raw literal, \n is a JSON escape, so that document is valid JSON and fails
  // only on its decoded text.
  for (const char* document :
       {R"({"payload": "eyJ9", "signature": "AAEC/w"})", R"({"payload": "ey J9"})",
        R"({"payload": "eyJ9\n"})", R"({"payload": 5})", R"({"signature": [0, 1]})",
        R"(["eyJ9", "AAEC/w=="])", R"({"payload": "eyJ9"}])"}) {
    auto refused = DecodeEnvelope(document);
    ASSERT_FALSE(refused.has_value()) << document;
    EXPECT_TRUE(refused.error().message().starts_with("json: ")) << refused.error().message();
  }
}

TEST(ReleaseJson, EnvelopeWriterReadsBack) {
  // The payload holds a newline, a zero and 0xff, which could not stand raw in a JSON string. Its
  // 5 bytes end in one "=" and the 64 signature bytes in two, so both forms of padding are read
  // back.
  const Envelope envelope{{'{', '}', '\n', 0, 0xff}, std::vector<std::uint8_t>(64, 0x5a)};
  const std::string document = EncodeEnvelope(envelope);
  // Pins the compact form: "payload" comes first, with no white space before its value.
  EXPECT_TRUE(document.starts_with("{\"payload\":\"")) << document;
  auto read = DecodeEnvelope(document);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, envelope);
}

}  // namespace
}  // namespace qvn::update
