// Linux backend of the HTTPS client: libcurl driven through a multi handle, so that every wait
// is one curl_multi_poll bounded by the signal's deadline and woken by its cancellation.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/curl_library.h"
#include "platform/http.h"
#include "platform/http_header_check.h"
#include "platform/queue_delay_window.h"
#include "platform/tcp_window_posix.h"

namespace qvn {
namespace {

// Body bytes held between the transfer and the caller. The transfer pauses when they are not
// consumed, so this bounds the memory of a body whatever the server sends. curl hands over at
// most CURL_MAX_WRITE_SIZE (16 KiB) per call, so a few calls fit before a pause.
constexpr std::size_t kBodyBufferBytes = 128 * 1024;

struct EasyDeleter {
  void operator()(CURL* easy) const { Curl().easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { Curl().multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Error MultiError(CURLMcode code) {
  return Error(std::string("curl: ") + Curl().multi_strerror(code));
}

// "<url>: <curl's text> (<detail>)", the detail from the error buffer when it adds anything.
Error TransferError(const std::string& url, CURLcode code, const char* detail) {
  std::string message = url + ": " + Curl().easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0' && message.find(detail) == std::string::npos) {
    message += std::string(" (") + detail + ")";
  }
  return Error(std::move(message));
}

// Milliseconds for one poll until the signal's deadline; the loop re-checks the signal after
// every poll.
int PollTimeout(const Signal& signal) {
  return static_cast<int>(MillisecondsUntil(signal.deadline(), INT_MAX));
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The header lines of one response as curl passes them, one line per call. A status line
// starts a new header block (after a 1xx answer such as 100 Continue only the final block
// counts); the blank line after a block with a final status completes it, and lines after that
// (chunked trailers) are ignored.
class HeaderBlock {
 public:
  void Add(std::string_view line) {
    if (complete_) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      headers_.clear();
      final_ = !line.substr(line.find(' ') + 1).starts_with('1');
    } else if (line.empty()) {
      complete_ = final_;
    } else if (IsSpace(line.front())) {
      // A folded continuation line belongs to the header before it.
      if (!headers_.empty()) headers_.back().second += " " + std::string(TrimSpace(line));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers_.emplace_back(std::string(line.substr(0, colon)),
                            std::string(TrimSpace(line.substr(colon + 1))));
    }
  }

  bool complete() const { return complete_; }

  std::optional<std::string> First(std::string_view name) const {
    for (const auto& [header, value] : headers_) {
      if (EqualsIgnoringAsciiCase(header, name)) return value;
    }
    return std::nullopt;
  }

 private:
  HttpHeaders headers_;
  bool final_ = false;
  bool complete_ = false;
};

// Holds the window of the client's connection to what QueueDelayWindow allows, from the
// connection's own round trips, as the body arrives. The connection outlives single requests,
// and so does what was learned of its path; a new connection starts anew.
class WindowPacing {
 public:
  // Called by curl for every socket it opens for a connection, and for every socket it closes.
  // Connecting may open more than one (IPv6 and IPv4 side by side) and close the losers.
  static int OnSocket(void* self, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<WindowPacing*>(self)->Connected(socket);
    return CURL_SOCKOPT_OK;
  }
  static int OnClose(void* self, curl_socket_t socket) {
    std::erase(static_cast<WindowPacing*>(self)->sockets_, socket);
    return ::close(socket);
  }

  // Called at the start of each response.
  void OnResponse() {
    started_ = false;
    ending_ = false;
  }

  // Called as body bytes arrive, with what is left of the body when its length is known.
  void OnData(std::optional<std::int64_t> remaining) {
    // The connection is the one socket open; with none or several, which carries the data is
    // unknown, and the window is left alone.
    if (sockets_.size() != 1) return;
    const curl_socket_t socket = sockets_.front();
    const auto now = QueueDelayWindow::Clock::now();
    // A response that fits in the window from its start changes nothing.
    if (!started_) {
      started_ = true;
      ending_ = remaining && window_.bytes() && *remaining <= *window_.bytes();
    }
    if (remaining && !ending_ && window_.bytes() && *remaining <= *window_.bytes()) {
      // The last window of this response is on its way. The window that the connection offers
      // once it is read is what the server may send at once, at its full speed, when the next
      // request comes; halving it now keeps that burst's queue short (the kernel never takes
      // back a window it has offered, so later would be too late).
      ending_ = true;
      window_.Pause();
      CapTcpWindow(socket, window_.bytes());
      return;
    }
    if (!window_.Due(now)) return;
    auto sample = ReadTcpRoundTrips(socket);
    if (!sample) return;
    window_.Update(now, *sample);
    if (std::optional<std::int64_t> bytes = window_.bytes()) {
      // Set at every sample: the kernel raises the cap as it grows the connection's buffer.
      CapTcpWindow(socket, bytes);
    } else if (!lifted_) {
      CapTcpWindow(socket, std::nullopt);
      lifted_ = true;
    }
  }

 private:
  void Connected(curl_socket_t socket) {
    sockets_.push_back(socket);
    window_ = QueueDelayWindow();
    lifted_ = false;
  }

  std::vector<curl_socket_t> sockets_;  // open for connections
  QueueDelayWindow window_;
  bool lifted_ = false;
  bool started_ = false;  // the response's first bytes have arrived
  bool ending_ = false;   // its last window is on its way
};

class CurlClient;

// One request in flight: attached to the client's multi handle from the start of Get until the
// response is destroyed, with the headers, the body buffer and the signal's wake-up.
class Transfer {
 public:
  Transfer(CURLM* multi, CURL* easy, Signal& signal, std::string url, WindowPacing* pacing)
      : multi_(multi), easy_(easy), signal_(signal), url_(std::move(url)), pacing_(pacing) {
    body_.reserve(kBodyBufferBytes);
  }

  // Removing the easy handle ends the transfer wherever it is; curl closes a connection left in
  // the middle of a body instead of returning it to the pool. The slist is freed only after.
  ~Transfer() {
    wake_ = Signal::Subscription();
    if (attached_) Curl().multi_remove_handle(multi_, easy_);
    // The easy handle outlives this transfer: leave it no pointer into it.
    Curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    Curl().easy_setopt(easy_, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    Curl().easy_setopt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    Curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status Start(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
      if (!ValidRequestHeader(name, value)) {
        return Fail(url_ + ": invalid request header \"" + name + "\"");
      }
      // curl drops a header given as "Name:" with nothing after it; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* list = Curl().slist_append(header_list_.get(), line.c_str());
      if (list == nullptr) return Fail(url_ + ": out of memory");
      if (header_list_ == nullptr) header_list_.reset(list);
    }
    error_text_[0] = '\0';
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = Curl().easy_setopt(easy_, option, value);
    };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_HTTPHEADER, header_list_.get());
    set(CURLOPT_ERRORBUFFER, error_text_);
    set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    set(CURLOPT_WRITEDATA, this);
    if (code != CURLE_OK) return Fail(TransferError(url_, code, nullptr));

    wake_ = signal_.OnCancel([multi = multi_] { Curl().multi_wakeup(multi); });
    if (CURLMcode added = Curl().multi_add_handle(multi_, easy_); added != CURLM_OK) {
      return Fail(MultiError(added));
    }
    attached_ = true;
    if (pacing_ != nullptr) pacing_->OnResponse();
    return Drive([this] { return headers_.complete(); });
  }

  const HeaderBlock& headers() const { return headers_; }

  int status() const {
    long status = 0;
    Curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }

  Result<std::size_t> Read(std::span<std::byte> buffer) {
    if (buffer.empty()) return 0;
    if (signal_.Fired()) return Fail(signal_.Reason());
    while (Buffered() == 0) {
      if (done_) {
        if (result_ != CURLE_OK) return Fail(TransferError(url_, result_, error_text_));
        return 0;
      }
      if (paused_) {
        // The buffer is empty again: let curl deliver what it held back, then read on.
        paused_ = false;
        if (CURLcode code = Curl().easy_pause(easy_, CURLPAUSE_CONT); code != CURLE_OK) {
          return Fail(TransferError(url_, code, error_text_));
        }
        continue;
      }
      if (auto driven = Drive([this] { return Buffered() > 0; }); !driven) {
        return Fail(driven.error());
      }
    }
    std::size_t count = std::min(buffer.size(), Buffered());
    std::memcpy(buffer.data(), body_.data() + body_start_, count);
    body_start_ += count;
    if (body_start_ == body_.size()) {
      body_.clear();
      body_start_ = 0;
    }
    return count;
  }

 private:
  std::size_t Buffered() const { return body_.size() - body_start_; }

  // Runs the transfer until `ready` holds or the transfer ends. Every wait is one poll that the
  // signal's deadline bounds and its cancellation wakes; curl shortens it for its own timers
  // (the request's time limit among them).
  template <typename Ready>
  Status Drive(Ready ready) {
    while (true) {
      if (signal_.Fired()) return Fail(signal_.Reason());
      int running = 0;
      if (CURLMcode code = Curl().multi_perform(multi_, &running); code != CURLM_OK) {
        return Fail(MultiError(code));
      }
      int queued = 0;
      while (CURLMsg* message = Curl().multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
          done_ = true;
          result_ = message->data.result;
        }
      }
      if (ready()) return {};
      if (done_) {
        if (result_ != CURLE_OK) return Fail(TransferError(url_, result_, error_text_));
        return {};
      }
      if (CURLMcode code = Curl().multi_poll(multi_, nullptr, 0, PollTimeout(signal_), nullptr);
          code != CURLM_OK) {
        return Fail(MultiError(code));
      }
    }
  }

  // What is left of the body after `arrived` more bytes, when its length is known.
  std::optional<std::int64_t> Remaining(std::size_t arrived) {
    if (!body_length_) {
      body_length_ = -1;
      if (auto length = headers_.First("Content-Length")) {
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (error == std::errc() && end == length->data() + length->size()) body_length_ = value;
      }
    }
    body_arrived_ += static_cast<std::int64_t>(arrived);
    if (*body_length_ < 0) return std::nullopt;
    return std::max<std::int64_t>(0, *body_length_ - body_arrived_);
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->headers_.Add(std::string_view(data, size * count));
    return size * count;
  }

  // Takes body bytes while the buffer has room; otherwise pauses the transfer, and curl keeps
  // this piece and stops reading the connection until Read resumes it.
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* raw) {
    auto* self = static_cast<Transfer*>(raw);
    std::size_t bytes = size * count;
    if (self->Buffered() > 0 && self->Buffered() + bytes > kBodyBufferBytes) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->body_start_ > 0) {
      self->body_.erase(self->body_.begin(),
                        self->body_.begin() + static_cast<std::ptrdiff_t>(self->body_start_));
      self->body_start_ = 0;
    }
    self->body_.insert(self->body_.end(), data, data + bytes);
    if (self->pacing_ != nullptr) self->pacing_->OnData(self->Remaining(bytes));
    return bytes;
  }

  CURLM* multi_;
  CURL* easy_;
  Signal& signal_;
  std::string url_;
  WindowPacing* pacing_;  // none when the client does not yield
  Slist header_list_;
  char error_text_[CURL_ERROR_SIZE] = {};
  Signal::Subscription wake_;
  bool attached_ = false;
  HeaderBlock headers_;
  std::vector<char> body_;
  std::size_t body_start_ = 0;
  bool paused_ = false;
  bool done_ = false;
  std::optional<std::int64_t> body_length_;  // -1: unknown
  std::int64_t body_arrived_ = 0;
  CURLcode result_ = CURLE_OK;
};

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(std::shared_ptr<CurlClient> client, std::unique_ptr<Transfer> transfer)
      : client_(std::move(client)), transfer_(std::move(transfer)), status_(transfer_->status()) {}
  ~CurlResponse() override;

  int status() const override { return status_; }
  std::optional<std::string> Header(std::string_view name) const override {
    return transfer_->headers().First(name);
  }
  Result<std::size_t> Read(std::span<std::byte> buffer) override { return transfer_->Read(buffer); }

 private:
  std::shared_ptr<CurlClient> client_;
  std::unique_ptr<Transfer> transfer_;
  int status_;
};

class CurlClient final : public HttpClient, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(MultiHandle multi, EasyHandle easy)
      : multi_(std::move(multi)), easy_(std::move(easy)) {}

  // The easy handle keeps these options for every request; its connection stays in the multi
  // handle's pool between requests, so a run of requests to one server shares one connection.
  Status Configure(const HttpSettings& settings) {
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = Curl().easy_setopt(easy_.get(), option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) {
      set(CURLOPT_CAINFO, settings.ca_file.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // HTTP/1.1: a paused transfer then stops reading its connection, which keeps the body's
    // memory bounded; one connection serves sequential requests just as well as HTTP/2.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A proxy's CONNECT answer is not the server's response.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HTTPGET, 1L);
    if (settings.yield_to_other_traffic) {
      pacing_ = std::make_unique<WindowPacing>();
      set(CURLOPT_SOCKOPTFUNCTION, &WindowPacing::OnSocket);
      set(CURLOPT_SOCKOPTDATA, static_cast<void*>(pacing_.get()));
      set(CURLOPT_CLOSESOCKETFUNCTION, &WindowPacing::OnClose);
      set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(pacing_.get()));
    }
    // No CURLOPT_ACCEPT_ENCODING: the body is handed over as received, never decoded. No
    // CURLOPT_COOKIEFILE: the cookie engine stays off.
    if (code != CURLE_OK) return Fail(std::string("curl setup: ") + Curl().easy_strerror(code));
    return {};
  }

  Result<std::unique_ptr<HttpResponse>> Get(Signal& signal, const std::string& url,
                                            const HttpHeaders& headers) override {
    if (auto going = Signal::Going(&signal); !going) return Fail(going.error());
    if (busy_) return Fail(url + ": the previous response of this client is still open");
    auto transfer =
        std::make_unique<Transfer>(multi_.get(), easy_.get(), signal, url, pacing_.get());
    if (auto started = transfer->Start(headers); !started) return Fail(started.error());
    busy_ = true;
    return std::make_unique<CurlResponse>(shared_from_this(), std::move(transfer));
  }

  void Release() { busy_ = false; }

 private:
  // Declared before the handles, so that curl is gone before what its callbacks point to.
  std::unique_ptr<WindowPacing> pacing_;
  MultiHandle multi_;
  EasyHandle easy_;
  bool busy_ = false;
};

CurlResponse::~CurlResponse() {
  transfer_.reset();
  client_->Release();
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::Create(const HttpSettings& settings) {
  if (auto loaded = LoadCurl(); !loaded) return Fail(loaded.error());
  MultiHandle multi(Curl().multi_init());
  EasyHandle easy(Curl().easy_init());
  if (multi == nullptr || easy == nullptr) return Fail("curl: cannot create a transfer handle");
  auto client = std::make_shared<CurlClient>(std::move(multi), std::move(easy));
  if (auto configured = client->Configure(settings); !configured) return Fail(configured.error());
  return client;
}

}  // namespace qvn
