// The update server client: one GET per operation, bodies read no further than the caller can
// accept plus one byte, so an over-long answer fails the caller's length test unread.
#include "update/client.h"

#include <memory>

#include "platform/directory_handle.h"
#include "platform/file.h"
#include "update/block_copy.h"
#include "update/content_range.h"
#include "update/integrity.h"
#include "update/launcher_release.h"
#include "update/manifest.h"
#include "update/write_behind.h"

namespace qvn::update {
namespace {

// Reads the body until its end or `limit` bytes, whichever comes first. The bytes read so far
// come back also when a read fails.
RangeBody ReadAtMost(HttpResponse& response, std::size_t limit) {
  RangeBody body;
  // Reserved once: growing by doubling would leave twice the limit allocated.
  body.bytes.reserve(limit);
  constexpr std::size_t kStep = 64 * 1024;
  while (body.bytes.size() < limit) {
    std::size_t old_size = body.bytes.size();
    body.bytes.resize(old_size + std::min(kStep, limit - old_size));
    auto read = response.Read(std::as_writable_bytes(
        std::span(body.bytes.data() + old_size, body.bytes.size() - old_size)));
    body.bytes.resize(old_size + read.value_or(0));
    if (!read) {
      body.status = Fail(read.error());
      break;
    }
    if (*read == 0) break;
  }
  return body;
}

// Copies at most `limit` bytes of the body into `out`, which holds the release file up to
// `offset`; then closes `out`, before the response. Returns the bytes copied with the copy's
// error and the close's error joined, the copy's first.
Counted CopyBody(HttpResponse& response, FileHandle& out, std::int64_t offset, std::int64_t limit) {
  WriteBehind behind(out, offset);
  Copied copied = CopyInBlocks([&](std::span<std::byte> buffer) { return response.Read(buffer); },
                               [&](std::span<const std::byte> bytes) -> Status {
                                 if (auto written = out.Write(bytes); !written) return written;
                                 return behind.Wrote(static_cast<std::int64_t>(bytes.size()));
                               },
                               limit, nullptr);
  if (Status flushed = behind.Finish(); copied.status && !flushed) copied.status = flushed;
  Status closed = out.Close();
  if (!copied.status && !closed) {
    return {copied.bytes, Fail(Error::Join(copied.status.error(), closed.error()))};
  }
  return {copied.bytes, !copied.status ? copied.status : closed};
}

// Copies the body into `kept`, from `offset` (its kept start) on, for a file of `bytes` bytes.
// Returns the bytes received with the transfer's or the cache's error; a body longer than the
// rest of the file fails, once its first byte too many has arrived, with CheckFailed.
Counted AppendBody(HttpResponse& response, KeptFile& kept, std::int64_t offset, const File& file) {
  const std::int64_t rest = file.Bytes - offset;
  std::int64_t received = 0;
  // One byte more than the file has left: an over-long body shows itself.
  Copied copied = CopyInBlocks(
      [&](std::span<std::byte> buffer) { return response.Read(buffer); },
      [&](std::span<const std::byte> bytes) -> Status {
        received += static_cast<std::int64_t>(bytes.size());
        if (received > rest) return Fail(CheckFailed(file));
        return kept.Append(offset + received - static_cast<std::int64_t>(bytes.size()), bytes);
      },
      rest + 1, nullptr);
  return {received, copied.status};
}

// The signed document the server offers at `path`, not yet verified: answered 200 (else
// "<what> HTTP <status>"), read up to one byte past the manifest limit, which the manifest's
// reader then refuses.
Result<std::string> SignedDocument(const Client& client, Signal& signal, std::string_view path,
                                   std::string_view what) {
  auto response = client.get(signal, path, "");
  if (!response) return Fail(response.error());
  if ((*response)->status() != 200) {
    return Fail(std::string(what) + " HTTP " + std::to_string((*response)->status()));
  }
  RangeBody body = ReadAtMost(**response, kMaxManifestBytes + 1);
  if (!body.status) return Fail(body.status.error());
  return std::move(body.bytes);
}

}  // namespace

Result<std::unique_ptr<HttpResponse>> Client::get(Signal& signal, std::string_view path,
                                                  std::string_view range) const {
  HttpHeaders headers = {{"Accept-Encoding", "identity"}};
  if (!range.empty()) headers.emplace_back("Range", std::string(range));
  return HTTP->Get(signal, BaseURL + std::string(path), headers);
}

Result<LatestRelease> Client::Latest(Signal& signal, std::span<const std::uint8_t> key) const {
  auto document = SignedDocument(*this, signal, kLatestPath, "release check");
  if (!document) return Fail(document.error());
  auto release = ReadManifest(*document, key, /*check_expiry=*/true);
  if (!release) return Fail(release.error());
  return LatestRelease{std::move(*document), std::move(*release)};
}

Result<LatestRelease> Client::LatestLauncher(Signal& signal,
                                             std::span<const std::uint8_t> launcher_keys,
                                             std::string_view file_name) const {
  auto document = SignedDocument(*this, signal, kLauncherReleasePath, "launcher check");
  if (!document) return Fail(document.error());
  auto release = ReadLauncherManifest(*document, launcher_keys, file_name, /*check_expiry=*/true);
  if (!release) return Fail(release.error());
  return LatestRelease{std::move(*document), std::move(*release)};
}

RangeBody Client::rangeBytes(Signal& signal, std::string_view path, std::int64_t first,
                             std::int64_t last, std::int64_t length) const {
  const std::string span = std::to_string(first) + "-" + std::to_string(last);
  auto response = get(signal, path, "bytes=" + span);
  if (!response) return {"", Fail(response.error())};
  const auto content_range = (*response)->Header("Content-Range");
  if ((*response)->status() != 206 || !HonoursRange(content_range, first, last, length)) {
    return {"", Fail("server did not honor range")};
  }
  return ReadAtMost(**response, static_cast<std::size_t>(last - first + 2));
}

Counted Client::full(Signal& signal, std::string_view path, const DirectoryHandle& folder,
                     const std::filesystem::path& name, const File& file) const {
  auto response = get(signal, path, "");
  if (!response) return {0, Fail(response.error())};
  if ((*response)->status() != 200) {
    return {0, Fail("full download HTTP " + std::to_string((*response)->status()))};
  }
  auto out = CreateStagedFile(folder, name);
  if (!out) return {0, Fail(out.error())};
  return CopyBody(**response, *out, 0, file.Bytes + 1);
}

Counted Client::full(Signal& signal, std::string_view path,
                     const std::filesystem::path& destination, const File& file) const {
  auto folder = DirectoryHandle::Open(destination.parent_path());
  if (!folder) return {0, Fail(folder.error())};
  return full(signal, path, *folder, destination.filename(), file);
}

Client::Resumed Client::download(Signal& signal, std::string_view path, const File& file,
                                 KeptFile kept) const {
  const std::int64_t from = kept.Prefix();
  if (from >= file.Bytes) return {};
  if (from == 0) {
    auto response = get(signal, path, "");
    if (!response) return {{0, Fail(response.error())}, false};
    if ((*response)->status() != 200) {
      return {{0, Fail("full download HTTP " + std::to_string((*response)->status()))}, false};
    }
    return {AppendBody(**response, kept, 0, file), false};
  }
  auto response = get(signal, path, "bytes=" + std::to_string(from) + "-");
  if (!response) return {{0, Fail(response.error())}, false};
  if ((*response)->status() != 206 ||
      !HonoursRange((*response)->Header("Content-Range"), from, file.Bytes - 1, file.Bytes)) {
    return {{0, Fail("server did not honor range")}, true};
  }
  return {AppendBody(**response, kept, from, file), false};
}

}  // namespace qvn::update
