/*
 * Builds signed releases of two files, game.exe and game.pck, and writes them either as a server's
 * tree or as an installed version folder. ReleaseOf hashes the contents given, SignedManifest
 * encodes and signs the result, and WriteBuild chains both so that its manifest matches the files
 * beside it. PublishRelease instead takes a finished manifest, which may disagree with the files.
 */
#include "tests/support/signed_build.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/crypto.h"
#include "platform/path_text.h"
#include "update/hex.h"
#include "update/integrity.h"
#include "update/release_json_writer.h"
#include "update/server_layout.h"
#include "update/timestamp.h"

namespace qvn::testing {
namespace {

std::span<const std::byte> AsBytes(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Cuts `content` into chunks of `chunk_bytes`, the last one shorter if need be: 10 bytes by 4 give
// 4, 4 and 2. With 0, or with empty content, the chunk list stays empty.
update::File FileOf(const std::string& name, const std::string& content, std::int64_t chunk_bytes) {
  update::File file{
      name, static_cast<std::int64_t>(content.size()), update::HashText(AsBytes(content)), {}};
  for (std::size_t offset = 0; chunk_bytes > 0 && offset < content.size();
       offset += static_cast<std::size_t>(chunk_bytes)) {
    std::string piece = content.substr(offset, static_cast<std::size_t>(chunk_bytes));
    file.Chunks.push_back(
        {static_cast<std::int64_t>(piece.size()), update::HashText(AsBytes(piece))});
  }
  return file;
}

// Test fixtures abort on a broken invariant of their own rather than test a wrong thing.
template <typename T>
T Must(Result<T> result) {
  if (!result) {
    std::fprintf(stderr, "test support: %s\n", result.error().message().c_str());
    std::abort();
  }
  return std::move(*result);
}

}  // namespace

// The seed and the public key must be a pair, or what is signed with one will not verify with the
// other.
std::vector<std::uint8_t> TestSeed() { return Must(update::HexDecode(QVN_TEST_RELEASE_SEED_HEX)); }

std::vector<std::uint8_t> TestPublicKey() {
  return Must(update::HexDecode(QVN_TEST_RELEASE_KEY_HEX));
}

update::Release ReleaseOf(const std::string& version, std::int64_t serial, const std::string& exe,
                          const std::string& pck, std::int64_t chunk_bytes) {
  update::Release release;
  release.Schema = 1;
  release.Version = version;
  release.Serial = serial;
  release.Revision = "test";
  release.Expires = Must(update::ParseTimestamp("2099-12-31T23:59:59Z"));
  // Only the pack is ever cut into chunks; game.exe is listed with its whole hash alone.
  release.Files = {FileOf("game.exe", exe, 0), FileOf("game.pck", pck, chunk_bytes)};
  return release;
}

std::string SignedManifest(const update::Release& release, const std::vector<std::uint8_t>& seed) {
  std::string payload = Must(update::EncodeRelease(release));
  auto signature = Must(Ed25519Sign(seed, AsBytes(payload)));
  // The envelope carries the very bytes that were signed; encoding the release a second time could
  // yield others and void the signature.
  update::Envelope envelope{{payload.begin(), payload.end()}, signature};
  return update::EncodeEnvelope(envelope);
}

// Records each length as given, even past the end of the content: lengths 6 and 6 over 10 bytes
// give a second chunk that states 6 but hashes 4. A further length would then start at 12, where
// substr throws.
update::File ChunkedFile(const std::string& name, const std::string& content,
                         const std::vector<std::size_t>& chunk_lengths) {
  update::File file = FileOf(name, content, 0);
  std::size_t offset = 0;
  for (std::size_t length : chunk_lengths) {
    std::string piece = content.substr(offset, length);
    file.Chunks.push_back({static_cast<std::int64_t>(length), update::HashText(AsBytes(piece))});
    offset += length;
  }
  return file;
}

void PublishRelease(const std::filesystem::path& server_root, const std::string& version,
                    const std::string& exe, const std::string& pck, const std::string& manifest) {
  const auto files =
      server_root / update::kReleasesFolder / PathFromUtf8(update::VersionFolderName(version));
  std::filesystem::create_directories(files);
  std::ofstream(files / "game.exe", std::ios::binary | std::ios::trunc) << exe;
  std::ofstream(files / "game.pck", std::ios::binary | std::ios::trunc) << pck;
  // Without a manifest the release's files are in place but the latest manifest stays as it was.
  if (manifest.empty()) return;
  const auto latest = update::LatestManifestFile(server_root);
  std::filesystem::create_directories(latest.parent_path());
  std::ofstream(latest, std::ios::binary | std::ios::trunc) << manifest;
}

std::filesystem::path WriteBuild(const std::filesystem::path& versions_directory,
                                 const std::string& version, std::int64_t serial,
                                 const std::string& exe, const std::string& pck,
                                 std::int64_t chunk_bytes) {
  const auto directory = versions_directory / PathFromUtf8("v" + version);
  std::filesystem::create_directories(directory);
  auto write = [&](const char* name, const std::string& content) {
    std::ofstream(directory / name, std::ios::binary | std::ios::trunc) << content;
  };
  write("game.exe", exe);
  write("game.pck", pck);
  write("manifest.json", SignedManifest(ReleaseOf(version, serial, exe, pck, chunk_bytes)));
  // A stream creates files without the execute permission that Linux needs to start a program;
  // `add` keeps the bits already set.
  std::filesystem::permissions(directory / "game.exe", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  return directory;
}

}  // namespace qvn::testing
