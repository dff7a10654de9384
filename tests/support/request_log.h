// The request log that the tests' servers write (nginx through its log format, the fault server
// itself): one JSON object a line, read back as the requests a client really sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvn::testing {

// One request as a server recorded it.
struct RecordedRequest {
  std::int64_t connection = 0;  // the server's number of the connection that carried it
  std::string method;
  std::string path;  // as sent, scenario prefix included
  // Headers as sent; nullopt when absent (nginx cannot tell an empty header from none).
  std::optional<std::string> range;            // "Range"
  std::optional<std::string> accept_encoding;  // "Accept-Encoding"
  int status = 0;                              // 0 for a request never answered (stall-headers)
  std::int64_t sent = 0;                       // body bytes sent (nginx's logs only)
};

// The requests in a log's text. A line still being written is passed over.
std::vector<RecordedRequest> ParseRequestLog(const std::string& text);

// Reads the log with `read_log` until it holds at least `at_least` requests or 10 seconds have
// passed (nginx writes a request's line after its answer), and returns what it holds then.
std::vector<RecordedRequest> WaitForRequests(const std::function<std::string()>& read_log,
                                             std::size_t at_least);

}  // namespace qvn::testing
