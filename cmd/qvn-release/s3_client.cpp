/*
 * Talks to an S3-compatible store through one reused libcurl handle per client: checks the bucket,
 * looks at objects, uploads, copies and runs multipart uploads. A public method fills a Request
 * and passes it to Impl::Send, which calls SendOnce for each attempt; libcurl then pulls the body
 * and pushes headers and answer text through callbacks that share a Transfer. The method judges
 * the status and turns a bad answer into a sentence with Impl::Failure. A multipart upload runs
 * StartMultipart, PutPart for each part, then CompleteMultipart or AbortMultipart, all tied
 * together by the upload id. ListParts and ListPendingUploads read back what the store still holds
 * of unfinished uploads.
 */
#include "cmd/qvn-release/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "cmd/qvn-release/s3_xml.h"
#include "platform/crypto.h"
#include "update/hex.h"

namespace qvn::release_tool {
namespace {

// 4 MiB. Answers are held whole in memory, and WriteBody stops a transfer that would go beyond
// this.
constexpr std::size_t kMaxResponseBytes = 4 << 20;
constexpr int kAttempts = 4;  // a request that fails on the way or with a 5xx is sent again

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ListPtr = std::unique_ptr<curl_slist, ListFree>;

// A request owns neither its body nor its progress callback: both must stay alive until Send
// returns, because a repeated attempt reads the body again from the start.
struct Request {
  const char* method = "GET";
  std::string key;    // empty: the bucket itself
  std::string query;  // already in SigV4's canonical form: sorted, escaped, every name with '='
  std::vector<std::string> headers;
  std::span<const std::byte> body;
  const SendProgress* progress = nullptr;
};

// A status of 0 means that no complete answer came; Retryable and Failure both test for it before
// they look at anything else.
struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string transport_error;  // curl's text when no HTTP answer came

  // Ask with a lower-case name, since WriteHeader stores them so. A header that is missing and one
  // that is empty both give an empty string.
  std::string Header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// The state one transfer's callbacks work on.
struct Transfer {
  std::span<const std::byte> body;
  std::size_t offset = 0;
  Response* response = nullptr;
  const SendProgress* progress = nullptr;
  std::int64_t* sent_total = nullptr;
};

// libcurl calls this until the body is used up. With a 100000-byte body and a 65536-byte buffer it
// hands out 65536 bytes, then 34464, and 0 after that, which means the end. The running total is
// never taken back when an attempt fails.
std::size_t ReadBody(char* out, std::size_t size, std::size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
  const std::size_t n = std::min(size * count, transfer->body.size() - transfer->offset);
  std::memcpy(out, transfer->body.data() + transfer->offset, n);
  transfer->offset += n;
  *transfer->sent_total += static_cast<std::int64_t>(n);
  return n;
}

std::size_t WriteBody(char* in, std::size_t size, std::size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
  const std::size_t n = size * count;
  // Returning a count other than the one offered makes libcurl fail with a write error, so
  // SendOnce reports an oversized answer as a transport error with status 0.
  if (transfer->response->body.size() + n > kMaxResponseBytes) return 0;  // ends the transfer
  transfer->response->body.append(in, n);
  return n;
}

// libcurl passes one whole header line per call. A line such as 'ETag: "abc"' with its line ending
// is stored under "etag" as "abc" with the quotes kept; Unquote takes them off later. If a name
// comes twice, the last value wins.
std::size_t WriteHeader(char* in, std::size_t size, std::size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
  const std::string_view line(in, size * count);
  // A new status line (after "100 Continue") starts a new set of headers.
  if (line.starts_with("HTTP/")) transfer->response->headers.clear();
  const auto colon = line.find(':');
  if (colon != line.npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    transfer->response->headers[name] = std::string(value);
  }
  return size * count;
}

// The count covers the current attempt only, so a caller sees it fall back when Send tries again.
// Returning 0 lets the transfer go on; another value could abort it.
int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(data);
  if (transfer->progress != nullptr && *transfer->progress) {
    (*transfer->progress)(static_cast<std::int64_t>(uploaded));
  }
  return 0;
}

std::string HexOf(const Sha256Digest& digest) { return update::HexEncode(digest); }

// S3 sends ETags in double quotes. They are kept bare in S3Part, and CompleteMultipart puts the
// quotes back. The size check keeps a lone quote character from being taken for a pair.
std::string Unquote(std::string etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return etag;
}

// A whole decimal number, or nullopt.
std::optional<std::int64_t> ParseNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "12a" parses as 12 but stops before the "a". Overflow
  // sets the error, and a minus sign is refused through the value, so lengths and part numbers are
  // never negative.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// S3 reports a body that arrived too slowly as a 400 with the code RequestTimeout, the one 4xx
// answer that is worth sending again. Other 4xx answers would only repeat themselves.
bool Retryable(const Response& response) {
  if (response.status == 0) return true;
  if (response.status >= 500) return true;
  return response.status == 400 &&
         response.body.find("<Code>RequestTimeout</Code>") != std::string::npos;
}

}  // namespace

// Percent-encodes as SigV4 wants it: the unreserved characters stay, every other byte becomes %
// and two upper-case hex digits. "a b/c" gives "a%20b/c" with keep_slash, for object paths, and
// "a%20b%2Fc" without it, for query values.
std::string UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // char may be signed; without the cast a byte above 127 could give a negative index into kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// One CURL handle and a plain counter serve all requests, so a client can run only one transfer at
// a time and must not be used from two threads at once.
struct S3Client::Impl {
  S3Target target;
  std::int64_t max_rate = 0;
  std::unique_ptr<CURL, CurlFree> curl;
  std::int64_t sent = 0;

  // The request sent once, its answer or the transport's error.
  Response SendOnce(const Request& request) {
    CURL* c = curl.get();
    // Wipes every option of the previous request, including its method and its pointers to locals
    // that are gone by now. Everything a request needs must therefore be set again below.
    curl_easy_reset(c);  // keeps the open connection
    Response response;
    Transfer transfer{request.body, 0, &response, request.progress, &sent};

    // Path-style address: the bucket is the first path segment, not part of the host name. An
    // empty key leaves the URL at the bucket, as the listing calls need.
    std::string url = target.endpoint + "/" + target.bucket;
    if (!request.key.empty()) url += "/" + UriEncode(request.key, /*keep_slash=*/true);
    if (!request.query.empty()) url += "?" + request.query;
    // Provider, region and service for libcurl's own SigV4 signing, for example
    // "aws:amz:eu-west-1:s3". The access key and secret key that sign go in as user name and
    // password below.
    const std::string sigv4 = "aws:amz:" + target.region + ":s3";

    ListPtr headers;
    const auto add = [&headers](const std::string& header) {
      // The list's head stays the same once it exists; on failure the list is left as it was.
      if (curl_slist* head = curl_slist_append(headers.get(), header.c_str())) {
        // The list has to be let go before reset: head is usually the same pointer, and reset
        // would free the list it has just taken over.
        static_cast<void>(headers.release());
        headers.reset(head);
      }
    };
    // S3 expects the body's hash as a header of a signed request. It is computed for an empty body
    // too, and again on each attempt.
    add("x-amz-content-sha256: " + HexOf(Sha256Of(request.body)));
    if (!target.credentials.session_token.empty()) {
      add("x-amz-security-token: " + target.credentials.session_token);
    }
    for (const std::string& header : request.headers) add(header);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The signature covers host and path, so it would not fit another address. A redirect comes
    // back as a plain 3xx status, which the callers treat as a failure.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, target.credentials.access_key.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, target.credentials.secret_key.c_str());
    // libcurl copies the strings given as options but not this list, nor the Transfer below; both
    // must live until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that moves nothing for a minute has lost its connection.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    if (max_rate > 0) {
      curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(max_rate));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    // libcurl calls the progress function only when this is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const std::string method = request.method;
    if (method == "HEAD") {
      // Tells libcurl that no body follows. Changing only the method word would leave it waiting
      // for the bytes that Content-Length announces.
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
      // With the size known, libcurl sends a Content-Length instead of a chunked body. Copy comes
      // this way as well, with a size of 0.
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (method != "GET") {
      // Changes only the method word of what is otherwise a GET without a body; AbortMultipart
      // sends its DELETE like this.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method);
    }

    if (CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
      // The connection may break after a status line has arrived; 0 marks the whole answer as
      // unusable, whatever headers or text were collected.
      response.status = 0;
      response.transport_error = curl_easy_strerror(code);
      return response;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

  // Sends up to kAttempts times and returns the last answer, good or bad; judging it is left to
  // the caller. Each attempt gets a fresh Transfer, so the body starts again at offset 0.
  Response Send(const Request& request) {
    Response response;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      response = SendOnce(request);
      if (!Retryable(response) || attempt == kAttempts) break;
      // Waits 1, 2 and 4 seconds after the first three attempts, so a request that keeps failing
      // adds 7 seconds of waiting.
      std::this_thread::sleep_for(std::chrono::seconds(1 << (attempt - 1)));
    }
    return response;
  }

  // A sentence for a failed request: `action` says what was asked ("upload s3://b/k").
  Error Failure(const std::string& action, const Response& response) const {
    if (response.status == 0) {
      return Error("cannot " + action + ": no answer from " + target.endpoint + ": " +
                   response.transport_error);
    }
    // An answer to HEAD has no body, so code and message stay empty there and the detail is just
    // "HTTP 403" or the like.
    const std::string code = XmlText(response.body, "Code").value_or("");
    const std::string message = XmlText(response.body, "Message").value_or("");
    const std::string detail = "HTTP " + std::to_string(response.status) +
                               (code.empty() ? "" : " " + code) +
                               (message.empty() ? "" : ": " + message);
    if (code == "NoSuchBucket") {
      return Error("cannot " + action + ": the bucket " + target.bucket + " does not exist at " +
                   target.endpoint + " (" + detail + ")");
    }
    // These codes, like the clock error below, can come with status 403, so they are tested before
    // the general 403 case, which would hide the more useful advice.
    if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" || code == "InvalidToken" ||
        code == "ExpiredToken" || code == "InvalidClientTokenId") {
      return Error("cannot " + action + ": " + target.endpoint +
                   " refused the credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and "
                   "AWS_SESSION_TOKEN (" +
                   detail + ")");
    }
    if (code == "RequestTimeTooSkewed") {
      return Error("cannot " + action + ": this machine's clock is too far from " +
                   target.endpoint + "'s for the request signature: set the clock right (" +
                   detail + ")");
    }
    // The bare status is tested as well because a refused HEAD carries no code to compare.
    if (code == "AccessDenied" || response.status == 403) {
      return Error("cannot " + action + ": " + target.endpoint +
                   " denied it to these credentials (" + detail + ")");
    }
    return Error("cannot " + action + ": " + detail);
  }
};

S3Client::S3Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Client::S3Client(S3Client&&) noexcept = default;
S3Client& S3Client::operator=(S3Client&&) noexcept = default;
// The destructor and the moves are defined here, where Impl is complete; a unique_ptr cannot
// delete an incomplete type. A client that was moved from has no Impl and may only be assigned to
// or destroyed.
S3Client::~S3Client() = default;

// Sets up the handle without contacting the endpoint; CheckBucket is the first call that can show
// whether the target works. A rate of 0 or less means no limit.
Result<S3Client> S3Client::Open(const S3Target& target, std::int64_t max_bytes_per_second) {
  // Global setup runs once per process, on the first call. Its result is kept, so if it fails,
  // every later Open fails with the same message.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return Fail(std::string("curl init: ") + curl_easy_strerror(init));
  auto impl = std::make_unique<Impl>();
  impl->target = target;
  impl->max_rate = max_bytes_per_second;
  impl->curl.reset(curl_easy_init());
  if (!impl->curl) return Fail("curl init: no memory");
  return S3Client(std::move(impl));
}

Status S3Client::CheckBucket() {
  // Listing no keys asks for what the upload needs (the bucket, read access) and, unlike HEAD,
  // gives an error body that says what is wrong.
  Request request;
  request.query = "list-type=2&max-keys=0";
  Response response = impl_->Send(request);
  if (response.status != 200) {
    return Fail(impl_->Failure("reach s3://" + impl_->target.bucket, response));
  }
  return {};
}

// An absent object is a success with an empty optional, not an error. HEAD gives no error body, so
// a missing bucket, which also answers 404, looks the same here; CheckBucket can tell the two
// apart.
Result<std::optional<S3Object>> S3Client::Head(const std::string& key) {
  Request request;
  request.method = "HEAD";
  request.key = key;
  Response response = impl_->Send(request);
  if (response.status == 404) return std::optional<S3Object>();
  if (response.status != 200)
    return Fail(impl_->Failure("look at " + impl_->target.Name(key), response));
  S3Object object;
  const auto length = ParseNumber(response.Header("content-length"));
  if (!length) {
    return Fail("cannot look at " + impl_->target.Name(key) + ": the answer has no length");
  }
  object.length = *length;
  // Taken from the metadata that ObjectHeaderLines wrote at upload, not computed from the stored
  // bytes. It is empty for an object stored without it.
  object.sha256 = response.Header("x-amz-meta-sha256");
  object.cache_control = response.Header("cache-control");
  object.content_type = response.Header("content-type");
  return std::optional<S3Object>(std::move(object));
}

namespace {

// Shared by Put, Copy and StartMultipart, so an object carries the same metadata however it was
// made. The name x-amz-meta-sha256 must match the one Head reads.
std::vector<std::string> ObjectHeaderLines(const S3ObjectHeaders& headers) {
  return {"Content-Type: " + headers.content_type, "Cache-Control: " + headers.cache_control,
          "x-amz-meta-sha256: " + headers.sha256};
}

}  // namespace

Status S3Client::Put(const std::string& key, std::span<const std::byte> body,
                     const S3ObjectHeaders& headers, const SendProgress& progress) {
  Request request;
  request.method = "PUT";
  request.key = key;
  request.headers = ObjectHeaderLines(headers);
  request.body = body;
  request.progress = &progress;
  Response response = impl_->Send(request);
  if (response.status != 200)
    return Fail(impl_->Failure("upload " + impl_->target.Name(key), response));
  return {};
}

// The store copies the object itself, within one bucket; no object data passes through this
// machine and the request body is empty.
Status S3Client::Copy(const std::string& key, const std::string& source,
                      const S3ObjectHeaders& headers) {
  Request request;
  request.method = "PUT";
  request.key = key;
  request.headers = ObjectHeaderLines(headers);
  request.headers.push_back("x-amz-copy-source: /" + impl_->target.bucket + "/" +
                            UriEncode(source, /*keep_slash=*/true));
  // Without this S3 keeps the source's metadata and the new Content-Type, Cache-Control and hash
  // would not take effect.
  request.headers.push_back("x-amz-metadata-directive: REPLACE");
  Response response = impl_->Send(request);
  const std::string action =
      "copy " + impl_->target.Name(source) + " to " + impl_->target.Name(key);
  // A copy can fail after S3 has already sent its 200, in which case the body holds an error.
  // Status alone does not prove success.
  if (response.status != 200 || response.body.find("<Error>") != std::string::npos) {
    return Fail(impl_->Failure(action, response));
  }
  return {};
}

// The object's headers are fixed here, which is why PutPart takes none. The returned id must be
// given to every later call for this upload.
Result<std::string> S3Client::StartMultipart(const std::string& key,
                                             const S3ObjectHeaders& headers) {
  Request request;
  request.method = "POST";
  request.key = key;
  // The parameter has no value, but the canonical form used for signing needs the '=' all the
  // same.
  request.query = "uploads=";
  request.headers = ObjectHeaderLines(headers);
  Response response = impl_->Send(request);
  const std::string action = "start a multipart upload of " + impl_->target.Name(key);
  if (response.status != 200) return Fail(impl_->Failure(action, response));
  auto id = XmlText(response.body, "UploadId");
  if (!id || id->empty()) return Fail("cannot " + action + ": the answer has no UploadId");
  return *id;
}

// Returns the part's ETag without quotes, in the form CompleteMultipart expects in S3Part. Sending
// a number again replaces that part, so a retry does no harm.
Result<std::string> S3Client::PutPart(const std::string& key, const std::string& upload_id,
                                      int number, std::span<const std::byte> body,
                                      const SendProgress& progress) {
  Request request;
  request.method = "PUT";
  request.key = key;
  // The names stand in sorted order, and a slash in the id is escaped: part 3 of upload "a/b"
  // gives "partNumber=3&uploadId=a%2Fb".
  request.query =
      "partNumber=" + std::to_string(number) + "&uploadId=" + UriEncode(upload_id, false);
  request.body = body;
  request.progress = &progress;
  Response response = impl_->Send(request);
  const std::string action =
      "upload part " + std::to_string(number) + " of " + impl_->target.Name(key);
  if (response.status != 200) return Fail(impl_->Failure(action, response));
  std::string etag = Unquote(response.Header("etag"));
  if (etag.empty()) return Fail("cannot " + action + ": the answer has no ETag");
  return etag;
}

Result<std::vector<S3Part>> S3Client::ListParts(const std::string& key,
                                                const std::string& upload_id) {
  std::vector<S3Part> parts;
  // The marker is the last part number already seen, so "0" starts at part 1. With pages of 1000,
  // 2500 parts are fetched with the markers 0, 1000 and 2000.
  std::string marker = "0";
  for (;;) {
    Request request;
    request.key = key;
    request.query = "part-number-marker=" + marker + "&uploadId=" + UriEncode(upload_id, false);
    Response response = impl_->Send(request);
    const std::string action = "list the parts uploaded to " + impl_->target.Name(key);
    if (response.status != 200) return Fail(impl_->Failure(action, response));
    for (std::string_view part : XmlElements(response.body, "Part")) {
      S3Part parsed;
      const auto number = ParseNumber(XmlText(part, "PartNumber").value_or(""));
      const auto size = ParseNumber(XmlText(part, "Size").value_or(""));
      // S3 numbers parts from 1 to 10000; the check also makes the narrowing to int below
      // lossless. One malformed part fails the whole listing.
      if (!number || !size || *number < 1 || *number > 10000) {
        return Fail("cannot " + action + ": a part has no number or size");
      }
      parsed.number = static_cast<int>(*number);
      parsed.size = *size;
      parsed.etag = Unquote(XmlText(part, "ETag").value_or(""));
      parts.push_back(std::move(parsed));
    }
    if (XmlText(response.body, "IsTruncated").value_or("false") != "true") break;
    std::string next = XmlText(response.body, "NextPartNumberMarker").value_or("");
    // A page that claims more but does not move the marker would be asked for forever, so the loop
    // ends with the parts it has.
    if (next.empty() || next == marker) break;
    marker = next;
  }
  return parts;
}

// Parts are written in the order given, without sorting; S3 wants them by ascending number, so the
// caller must pass them that way.
Status S3Client::CompleteMultipart(const std::string& key, const std::string& upload_id,
                                   const std::vector<S3Part>& parts) {
  std::string body = "<CompleteMultipartUpload>";
  for (const S3Part& part : parts) {
    body += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>\"" +
            XmlEscape(part.etag) + "\"</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Request request;
  request.method = "POST";
  request.key = key;
  request.query = "uploadId=" + UriEncode(upload_id, false);
  // libcurl would otherwise label a POST body as form data.
  request.headers = {"Content-Type: application/xml"};
  // Only a view of the string, so it is taken once the XML is finished, and body must outlive
  // Send.
  request.body = std::as_bytes(std::span(body.data(), body.size()));
  Response response = impl_->Send(request);
  const std::string action = "complete the multipart upload of " + impl_->target.Name(key);
  // S3 may report a failure in a 200 answer whose body is an <Error>.
  if (response.status != 200 || response.body.find("<Error>") != std::string::npos) {
    return Fail(impl_->Failure(action, response));
  }
  return {};
}

Status S3Client::AbortMultipart(const std::string& key, const std::string& upload_id) {
  Request request;
  request.method = "DELETE";
  request.key = key;
  request.query = "uploadId=" + UriEncode(upload_id, false);
  Response response = impl_->Send(request);
  // 404: already gone (completed or aborted by someone else): nothing left to clean.
  if (response.status != 204 && response.status != 200 && response.status != 404) {
    return Fail(
        impl_->Failure("abort the multipart upload of " + impl_->target.Name(key), response));
  }
  return {};
}

// Collects the unfinished uploads whose keys start with prefix, page by page. Missing fields
// become empty strings instead of failing the listing.
Result<std::vector<S3PendingUpload>> S3Client::ListPendingUploads(const std::string& prefix) {
  std::vector<S3PendingUpload> uploads;
  std::string key_marker, id_marker;
  for (;;) {
    std::string query;
    // The pieces are appended in sorted order for the signature; "upload-id-marker" comes before
    // "uploads" because '-' sorts before 's'. Both markers are left out on the first page.
    if (!key_marker.empty()) query += "key-marker=" + UriEncode(key_marker, false) + "&";
    query += "prefix=" + UriEncode(prefix, false) + "&";
    if (!id_marker.empty()) query += "upload-id-marker=" + UriEncode(id_marker, false) + "&";
    query += "uploads=";
    Request request;
    request.query = query;
    Response response = impl_->Send(request);
    if (response.status != 200) {
      return Fail(
          impl_->Failure("list the multipart uploads in s3://" + impl_->target.bucket, response));
    }
    for (std::string_view upload : XmlElements(response.body, "Upload")) {
      uploads.push_back({XmlText(upload, "Key").value_or(""),
                         XmlText(upload, "UploadId").value_or(""),
                         XmlText(upload, "Initiated").value_or("")});
    }
    if (XmlText(response.body, "IsTruncated").value_or("false") != "true") break;
    std::string next_key = XmlText(response.body, "NextKeyMarker").value_or("");
    std::string next_id = XmlText(response.body, "NextUploadIdMarker").value_or("");
    // One key can have several pending uploads, so a page may advance the id alone; only when both
    // markers stand still is there no progress.
    if (next_key == key_marker && next_id == id_marker) break;
    key_marker = std::move(next_key);
    id_marker = std::move(next_id);
  }
  return uploads;
}

// Bytes handed to libcurl over the client's lifetime, repeated attempts included, so it can exceed
// the size of what was uploaded. The XML sent by CompleteMultipart counts too.
std::int64_t S3Client::BodyBytesSent() const { return impl_->sent; }

}  // namespace qvn::release_tool
