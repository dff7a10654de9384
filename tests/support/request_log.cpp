/*
 * Turns a server's log text into requests and polls a log that is still growing. WaitForRequests
 * parses the whole text afresh on every pass, so a line found half written in one pass is picked
 * up complete in a later one.
 */
#include "tests/support/request_log.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace qvn::testing {

std::vector<RecordedRequest> ParseRequestLog(const std::string& text) {
  std::vector<RecordedRequest> requests;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) continue;  // a line being written at this moment
    // Absent headers: null from the fault server, an empty string from nginx.
    auto header = [&](const char* key) -> std::optional<std::string> {
      if (!json.contains(key) || !json[key].is_string()) return std::nullopt;
      std::string value = json[key].get<std::string>();
      if (value.empty()) return std::nullopt;
      return value;
    };
    RecordedRequest request;
    // A missing number becomes 0 and a missing method or path an empty string, so only the two
    // optional headers can tell absence apart.
    request.connection = json.value("connection", std::int64_t{0});
    request.method = header("method").value_or("");
    request.path = header("path").value_or("");
    request.range = header("range");
    request.accept_encoding = header("accept_encoding");
    request.status = json.value("status", 0);
    request.sent = json.value("sent", std::int64_t{0});
    requests.push_back(std::move(request));
  }
  return requests;
}

std::vector<RecordedRequest> WaitForRequests(const std::function<std::string()>& read_log,
                                             std::size_t at_least) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    std::vector<RecordedRequest> requests = ParseRequestLog(read_log());
    // On timeout the short list is returned without an error, so callers have to check its size.
    // With `at_least` 0 the first read is returned at once.
    if (requests.size() >= at_least || std::chrono::steady_clock::now() > deadline) {
      return requests;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace qvn::testing
