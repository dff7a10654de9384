// The key tables of the envelope, the release, a file and a chunk.
#include "update/release_json_members.h"

#include <initializer_list>
#include <span>

namespace qvn::update {
namespace {

using enum JsonTarget;

// One row of a key table. The key is spelled as KeyOf returns it; it views a string literal, so
// that view stays valid for the whole run.
struct Member {
  std::string_view key;
  JsonTarget target;
};

constexpr Member kEnvelopeMembers[] = {{"payload", kPayload}, {"signature", kSignature}};
constexpr Member kReleaseMembers[] = {
    {"schema", kSchema}, {"kind", kKind},       {"version", kVersion}, {"serial", kSerial},
    {"commit", kCommit}, {"expires", kExpires}, {"files", kFiles}};
constexpr Member kFileMembers[] = {
    {"name", kName}, {"bytes", kFileBytes}, {"sha256", kFileHash}, {"chunks", kChunks}};
constexpr Member kChunkMembers[] = {{"bytes", kChunkBytes}, {"sha256", kChunkHash}};

// A target that is not an object gets an empty span, so FindMember ends up at kIgnored for it.
std::span<const Member> MembersOf(JsonTarget object) {
  switch (object) {
    case kEnvelope:
      return kEnvelopeMembers;
    case kRelease:
      return kReleaseMembers;
    case kFile:
      return kFileMembers;
    case kChunk:
      return kChunkMembers;
    default:
      return {};
  }
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold: a key with any other character must match it exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Equal lengths are what make indexing b with a's positions valid below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The object decides as well as the key: "bytes" is kFileBytes inside a file but kChunkBytes
// inside a chunk.
JsonTarget FindMember(JsonTarget object, std::string_view key) {
  for (const Member& member : MembersOf(object)) {
    if (EqualsIgnoringAsciiCase(member.key, key)) return member.target;
  }
  return kIgnored;
}

std::string_view KeyOf(JsonTarget target) {
  // No target stands in two tables, so the first hit is the only one.
  for (JsonTarget object : {kEnvelope, kRelease, kFile, kChunk}) {
    for (const Member& member : MembersOf(object)) {
      if (member.target == target) return member.key;
    }
  }
  // List elements have no key of their own and are named after their list.
  switch (target) {
    case kFile:
      return "files[]";
    case kChunk:
      return "chunks[]";
    default:
      return "document";
  }
}

}  // namespace qvn::update
