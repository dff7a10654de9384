#include "cmd/qvn-release/s3_upload.h"

#include <algorithm>
#include <map>
#include <vector>

#include "cmd/qvn-release/progress.h"
#include "cmd/qvn-release/s3_client.h"
#include "cmd/qvn-release/server_tree.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "update/hex.h"

namespace qvn::release_tool {
namespace {

constexpr char kImmutable[] = "public, max-age=31536000, immutable";
constexpr char kShortLived[] = "public, max-age=60";
constexpr std::int64_t kMaxParts = 10000;
constexpr std::size_t kHashBlock = 1 << 20;
// S3 copies objects of up to 5 GiB in one request.
constexpr std::int64_t kMaxCopyBytes = std::int64_t{5} << 30;

std::string ContentType(std::string_view path) {
  return path.ends_with(".json") ? "application/json" : "application/octet-stream";
}

class Uploader {
 public:
  Uploader(const UploadOptions& options, S3Client& client,
           std::map<std::string, std::vector<S3PendingUpload>> pending)
      : options_(options), client_(client), pending_(std::move(pending)) {}

  // A file of the tree, hashed, and whether the bucket holds it already.
  struct Checked {
    const TreeFile* file = nullptr;
    std::string key;
    std::int64_t size = 0;
    Sha256Digest digest{};
    S3ObjectHeaders headers;
    bool there = false;  // with the same length and SHA-256
  };

  // Hashes the file and looks at its key: the same bytes there are noted, other bytes there are
  // a refusal when `immutable` (the files of release and launcher folders), to be replaced
  // otherwise (latest.json, launcher.json).
  Result<Checked> Check(const TreeFile& tree_file, bool immutable) {
    Checked checked;
    checked.file = &tree_file;
    checked.key = options_.target.Key(tree_file.path);
    auto file = FileHandle::OpenRegular(tree_file.file);
    if (!file) {
      return Fail("cannot read " + PathToUtf8(tree_file.file) + ": " + file.error().message());
    }
    auto size = file->Size();
    if (!size) return Fail(size.error());
    checked.size = *size;
    auto digest = HashFile(*file, *size, tree_file.path);
    if (!digest) return Fail(digest.error());
    checked.digest = *digest;
    checked.headers = {ContentType(tree_file.path), immutable ? kImmutable : kShortLived,
                       update::HexEncode(*digest)};

    auto there = client_.Head(checked.key);
    if (!there) return Fail(there.error());
    checked.there =
        *there && (*there)->length == *size && (*there)->sha256 == checked.headers.sha256;
    if (*there && !checked.there && immutable) {
      return Fail(options_.target.Name(checked.key) + " exists with other bytes (" +
                  std::to_string((*there)->length) + " bytes, sha256 " +
                  ((*there)->sha256.empty() ? "unknown" : (*there)->sha256) + ") than " +
                  PathToUtf8(tree_file.file) + " (" + std::to_string(*size) + " bytes, sha256 " +
                  checked.headers.sha256 +
                  "): a published release file is never replaced; publish a new version");
    }
    if (checked.there) Verified(checked);
    return checked;
  }

  // Makes the object at checked.key hold the file: skipped when it is there already, copied
  // inside the bucket from an object checked in this run with the same bytes (an unchanged
  // file of an earlier release), sent otherwise; then checked with HEAD.
  Status Send(const Checked& checked) {
    const std::string name = options_.target.Name(checked.key);
    if (checked.there) {
      if (auto aborted = AbortPending(checked.key, ""); !aborted) return aborted;
      report_ +=
          "skipped " + name + " (already there, " + std::to_string(checked.size) + " bytes)\n";
      ++skipped_;
      return {};
    }
    const auto same = verified_.find(checked.headers.sha256);
    std::string how;
    if (same != verified_.end() && same->second.second == checked.size &&
        checked.size <= kMaxCopyBytes) {
      if (auto aborted = AbortPending(checked.key, ""); !aborted) return aborted;
      if (auto copied = client_.Copy(checked.key, same->second.first, checked.headers); !copied) {
        return copied;
      }
      how = "copied in the bucket from " + options_.target.Name(same->second.first) +
            ", no bytes sent";
      ++copied_;
    } else {
      auto file = FileHandle::OpenRegular(checked.file->file);
      if (!file) return Fail(file.error());
      Progress progress("uploading " + checked.file->path, checked.size);
      if (checked.size <= options_.part_bytes) {
        // Sent from one buffer, read and hashed once more: the SHA-256 kept with the object is
        // that of the bytes sent.
        buffer_.resize(static_cast<std::size_t>(checked.size));
        if (auto read = file->ReadAt(0, buffer_); !read) return Fail(read.error());
        if (Sha256Of(buffer_) != checked.digest) return Changed(checked.key);
        auto put = client_.Put(checked.key, buffer_, checked.headers,
                               [&progress](std::int64_t sent) { progress.Show(sent); });
        if (!put) return put;
      } else if (auto sent = SendInParts(*file, checked, progress); !sent) {
        return sent;
      }
      how = std::to_string(checked.size) + " bytes";
      if (resumed_bytes_ > 0) {
        how += ", " + std::to_string(resumed_bytes_) + " of them already there from an earlier run";
      }
      resumed_total_ += resumed_bytes_;
      resumed_bytes_ = 0;
      ++sent_;
    }

    // Checked as a player's edge will see it before anything that names it is uploaded.
    auto landed = client_.Head(checked.key);
    if (!landed) return Fail(landed.error());
    if (!*landed || (*landed)->length != checked.size ||
        (*landed)->sha256 != checked.headers.sha256) {
      return Fail(name + " did not land as sent: " +
                  (*landed
                       ? std::to_string((*landed)->length) + " bytes, sha256 " + (*landed)->sha256
                       : std::string("it is not there")) +
                  ", where " + std::to_string(checked.size) + " bytes, sha256 " +
                  checked.headers.sha256 + " were sent");
    }
    Verified(checked);
    report_ += "sent " + name + " (" + how + ")\n";
    return {};
  }

  // Each object sent or skipped, then the counts and the bytes sent.
  std::string Summary() const {
    return report_ + std::to_string(sent_) + " objects sent, " +
           (copied_ > 0 ? std::to_string(copied_) + " copied in the bucket, " : "") +
           std::to_string(skipped_) + " already there; " + std::to_string(client_.BodyBytesSent()) +
           " bytes sent" +
           (resumed_total_ > 0
                ? " (" + std::to_string(resumed_total_) + " bytes continued from an earlier run)"
                : "") +
           "\n";
  }

 private:
  Result<Sha256Digest> HashFile(FileHandle& file, std::int64_t size, const std::string& path) {
    Progress progress("hashing " + path, size);
    Sha256 hash;
    std::vector<std::byte> block(kHashBlock);
    for (std::int64_t at = 0; at < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kHashBlock, size - at));
      if (auto read = file.ReadAt(at, std::span(block).first(n)); !read) return Fail(read.error());
      hash.Update(std::span(block).first(n));
      at += static_cast<std::int64_t>(n);
      progress.Show(at);
    }
    return hash.Finish();
  }

  // Aborts every multipart upload of ours to `key` but `keep`.
  Status AbortPending(const std::string& key, const std::string& keep) {
    for (const S3PendingUpload& upload : pending_[key]) {
      if (upload.upload_id == keep) continue;
      if (auto aborted = client_.AbortMultipart(key, upload.upload_id); !aborted) return aborted;
    }
    pending_.erase(key);
    return {};
  }

  // Of the pending uploads to `key`, the one with the most parts there (the newest of those),
  // and its parts: the one that saves the most sending.
  Result<std::pair<std::string, std::vector<S3Part>>> ResumableUpload(const std::string& key) {
    auto uploads = pending_[key];
    std::sort(uploads.begin(), uploads.end(),
              [](const S3PendingUpload& a, const S3PendingUpload& b) {
                return a.initiated > b.initiated;
              });
    std::pair<std::string, std::vector<S3Part>> best;
    for (const S3PendingUpload& upload : uploads) {
      // One that cannot be listed (gone meanwhile) is not continued.
      auto parts = client_.ListParts(key, upload.upload_id);
      if (parts && (best.first.empty() || parts->size() > best.second.size())) {
        best = {upload.upload_id, std::move(*parts)};
      }
    }
    return best;
  }

  Status Changed(const std::string& key) {
    return Fail("the file for " + options_.target.Name(key) +
                " changed while it was uploaded: nothing was completed");
  }

  // Notes an object checked to hold these bytes, for later files with the same ones.
  void Verified(const Checked& checked) {
    verified_.emplace(checked.headers.sha256, std::pair(checked.key, checked.size));
  }

  Status SendInParts(FileHandle& file, const Checked& checked, Progress& progress) {
    const std::int64_t size = checked.size;
    const std::string& key = checked.key;
    const S3ObjectHeaders& headers = checked.headers;
    const Sha256Digest& digest = checked.digest;
    const std::int64_t part_bytes = options_.part_bytes;
    const std::int64_t count = (size + part_bytes - 1) / part_bytes;
    if (count > kMaxParts) {
      return Fail(options_.target.Name(key) + " would take " + std::to_string(count) +
                  " parts, above S3's 10000: choose a larger part size");
    }
    auto resumable = ResumableUpload(key);
    if (!resumable) return Fail(resumable.error());
    std::string upload_id = resumable->first;
    if (auto aborted = AbortPending(key, upload_id); !aborted) return aborted;
    std::map<int, S3Part> there;
    for (S3Part& part : resumable->second) there[part.number] = std::move(part);
    if (upload_id.empty()) {
      auto started = client_.StartMultipart(key, headers);
      if (!started) return Fail(started.error());
      upload_id = std::move(*started);
    }

    // Every part's bytes are hashed as they are sent (or found there), so that what the
    // object is made of is checked against the file's SHA-256 before it is completed.
    Sha256 sent_hash;
    std::vector<S3Part> parts;
    buffer_.resize(static_cast<std::size_t>(part_bytes));
    for (std::int64_t index = 0; index < count; ++index) {
      const std::int64_t at = index * part_bytes;
      const auto n = static_cast<std::size_t>(std::min(part_bytes, size - at));
      const std::span<std::byte> bytes = std::span(buffer_).first(n);
      if (auto read = file.ReadAt(at, bytes); !read) return Fail(read.error());
      sent_hash.Update(bytes);
      const int number = static_cast<int>(index + 1);
      auto found = there.find(number);
      // A part of an earlier run counts when its length and MD5 (its ETag) are those of the
      // file's bytes; otherwise it is sent again.
      if (found != there.end() && found->second.size == static_cast<std::int64_t>(n) &&
          found->second.etag == update::HexEncode(Md5Of(bytes))) {
        parts.push_back(found->second);
        resumed_bytes_ += static_cast<std::int64_t>(n);
        progress.Show(at + static_cast<std::int64_t>(n));
        continue;
      }
      auto etag = client_.PutPart(key, upload_id, number, bytes,
                                  [&progress, at](std::int64_t sent) { progress.Show(at + sent); });
      if (!etag) return Fail(etag.error());
      parts.push_back({number, static_cast<std::int64_t>(n), std::move(*etag)});
    }
    if (sent_hash.Finish() != digest) {
      static_cast<void>(client_.AbortMultipart(key, upload_id));
      return Changed(key);
    }
    if (auto completed = client_.CompleteMultipart(key, upload_id, parts); !completed) {
      return completed;
    }
    // An upload continued from an earlier run keeps the headers that run gave it; its bytes are
    // this file's (every part checked above), so only its headers may need setting.
    if (!resumable->first.empty()) {
      auto landed = client_.Head(key);
      if (!landed) return Fail(landed.error());
      if (*landed && (*landed)->sha256 != headers.sha256) {
        if (auto replaced = client_.Copy(key, key, headers); !replaced) return replaced;
      }
    }
    return {};
  }

  const UploadOptions& options_;
  S3Client& client_;
  std::map<std::string, std::vector<S3PendingUpload>> pending_;
  std::vector<std::byte> buffer_;
  std::string report_;
  std::map<std::string, std::pair<std::string, std::int64_t>> verified_;  // sha256: key, size
  int sent_ = 0;
  int copied_ = 0;
  int skipped_ = 0;
  std::int64_t resumed_bytes_ = 0;
  std::int64_t resumed_total_ = 0;
};

}  // namespace

Result<std::string> Upload(const UploadOptions& options) {
  if (options.part_bytes < kMinPartBytes) {
    return Fail("the part size " + std::to_string(options.part_bytes) + " is below S3's " +
                std::to_string(kMinPartBytes) + " bytes");
  }
  auto tree = ReadPublishedTree(options.root);
  if (!tree) return Fail(tree.error());

  auto client = S3Client::Open(options.target, options.max_bytes_per_second);
  if (!client) return Fail(client.error());
  if (auto reached = client->CheckBucket(); !reached) return Fail(reached.error());

  // Our keys' multipart uploads that a kill or a lost connection left: continued or aborted
  // below. Uploads to other keys in the bucket are someone else's and left alone.
  std::map<std::string, std::vector<S3PendingUpload>> pending;
  auto listed = client->ListPendingUploads(options.target.Key(""));
  if (!listed) return Fail(listed.error());
  for (S3PendingUpload& upload : *listed) {
    const auto of_upload = [&](const TreeFile& file) {
      return upload.key == options.target.Key(file.path);
    };
    if (std::any_of(tree->files.begin(), tree->files.end(), of_upload) ||
        std::any_of(tree->documents.begin(), tree->documents.end(), of_upload)) {
      pending[upload.key].push_back(std::move(upload));
    }
  }

  // Every file of every game and launcher release is hashed and looked at before anything is
  // sent: a refusal sends nothing, and the files already there are known before the missing
  // ones are uploaded.
  Uploader uploader(options, *client, std::move(pending));
  std::vector<Uploader::Checked> checked;
  for (const TreeFile& file : tree->files) {
    auto one = uploader.Check(file, /*immutable=*/true);
    if (!one) return Fail(one.error());
    checked.push_back(std::move(*one));
  }
  for (const Uploader::Checked& one : checked) {
    if (auto sent = uploader.Send(one); !sent) return Fail(sent.error());
  }
  // Then the documents that name them, in the tree's order: latest.json, then launcher.json.
  for (const TreeFile& document : tree->documents) {
    auto one = uploader.Check(document, /*immutable=*/false);
    if (!one) return Fail(one.error());
    if (auto sent = uploader.Send(*one); !sent) return Fail(sent.error());
  }
  return uploader.Summary();
}

}  // namespace qvn::release_tool
