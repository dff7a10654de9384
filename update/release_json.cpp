// A streaming (SAX) reader for the envelope and the release metadata. Events arrive in document
// order, which gives "a later member replaces an earlier one" for free; unknown members are
// skipped by counting their nesting depth, so no tree is built and nesting costs no stack.
#include "update/release_json.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "update/base64.h"

namespace qvn::update {
namespace {

using Json = nlohmann::json;

// What a JSON value is read into.
enum class Target : std::uint8_t {
  kIgnored,
  kEnvelope,
  kRelease,
  kFile,
  kChunk,  // objects
  kFiles,
  kChunks,  // arrays of kFile and kChunk
  kPayload,
  kSignature,  // base64 strings
  kVersion,
  kCommit,
  kName,
  kFileHash,
  kChunkHash,  // strings
  kExpires,    // date-time string
  kSchema,
  kSerial,
  kFileBytes,
  kChunkBytes,  // integers
};

struct Member {
  std::string_view key;
  Target target;
};

constexpr Member kEnvelopeMembers[] = {{"payload", Target::kPayload},
                                       {"signature", Target::kSignature}};
constexpr Member kReleaseMembers[] = {{"schema", Target::kSchema},   {"version", Target::kVersion},
                                      {"serial", Target::kSerial},   {"commit", Target::kCommit},
                                      {"expires", Target::kExpires}, {"files", Target::kFiles}};
constexpr Member kFileMembers[] = {{"name", Target::kName},
                                   {"bytes", Target::kFileBytes},
                                   {"sha256", Target::kFileHash},
                                   {"chunks", Target::kChunks}};
constexpr Member kChunkMembers[] = {{"bytes", Target::kChunkBytes}, {"sha256", Target::kChunkHash}};

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Target FindMember(std::span<const Member> members, std::string_view key) {
  for (const Member& member : members) {
    if (EqualsIgnoringAsciiCase(member.key, key)) return member.target;
  }
  return Target::kIgnored;
}

// The name of the member a target stands for, for error texts.
std::string_view KeyOf(Target target) {
  for (auto members :
       {std::span<const Member>(kEnvelopeMembers), std::span<const Member>(kReleaseMembers),
        std::span<const Member>(kFileMembers), std::span<const Member>(kChunkMembers)}) {
    for (const Member& member : members) {
      if (member.target == target) return member.key;
    }
  }
  return target == Target::kFile ? "files[]" : target == Target::kChunk ? "chunks[]" : "document";
}

class Reader final : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(Target root) : root_(root) {}

  Envelope& envelope() { return envelope_; }
  Release& release() { return release_; }
  const std::string& error() const { return error_; }

  bool null() override {
    if (skipping()) return true;
    const Target target = Next();
    if (target == Target::kFile) release_.Files.emplace_back();
    if (target == Target::kChunk) release_.Files.back().Chunks.emplace_back();
    return true;  // any other member keeps its field as it is
  }

  bool boolean(bool) override { return Scalar("a boolean"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar("a non-integer"); }

  bool number_unsigned(number_unsigned_t value) override {
    if (skipping() || Next() == Target::kIgnored) return true;
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Scalar("an integer out of the 64-bit range");
    }
    return number_integer(static_cast<std::int64_t>(value));
  }

  bool number_integer(number_integer_t value) override {
    if (skipping()) return true;
    switch (Next()) {
      case Target::kIgnored:
        return true;
      case Target::kSchema:
        release_.Schema = value;
        return true;
      case Target::kSerial:
        release_.Serial = value;
        return true;
      case Target::kFileBytes:
        release_.Files.back().Bytes = value;
        return true;
      case Target::kChunkBytes:
        release_.Files.back().Chunks.back().Bytes = value;
        return true;
      default:
        return Scalar("an integer");
    }
  }

  bool string(string_t& value) override {
    if (skipping()) return true;
    const Target target = Next();
    switch (target) {
      case Target::kIgnored:
        return true;
      case Target::kPayload:
        return Base64Into(envelope_.Payload, value, target);
      case Target::kSignature:
        return Base64Into(envelope_.Signature, value, target);
      case Target::kVersion:
        release_.Version = std::move(value);
        return true;
      case Target::kCommit:
        release_.Revision = std::move(value);
        return true;
      case Target::kName:
        release_.Files.back().Name = std::move(value);
        return true;
      case Target::kFileHash:
        release_.Files.back().Hash = std::move(value);
        return true;
      case Target::kChunkHash:
        release_.Files.back().Chunks.back().Hash = std::move(value);
        return true;
      case Target::kExpires: {
        auto instant = ParseTimestamp(value);
        if (!instant) return Refuse("\"expires\" is not an RFC 3339 date-time");
        release_.Expires = *instant;
        return true;
      }
      default:
        return Scalar("a string");
    }
  }

  bool binary(binary_t&) override { return Scalar("binary data"); }

  bool start_object(std::size_t) override {
    if (skipping()) return Skip();
    const Target target = Next();
    switch (target) {
      case Target::kIgnored:
        return Skip();
      case Target::kEnvelope:  // the top-level value
      case Target::kRelease:
        return Open(target);
      case Target::kFile:
        release_.Files.emplace_back();
        return Open(target);
      case Target::kChunk:
        release_.Files.back().Chunks.emplace_back();
        return Open(target);
      default:
        break;
    }
    return Scalar("an object");
  }

  bool start_array(std::size_t) override {
    if (skipping()) return Skip();
    switch (Next()) {
      case Target::kIgnored:
        return Skip();
      // A later "files" or "chunks" member replaces the earlier list whole.
      case Target::kFiles:
        release_.Files.clear();
        return Open(Target::kFiles);
      case Target::kChunks:
        release_.Files.back().Chunks.clear();
        return Open(Target::kChunks);
      default:
        return Scalar("an array");
    }
  }

  bool key(string_t& name) override {
    if (skipping()) return true;
    Frame& frame = open_.back();
    switch (frame.container) {
      case Target::kEnvelope:
        frame.next = FindMember(kEnvelopeMembers, name);
        break;
      case Target::kRelease:
        frame.next = FindMember(kReleaseMembers, name);
        break;
      case Target::kFile:
        frame.next = FindMember(kFileMembers, name);
        break;
      default:
        frame.next = FindMember(kChunkMembers, name);
        break;
    }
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
  // An open object or array that is being read into, and the target of its next value: the
  // member named by the last key, or the element type of an array.
  struct Frame {
    Target container;
    Target next;
  };

  bool skipping() const { return skip_depth_ > 0; }
  Target Next() const { return open_.empty() ? root_ : open_.back().next; }

  bool Open(Target container) {
    const Target element = container == Target::kFiles    ? Target::kFile
                           : container == Target::kChunks ? Target::kChunk
                                                          : Target::kIgnored;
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

  // A scalar or container of `kind` where the target wants something else.
  bool Scalar(const char* kind) {
    if (skipping()) return true;
    const Target target = Next();
    if (target == Target::kIgnored) return true;
    return Refuse(std::string("cannot read ") + kind + " into \"" + std::string(KeyOf(target)) +
                  "\"");
  }

  bool Base64Into(std::vector<std::uint8_t>& field, const std::string& text, Target target) {
    auto bytes = Base64Decode(text);
    if (!bytes) return Refuse("\"" + std::string(KeyOf(target)) + "\" is not base64");
    field = std::move(*bytes);
    return true;
  }

  bool Refuse(std::string reason) {
    error_ = "json: " + std::move(reason);
    return false;
  }

  Target root_;
  std::vector<Frame> open_;
  std::size_t skip_depth_ = 0;
  Envelope envelope_;
  Release release_;
  std::string error_;
};

// Runs the reader over the whole document; strict mode refuses anything after the top value.
Status Read(std::string_view document, Reader& reader) {
  bool complete = false;
  try {
    complete = Json::sax_parse(document.begin(), document.end(), &reader,
                               Json::input_format_t::json, /*strict=*/true);
  } catch (const Json::exception& failure) {
    // The reader reports errors through parse_error; this is only a safety net.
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
  Reader reader(Target::kEnvelope);
  if (auto read = Read(document, reader); !read) return Fail(read.error());
  return std::move(reader.envelope());
}

Result<Release> DecodeRelease(std::string_view document) {
  Reader reader(Target::kRelease);
  if (auto read = Read(document, reader); !read) return Fail(read.error());
  return std::move(reader.release());
}

}  // namespace qvn::update
