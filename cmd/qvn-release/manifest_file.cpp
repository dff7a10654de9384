/*
 * Reads a manifest document into memory and turns it into a validated release. DecodeManifestFile
 * takes the text from ReadManifestFile, opens the envelope, decodes the payload inside it and
 * validates the result; the first stage that fails ends the chain.
 */
#include "cmd/qvn-release/manifest_file.h"

#include <string_view>

#include "platform/file.h"
#include "platform/path_text.h"
#include "update/manifest.h"
#include "update/release_json.h"

namespace qvn::release_tool {

Result<std::string> ReadManifestFile(const std::filesystem::path& path) {
  const std::string name = PathToUtf8(path);
  auto file = FileHandle::OpenForRead(path);
  if (!file) return Fail("cannot read manifest " + name + ": " + file.error().message());
  std::string document(update::kMaxManifestBytes + 1, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked for, so this goes on until the buffer is full or a
  // read of zero bytes marks the end.
  while (filled < document.size()) {
    auto read = file->Read(std::as_writable_bytes(std::span(document).subspan(filled)));
    if (!read) return Fail("cannot read manifest " + name + ": " + read.error().message());
    if (*read == 0) break;
    filled += *read;
  }
  // Drops the unused zero bytes, which would otherwise count as part of the document.
  document.resize(filled);
  return document;
}

Result<update::Release> DecodeManifestFile(const std::filesystem::path& path) {
  auto document = ReadManifestFile(path);
  if (!document) return Fail(document.error());
  const std::string name = PathToUtf8(path);
  auto envelope = update::DecodeEnvelope(*document);
  if (!envelope) {
    return Fail(name + " is not a manifest document:\n" + envelope.error().message());
  }
  // The view below points into the envelope, which must live until decoding is done.
  const auto& payload = envelope->Payload;
  auto release = update::DecodeRelease(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!release) {
    return Fail(name + " does not carry release metadata:\n" + release.error().message());
  }
  if (auto valid = update::validate(*release); !valid) {
    return Fail(name + " lists a release that players would refuse:\n" + valid.error().message());
  }
  return release;
}

}  // namespace qvn::release_tool
