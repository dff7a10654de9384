// Windows backend of the HTTPS client: WinHTTP in asynchronous mode, so that every wait is one
// WaitForMultipleObjects on "the operation completed or the signal was cancelled", bounded by
// the nearer of the request's time limit and the signal's deadline; nothing else.
//
// Why asynchronous: closing a request handle is the documented way to abort a synchronous
// WinHTTP call from another thread, but Wine (8.0) only drops a reference then, and the blocked
// call goes on until its socket's own timeout. Here the caller's thread never blocks inside
// WinHTTP: it starts an operation, waits, and on cancellation or time limit closes the request
// itself and returns at once, whatever the abandoned operation still does in WinHTTP's threads.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/http_header_check.h"
#include "platform/paced_reads.h"
#include "platform/queue_delay_window.h"
#include "platform/win_error.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace qvn {
namespace {

using Clock = std::chrono::steady_clock;

// Body bytes are read by WinHTTP into a buffer of the request's own and copied out to the
// caller: an abandoned read may still complete after the caller has gone, and must not write
// into the caller's memory then.
constexpr DWORD kReadBufferBytes = 256 * 1024;

// Owner of an HINTERNET: WinHttpCloseHandle once, on every way out.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(InternetHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~InternetHandle() { Close(); }

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Close() {
    if (HINTERNET handle = std::exchange(handle_, nullptr)) WinHttpCloseHandle(handle);
  }

 private:
  HINTERNET handle_ = nullptr;
};

// Short texts for the WinHTTP errors a client meets, for systems whose winhttp.dll has no
// message table (Wine's has none).
const char* KnownWinHttpError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return "internal WinHTTP error";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the URL's scheme is not supported";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid server response";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate failed its check";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS error (secure channel)";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not from a trusted CA";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate names another host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "the server's certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "the server's certificate is revoked";
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW:
      return "the response is too large";
    default:
      return nullptr;
  }
}

// "<context>: <text>": the system's message for the code, from winhttp.dll's message table
// (WinHTTP's own errors, 12001 and up, live there) or the system's; else a text of our own.
Error HttpError(const std::string& context, DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                GetModuleHandleW(L"winhttp.dll"), code, 0,
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length != 0 && buffer != nullptr) {
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
      text.pop_back();
    }
    if (!text.empty()) return Error(context + ": " + Utf8FromWide(text));
  }
  if (const char* known = KnownWinHttpError(code)) {
    return Error(context + ": " + known + " (WinHTTP error " + std::to_string(code) + ")");
  }
  if (code >= 0x80000000u) {
    // An HRESULT passed up from the TLS layer, such as SEC_E_INCOMPLETE_MESSAGE.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
    return Error(context + ": error " + hex);
  }
  return WindowsError(context, code);
}

// What a failed certificate check found, from WINHTTP_CALLBACK_STATUS_SECURE_FAILURE's flags.
std::string CertificateProblems(DWORD flags) {
  std::string text;
  auto add = [&](DWORD flag, const char* what) {
    if ((flags & flag) == 0) return;
    text += text.empty() ? " (" : ", ";
    text += what;
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate not issued by a trusted authority");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate for another host name");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not for server use");
  add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "secure channel error");
  if (!text.empty()) text += ")";
  return text;
}

// "240 s" or "1500 ms", for the time limit's error text.
std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Milliseconds for one wait until `deadline`; long waits go in pieces below INFINITE.
DWORD WaitMilliseconds(Clock::time_point deadline) {
  return static_cast<DWORD>(MillisecondsUntil(deadline, INFINITE - 1));
}

DWORD ClampToDword(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<long long>(limit.count(), 1, INT_MAX));
}

// What the caller's thread and WinHTTP's status callback share for one request. The callback
// holds a reference from the moment the request handle carries it as its context until
// WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, the last notification of a handle; so an operation
// that completes after its caller gave up still finds this alive. The caller starts one
// operation at a time and waits for `done` before it looks at the outcome.
struct Operation {
  Operation() : done(CreateEventW(nullptr, /*bManualReset=*/FALSE, FALSE, nullptr)) {}

  WinHandle done;
  std::mutex mutex;
  DWORD error = ERROR_SUCCESS;  // of the last completed operation
  DWORD bytes = 0;              // available, or read, by the last completed operation
  DWORD certificate_flags = 0;  // from a failed certificate check
  // Owned here, not by the caller: see kReadBufferBytes. Made or grown only while no
  // operation is under way.
  std::unique_ptr<std::byte[]> buffer;
  DWORD buffer_size = 0;

  void Complete(DWORD completed_error, DWORD completed_bytes) {
    {
      std::lock_guard lock(mutex);
      error = completed_error;
      bytes = completed_bytes;
    }
    SetEvent(done.get());
  }
};
using OperationRef = std::shared_ptr<Operation>;

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  // Session and connect handles carry no context.
  if (context == 0) return;
  auto* reference = reinterpret_cast<OperationRef*>(context);
  Operation& operation = **reference;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      operation.Complete(ERROR_SUCCESS, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      operation.Complete(ERROR_SUCCESS, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      operation.Complete(ERROR_SUCCESS, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      DWORD error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      operation.Complete(error != ERROR_SUCCESS ? error : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && length >= sizeof(DWORD)) {
        std::lock_guard lock(operation.mutex);
        operation.certificate_flags |= *static_cast<DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete reference;
      break;
    default:
      break;
  }
}

struct ParsedUrl {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query, as sent in the request line
};

Result<ParsedUrl> ParseUrl(const std::string& url, const std::string& context) {
  std::optional<std::wstring> wide = WideFromUtf8(url);
  if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) {
    return Fail(context + ": malformed URL");
  }
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) {
    return Fail(HttpError(context + ": malformed URL", GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return Fail(context + ": not an https URL");
  if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0) {
    return Fail(context + ": malformed URL: no host");
  }
  ParsedUrl parsed;
  parsed.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  parsed.port = parts.nPort;
  if (parts.lpszUrlPath != nullptr) parsed.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) {
    parsed.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  }
  if (parsed.object.empty()) parsed.object = L"/";
  return parsed;
}

// "Name: value\r\n" lines for WinHttpSendRequest. A name or value that would break the header
// block (line breaks, a colon or space in the name) fails the request.
Result<std::wstring> HeaderBlock(const HttpHeaders& headers, const std::string& context) {
  std::wstring block;
  for (const auto& [name, value] : headers) {
    std::optional<std::wstring> line = WideFromUtf8(name + ": " + value);
    if (!ValidRequestHeader(name, value) || !line) {
      return Fail(context + ": invalid request header \"" + name + "\"");
    }
    block += *line;
    block += L"\r\n";
  }
  return block;
}

std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// TCP_INFO_v0 as the system fills it. mstcpip.h declares it only for builds that target Windows
// 10 version 1703 and later; this build also runs on older systems, where the query fails.
struct ConnectionStats {
  int State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};
constexpr DWORD kConnectionStatsOption = 141;  // WINHTTP_OPTION_CONNECTION_STATS_V0

// The pace of a client's downloads: WinHTTP keeps its socket to itself, so the window is kept
// by pacing the reads (PacedReads), from the round trips that Windows reports of the connection
// (WINHTTP_OPTION_CONNECTION_STATS_V0, Windows 10 version 1903 and later). Where the system
// reports none, reads are not paced. One per client, as its connection outlives requests.
struct ReadPacing {
  QueueDelayWindow window;
  PacedReads reads;
  std::chrono::microseconds round_trip{0};  // the latest the system reported
  bool unavailable = false;
};

class WinHttpClient;

// One request, from the moment it is sent until the response is destroyed. Every WinHTTP call
// on the request handle is made on the caller's thread; the signal's callback only sets an
// event. So the handle is closed by this thread only, exactly once, and never used after.
class Request {
 public:
  Request(Signal& signal, std::string context, Clock::time_point deadline,
          std::chrono::milliseconds limit, ReadPacing* pacing)
      : signal_(signal),
        context_(std::move(context)),
        deadline_(deadline),
        limit_(limit),
        pacing_(pacing),
        cancelled_(CreateEventW(nullptr, /*bManualReset=*/TRUE, FALSE, nullptr)) {}

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  ~Request() {
    // Unsubscribe first: after this no callback touches `cancelled_`.
    wake_ = Signal::Subscription();
    handle_.Close();
  }

  Status Send(HINTERNET connect, const std::wstring& object, const HttpHeaders& headers) {
    if (!cancelled_.valid() || !operation_->done.valid()) {
      return Fail(LastWindowsError(context_ + ": event"));
    }
    Result<std::wstring> header_block = HeaderBlock(headers, context_);
    if (!header_block) return Fail(header_block.error());

    handle_ = InternetHandle(WinHttpOpenRequest(connect, L"GET", object.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                WINHTTP_FLAG_SECURE));
    if (!handle_) return Fail(HttpError(context_, GetLastError()));
    // From here on WinHTTP holds a reference to the operation, which it gives back with the
    // handle's last notification.
    auto* reference = new OperationRef(operation_);
    DWORD_PTR context_value = reinterpret_cast<DWORD_PTR>(reference);
    if (!WinHttpSetOption(handle_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context_value,
                          sizeof(context_value))) {
      DWORD error = GetLastError();
      delete reference;
      handle_.Close();
      return Fail(HttpError(context_, error));
    }
    // Redirects come back as responses; no cookie is stored or sent. No decompression option is
    // ever set, so bodies arrive as the server sent them.
    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(handle_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                          sizeof(disabled))) {
      return Fail(HttpError(context_, GetLastError()));
    }

    wake_ = signal_.OnCancel([event = cancelled_.get()] { SetEvent(event); });

    if (Status started = Start([&] {
          return WinHttpSendRequest(
              handle_.get(),
              header_block->empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block->c_str(),
              static_cast<DWORD>(header_block->size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
              context_value);
        });
        !started) {
      return started;
    }
    if (Status started = Start([&] { return WinHttpReceiveResponse(handle_.get(), nullptr); });
        !started) {
      return started;
    }

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(handle_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Abort(HttpError(context_, GetLastError()));
    }
    status_ = static_cast<int>(status);
    // A body that ends before its Content-Length is a broken transfer, whatever WinHTTP makes
    // of the closed connection. (No body follows a 1xx, 204 or 304.)
    if (status_ >= 200 && status_ != 204 && status_ != 304) {
      if (std::optional<std::string> length = Header("Content-Length")) {
        std::int64_t value = -1;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (error == std::errc() && end == length->data() + length->size() && value >= 0) {
          expected_length_ = value;
        }
      }
    }
    return {};
  }

  int status() const { return status_; }

  std::optional<std::string> Header(std::string_view name) const {
    if (!handle_) return std::nullopt;
    std::optional<std::wstring> wide_name = WideFromUtf8(name);
    if (!wide_name || wide_name->empty() || wide_name->find(L'\0') != std::wstring::npos) {
      return std::nullopt;
    }
    std::wstring value(256, L'\0');
    while (true) {
      DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
      DWORD index = 0;  // the first of several headers of this name
      if (WinHttpQueryHeaders(handle_.get(), WINHTTP_QUERY_CUSTOM, wide_name->c_str(), value.data(),
                              &size, &index)) {
        value.resize(size / sizeof(wchar_t));
        return std::string(TrimSpace(Utf8FromWide(value)));
      }
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
      value.resize(size / sizeof(wchar_t) + 1);
    }
  }

  Result<std::size_t> Read(std::span<std::byte> buffer) {
    if (failed_) return Fail(*failed_);
    if (buffer.empty()) return 0;
    if (signal_.Fired()) return Abort(signal_.Reason());
    if (finished_) return 0;
    // Ask how much has arrived, then read no more than that: a read for more than has arrived
    // waits on some systems (Wine) until it is filled, which holds back a slow body's bytes.
    if (available_ == 0) {
      if (Status queried = Start([&] { return WinHttpQueryDataAvailable(handle_.get(), nullptr); });
          !queried) {
        return Fail(queried.error());
      }
      available_ = Completed();
      if (available_ == 0) return End();
    }
    DWORD want = static_cast<DWORD>(
        std::min<std::size_t>({buffer.size(), kReadBufferBytes, std::size_t{available_}}));
    Result<DWORD> paced = Pace(want);
    if (!paced) return Fail(paced.error());
    want = *paced;
    if (operation_->buffer_size < want) {
      operation_->buffer = std::make_unique_for_overwrite<std::byte[]>(want);
      operation_->buffer_size = want;
    }
    std::byte* target = operation_->buffer.get();
    if (Status read = Start([&] { return WinHttpReadData(handle_.get(), target, want, nullptr); });
        !read) {
      return Fail(read.error());
    }
    DWORD count = std::min(Completed(), want);
    if (count == 0) return End();
    available_ -= count;
    std::memcpy(buffer.data(), target, count);
    received_ += count;
    return count;
  }

 private:
  // Starts one asynchronous WinHTTP operation and waits for its completion, the signal or the
  // time limit, whichever comes first. On anything but a completion without error the request
  // is closed and the error kept for every later call.
  template <typename Call>
  Status Start(Call call) {
    if (failed_) return Fail(*failed_);
    if (signal_.Fired()) return Abort(signal_.Reason());
    if (Clock::now() >= deadline_) return Abort(TimedOut());
    ResetEvent(operation_->done.get());
    if (!call()) return Abort(HttpError(context_, GetLastError()));
    HANDLE events[] = {operation_->done.get(), cancelled_.get()};
    while (true) {
      Clock::time_point until = std::min(deadline_, signal_.deadline());
      DWORD waited = WaitForMultipleObjects(2, events, FALSE, WaitMilliseconds(until));
      if (waited == WAIT_OBJECT_0) break;
      if (waited == WAIT_OBJECT_0 + 1 || signal_.Fired()) return Abort(signal_.Reason());
      if (waited == WAIT_FAILED) return Abort(LastWindowsError(context_ + ": wait"));
      if (Clock::now() >= deadline_) return Abort(TimedOut());
    }
    DWORD error = ERROR_SUCCESS;
    DWORD certificate_flags = 0;
    {
      std::lock_guard lock(operation_->mutex);
      error = operation_->error;
      certificate_flags = operation_->certificate_flags;
    }
    if (error == ERROR_SUCCESS) return {};
    Error failure = HttpError(context_, error);
    if (certificate_flags != 0) {
      failure = Error(failure.message() + CertificateProblems(certificate_flags));
    }
    return Abort(std::move(failure));
  }

  // How much of `want` to read now, after waiting (as the request's other waits do) until the
  // pace of the connection's window allows it.
  Result<DWORD> Pace(DWORD want) {
    if (pacing_ == nullptr || pacing_->unavailable) return want;
    const Clock::time_point now = Clock::now();
    ConnectionStats info{};
    if (pacing_->window.Due(now)) {
      DWORD size = sizeof info;
      if (!WinHttpQueryOption(handle_.get(), kConnectionStatsOption, &info, &size)) {
        pacing_->unavailable = true;
        return want;
      }
      pacing_->window.Update(now, {std::chrono::microseconds(info.RttUs),
                                   std::chrono::microseconds(info.MinRttUs), info.Mss});
      pacing_->round_trip = std::chrono::microseconds(info.RttUs);
    }
    std::optional<std::int64_t> window = pacing_->window.bytes();
    if (!window) return want;
    while (true) {
      PacedReads::Next next = pacing_->reads.Take(Clock::now(), *window, pacing_->round_trip, want);
      if (next.bytes > 0) return static_cast<DWORD>(next.bytes);
      const Clock::time_point until =
          std::min({Clock::now() + next.wait, deadline_, signal_.deadline()});
      DWORD waited = WaitForSingleObject(cancelled_.get(), WaitMilliseconds(until));
      if (waited == WAIT_OBJECT_0 || signal_.Fired()) return Abort(signal_.Reason());
      if (waited == WAIT_FAILED) return Abort(LastWindowsError(context_ + ": wait"));
      if (Clock::now() >= deadline_) return Abort(TimedOut());
    }
  }

  // The count of the last completed operation.
  DWORD Completed() {
    std::lock_guard lock(operation_->mutex);
    return operation_->bytes;
  }

  // The body's end as WinHTTP reports it; short of its Content-Length, a broken transfer.
  Result<std::size_t> End() {
    if (expected_length_ && received_ < *expected_length_) {
      return Abort(Error(context_ + ": the connection closed after " + std::to_string(received_) +
                         " of " + std::to_string(*expected_length_) + " body bytes"));
    }
    finished_ = true;
    return 0;
  }

  Error TimedOut() const { return Error(context_ + ": timed out after " + LimitText(limit_)); }

  // Closes the request, which also ends an operation still under way in WinHTTP, and keeps
  // `error` for every later call.
  std::unexpected<Error> Abort(Error error) {
    handle_.Close();
    failed_ = error;
    return std::unexpected(std::move(error));
  }

  Signal& signal_;
  std::string context_;  // "GET <url>", the start of every error text
  Clock::time_point deadline_;
  std::chrono::milliseconds limit_;
  ReadPacing* pacing_;  // none when the client does not yield
  WinHandle cancelled_;
  OperationRef operation_ = std::make_shared<Operation>();
  InternetHandle handle_;
  Signal::Subscription wake_;
  int status_ = 0;
  std::optional<std::int64_t> expected_length_;
  std::int64_t received_ = 0;
  DWORD available_ = 0;  // arrived and not read yet, as WinHTTP last reported
  bool finished_ = false;
  std::optional<Error> failed_;
};

class WinHttpResponse final : public HttpResponse {
 public:
  WinHttpResponse(std::shared_ptr<WinHttpClient> client, std::unique_ptr<Request> request)
      : client_(std::move(client)), request_(std::move(request)) {}
  ~WinHttpResponse() override;

  int status() const override { return request_->status(); }
  std::optional<std::string> Header(std::string_view name) const override {
    return request_->Header(name);
  }
  Result<std::size_t> Read(std::span<std::byte> buffer) override { return request_->Read(buffer); }

 private:
  std::shared_ptr<WinHttpClient> client_;
  std::unique_ptr<Request> request_;
};

class WinHttpClient final : public HttpClient, public std::enable_shared_from_this<WinHttpClient> {
 public:
  WinHttpClient(InternetHandle session, std::chrono::milliseconds limit, bool yield)
      : session_(std::move(session)),
        limit_(limit),
        pacing_(yield ? std::make_unique<ReadPacing>() : nullptr) {}

  ~WinHttpClient() override {
    // Connections before the session that made them.
    connects_.clear();
    session_.Close();
  }

  Result<std::unique_ptr<HttpResponse>> Get(Signal& signal, const std::string& url,
                                            const HttpHeaders& headers) override {
    const std::string context = "GET " + url;
    const Clock::time_point deadline = Clock::now() + limit_;
    if (auto going = Signal::Going(&signal); !going) return Fail(going.error());
    if (busy_) return Fail(context + ": the previous response of this client is still open");
    Result<ParsedUrl> parsed = ParseUrl(url, context);
    if (!parsed) return Fail(parsed.error());
    Result<HINTERNET> connect = Connect(parsed->host, parsed->port, context);
    if (!connect) return Fail(connect.error());

    auto request = std::make_unique<Request>(signal, context, deadline, limit_, pacing_.get());
    if (Status sent = request->Send(*connect, parsed->object, headers); !sent) {
      return Fail(sent.error());
    }
    busy_ = true;
    return std::make_unique<WinHttpResponse>(shared_from_this(), std::move(request));
  }

  void Release() { busy_ = false; }

 private:
  // One connect handle per host and port, kept for the client's life. It holds no connection
  // itself; the session keeps the open connections and hands a request an idle one to the
  // same server, which is what makes a run of requests share one TLS connection.
  Result<HINTERNET> Connect(const std::wstring& host, INTERNET_PORT port,
                            const std::string& context) {
    auto key = std::make_pair(host, port);
    if (auto found = connects_.find(key); found != connects_.end()) return found->second.get();
    InternetHandle connect(WinHttpConnect(session_.get(), host.c_str(), port, 0));
    if (!connect) return Fail(HttpError(context, GetLastError()));
    HINTERNET handle = connect.get();
    connects_.emplace(std::move(key), std::move(connect));
    return handle;
  }

  InternetHandle session_;
  std::chrono::milliseconds limit_;
  std::map<std::pair<std::wstring, INTERNET_PORT>, InternetHandle> connects_;
  std::unique_ptr<ReadPacing> pacing_;
  bool busy_ = false;
};

WinHttpResponse::~WinHttpResponse() {
  request_.reset();
  client_->Release();
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::Create(const HttpSettings& settings) {
  // HttpSettings::ca_file is not used here: the system's trusted roots decide, and tests add
  // their CA to the user's Root store instead. The proxy is the one the user's system settings
  // name (none under Wine).
  InternetHandle session(WinHttpOpen(L"Quorvane-Launcher/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                     WINHTTP_FLAG_ASYNC));
  if (!session) return Fail(HttpError("WinHTTP session", GetLastError()));
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never))) {
    return Fail(HttpError("WinHTTP session", GetLastError()));
  }
  // WinHTTP's own limits (30 seconds of silence by default) must not end a request before the
  // request's limit does; each of them is at most that limit, which the waits enforce.
  int limit = static_cast<int>(ClampToDword(settings.request_timeout));
  if (!WinHttpSetTimeouts(session.get(), limit, limit, limit, limit)) {
    return Fail(HttpError("WinHTTP session", GetLastError()));
  }
  DWORD response_limit = ClampToDword(settings.request_timeout);
  WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit,
                   sizeof(response_limit));
  if (WinHttpSetStatusCallback(session.get(), &OnStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return Fail(HttpError("WinHTTP session", GetLastError()));
  }
  return std::make_shared<WinHttpClient>(std::move(session), settings.request_timeout,
                                         settings.yield_to_other_traffic);
}

}  // namespace qvn
