// A streaming (SAX) reader for the envelope and the release metadata. Events arrive in document
// order, which gives "a later member replaces an earlier one" for free; unknown members are
// skipped by counting their nesting depth, so no tree is built and deep nesting costs no stack.
#include "update/release_json.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "update/base64.h"
#include "update/release_json_members.h"

namespace qvn::update {
namespace {

using Json = nlohmann::json;
using enum JsonTarget;

class Reader final : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(JsonTarget root) : root_(root) {}

  Envelope& envelope() { return envelope_; }
  Release& release() { return release_; }
  const std::string& error() const { return error_; }

  bool null() override {
    if (skipping()) return true;
    // A null list element is a zero-valued entry; any other null keeps its field as it is.
    if (Next() == kFile) release_.Files.emplace_back();
    if (Next() == kChunk) release_.Files.back().Chunks.emplace_back();
    return true;
  }

  bool boolean(bool) override { return Mismatch("a boolean"); }
  bool number_float(number_float_t, const string_t&) override {
    return Mismatch("a number with a fraction or an exponent");
  }
  bool binary(binary_t&) override { return Mismatch("binary data"); }

  bool number_unsigned(number_unsigned_t value) override {
    if (skipping() || Next() == kIgnored) return true;
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Mismatch("an integer beyond the signed 64-bit range");
    }
    return number_integer(static_cast<std::int64_t>(value));
  }

  bool number_integer(number_integer_t value) override {
    if (skipping()) return true;
    switch (Next()) {
      case kIgnored:
        return true;
      case kSchema:
        release_.Schema = value;
        return true;
      case kSerial:
        release_.Serial = value;
        return true;
      case kFileBytes:
        CurrentFile().Bytes = value;
        return true;
      case kChunkBytes:
        CurrentChunk().Bytes = value;
        return true;
      default:
        return Mismatch("an integer");
    }
  }

  bool string(string_t& value) override {
    if (skipping()) return true;
    switch (Next()) {
      case kIgnored:
        return true;
      case kPayload:
        return Base64Into(envelope_.Payload, value);
      case kSignature:
        return Base64Into(envelope_.Signature, value);
      case kVersion:
        release_.Version = std::move(value);
        return true;
      case kKind:
        release_.Kind = std::move(value);
        return true;
      case kCommit:
        release_.Revision = std::move(value);
        return true;
      case kName:
        CurrentFile().Name = std::move(value);
        return true;
      case kFileHash:
        CurrentFile().Hash = std::move(value);
        return true;
      case kChunkHash:
        CurrentChunk().Hash = std::move(value);
        return true;
      case kExpires: {
        auto instant = ParseTimestamp(value);
        if (!instant) return Refuse("\"expires\" is not an RFC 3339 date-time");
        release_.Expires = *instant;
        return true;
      }
      default:
        return Mismatch("a string");
    }
  }

  bool start_object(std::size_t) override {
    if (skipping()) return Skip();
    const JsonTarget target = Next();
    switch (target) {
      case kIgnored:
        return Skip();
      case kEnvelope:  // only ever the top-level value
      case kRelease:
        return Open(target, kIgnored);
      case kFile:
        release_.Files.emplace_back();
        return Open(target, kIgnored);
      case kChunk:
        CurrentFile().Chunks.emplace_back();
        return Open(target, kIgnored);
      default:
        return Mismatch("an object");
    }
  }

  bool start_array(std::size_t) override {
    if (skipping()) return Skip();
    switch (Next()) {
      case kIgnored:
        return Skip();
      // A later "files" or "chunks" member replaces the earlier list whole.
      case kFiles:
        release_.Files.clear();
        return Open(kFiles, kFile);
      case kChunks:
        CurrentFile().Chunks.clear();
        return Open(kChunks, kChunk);
      default:
        return Mismatch("an array");
    }
  }

  bool key(string_t& name) override {
    if (!skipping()) open_.back().next = FindMember(open_.back().container, name);
    return true;
  }

  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& failure) override {
    // The library's text starts with "[json.exception.parse_error.101] "; the rest is readable.
    std::string_view text = failure.what();
    if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    return Refuse(std::string(text));
  }

 private:
  // An object or array being read into, and the target of its next value: for an object the
  // member named by the last key, for an array its element.
  struct Frame {
    JsonTarget container;
    JsonTarget next;
  };

  bool skipping() const { return skip_depth_ > 0; }
  JsonTarget Next() const { return open_.empty() ? root_ : open_.back().next; }
  // Only called inside a file or chunk object or list, which made the entry first.
  File& CurrentFile() { return release_.Files.back(); }
  Chunk& CurrentChunk() { return release_.Files.back().Chunks.back(); }

  bool Open(JsonTarget container, JsonTarget element) {
    open_.push_back({container, element});
    return true;
  }
  bool Skip() {
    ++skip_depth_;
    return true;
  }
  bool Close() {
    if (skipping()) {
      --skip_depth_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  // A value of the wrong JSON type: fine for an ignored member, fatal for a known one.
  bool Mismatch(const char* what) {
    if (skipping() || Next() == kIgnored) return true;
    return Refuse(std::string("cannot read ") + what + " into \"" + std::string(KeyOf(Next())) +
                  "\"");
  }

  bool Base64Into(std::vector<std::uint8_t>& field, const std::string& text) {
    auto bytes = Base64Decode(text);
    if (!bytes) return Refuse("\"" + std::string(KeyOf(Next())) + "\" is not padded base64");
    field = std::move(*bytes);
    return true;
  }

  bool Refuse(std::string reason) {
    error_ = "json: " + std::move(reason);
    return false;
  }

  JsonTarget root_;
  std::vector<Frame> open_;
  std::size_t skip_depth_ = 0;
  Envelope envelope_;
  Release release_;
  std::string error_;
};

// Runs the reader over the whole document; strict mode refuses anything after the top value.
Status Read(std::string_view document, Reader& reader) {
  // The JSON library takes a NUL byte for the end of its input and would accept anything after
  // it. No JSON text holds a raw NUL (inside strings it must be escaped), so refuse it here.
  if (document.find('\0') != std::string_view::npos) {
    return Fail("json: a NUL byte in the document");
  }
  bool complete = false;
  try {
    complete = Json::sax_parse(document.begin(), document.end(), &reader,
                               Json::input_format_t::json, /*strict=*/true);
  } catch (const Json::exception& failure) {
    // The reader reports errors through parse_error; this only keeps exceptions inside.
    return Fail(std::string("json: ") + failure.what());
  }
  if (!complete) {
    return Fail(reader.error().empty() ? std::string("json: undecodable document")
                                       : reader.error());
  }
  return {};
}

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view document) {
  Reader reader(kEnvelope);
  if (auto read = Read(document, reader); !read) return Fail(read.error());
  return std::move(reader.envelope());
}

Result<Release> DecodeRelease(std::string_view document) {
  Reader reader(kRelease);
  if (auto read = Read(document, reader); !read) return Fail(read.error());
  return std::move(reader.release());
}

}  // namespace qvn::update
