/*
 * Stores a signing seed as one line of text and gives it back only after the file passes its
 * checks. Reading goes in a fixed order: privacy before content, then form, then kind, and only
 * then decoding. Both directions use the same prefix, so a file written for one kind reads back as
 * that kind.
 */
#include "cmd/qvn-release/key_file.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/file.h"
#include "platform/path_text.h"
#include "update/hex.h"

namespace qvn::release_tool {
namespace {

// Two digits for each of the seed's 32 bytes.
constexpr std::size_t kHexDigits = 64;
constexpr std::string_view kLauncherPrefix = "launcher:";

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Stops at the first failure. Close is checked too, so an error that shows up only there still
// counts as a failed write.
Status WriteAll(FileHandle& file, const std::string& text) {
  if (auto written = file.Write(std::as_bytes(std::span(text.data(), text.size()))); !written) {
    return written;
  }
  if (auto synced = file.Sync(); !synced) return synced;
  return file.Close();
}

}  // namespace

const char* KindName(KeyKind kind) { return kind == KeyKind::kLauncher ? "launcher" : "release"; }

Status WriteKeyFile(const std::filesystem::path& path, const Seed& seed, KeyKind kind) {
  // CreateNew refuses anything at the path (a file, a folder, a link even to nothing) in the
  // same step that creates the file, so no key is ever overwritten, whatever appears meanwhile.
  auto file = FileHandle::CreateNew(path, 0600);
  if (!file) {
    if (file.error().kind() == ErrorKind::kAlreadyExists) {
      return Fail(PathToUtf8(path) + " already exists; keygen never overwrites a key file");
    }
    return Fail(file.error());
  }
  const std::string prefix(kind == KeyKind::kLauncher ? kLauncherPrefix : "");
  if (auto written = WriteAll(*file, prefix + update::HexEncode(seed) + "\n"); !written) {
    // The file is this call's own, since CreateNew succeeded. A failed removal is ignored so that
    // the caller gets the write error.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return written;
  }
  return {};
}

Result<Seed> ReadKeyFile(const std::filesystem::path& path, KeyKind kind) {
  const std::string name = PathToUtf8(path);
  auto shared = ReadableByOthers(path);
  if (!shared) return Fail("cannot read key file " + name + ": " + shared.error().message());
  if (*shared) {
    return Fail("key file " + name + " can be read by other users; make it private with chmod 600");
  }
  // Ample: the longest valid file has 9 + 64 + 2 = 75 bytes.
  auto text = ReadWholeFile(path, 256);
  if (!text) return Fail("cannot read key file " + name + ": " + text.error().message());
  std::string digits = *text;
  // Tested first, since "\r\n" also ends with "\n". Just one break is removed; a second one fails
  // the digit count.
  if (digits.ends_with("\r\n")) {
    digits.resize(digits.size() - 2);
  } else if (digits.ends_with("\n")) {
    digits.pop_back();
  }
  const KeyKind found =
      digits.starts_with(kLauncherPrefix) ? KeyKind::kLauncher : KeyKind::kRelease;
  if (found == KeyKind::kLauncher) digits.erase(0, kLauncherPrefix.size());
  if (digits.size() != kHexDigits || !std::ranges::all_of(digits, IsLowerHex)) {
    return Fail("key file " + name +
                " does not hold a key: 64 lowercase hexadecimal digits and a line break");
  }
  if (found != kind) {
    return Fail("key file " + name + " is a " + KindName(found) +
                " key, and this command signs with a " + KindName(kind) + " key");
  }
  auto bytes = update::HexDecode(digits);
  if (!bytes) return Fail(bytes.error());
  Seed seed{};
  // The 64 digits checked above make 32 bytes, exactly filling the seed; the copy itself checks no
  // bounds.
  std::ranges::copy(*bytes, seed.begin());
  return seed;
}

}  // namespace qvn::release_tool
