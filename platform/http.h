// HTTPS client: GET requests with custom headers, a streamed response body, one overall time
// limit per request (body included), redirects handed back unfollowed, no cookies, no content
// decoding, cancellation through a Signal. Linux: libcurl (OpenSSL); Windows: WinHTTP.
//
// One HttpClient keeps its connection open between requests, so a run of range requests costs
// one TLS handshake. Requests are made one after another: an HttpClient serves one request at a
// time (the caller's thread), and a response must be closed before the next request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/signal.h"

namespace qvn {

struct HttpSettings {
  // From the start of a request to the last byte of its body; a request over it fails, also in
  // the middle of its body.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(240)};
  // Empty: the server's certificate is checked against the system's trusted roots. Otherwise
  // exactly the certificates of this PEM file are trusted (tests and the demo only).
  // Windows: not used; the system's certificate stores always decide (tests add their CA to the
  // user's Root store).
  std::string ca_file;
  // Keeps the queue that a download adds at the link's bottleneck near a few milliseconds
  // (QueueDelayWindow), so that the rest of the player's traffic, the game's above all, is not
  // held up behind it; the link's spare capacity is still used.
  bool yield_to_other_traffic = true;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A response whose body is read as a stream. Destroying it closes it on every way out.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int status() const = 0;
  // The first value of a header, the name compared without regard to letter case; nullopt when
  // the response has no such header.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
  // Reads up to buffer.size() bytes of the body as received (no content decoding); 0 at its
  // end. Fails with the transport's error, the time limit's, or the signal's reason (kCancelled
  // or kDeadlineExceeded) when the request's signal fires while it waits.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<std::byte> buffer) = 0;
};

class HttpClient {
 public:
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>> Create(const HttpSettings& settings);
  virtual ~HttpClient() = default;

  // Sends GET `url` with `headers` and returns once the status and headers have arrived, bound to
  // `signal` until the response is destroyed: the signal must outlive the response. Fails with a
  // malformed URL, a connection or TLS error, the time limit, or the signal's reason. A 3xx
  // status is returned as the response; its Location is not followed.
  [[nodiscard]] virtual Result<std::unique_ptr<HttpResponse>> Get(Signal& signal,
                                                                  const std::string& url,
                                                                  const HttpHeaders& headers) = 0;
};

}  // namespace qvn
