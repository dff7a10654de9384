#include "tests/support/external_servers.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/path_text.h"
#include "platform/self.h"

namespace qvn::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadText(const fs::path& path, std::uintmax_t offset = 0) {
  std::ifstream in(path, std::ios::binary);
  if (offset > 0) in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> Variable(std::string_view name) {
  for (const std::string& entry : Environment()) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The port of "https://host:port".
int PortOf(std::string_view url) {
  int port = 0;
  if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
    std::from_chars(url.data() + colon + 1, url.data() + url.size(), port);
  }
  return port;
}

}  // namespace

TestServer::TestServer(std::string base_url, fs::path root, fs::path log_file)
    : base_url_(std::move(base_url)),
      root_(std::move(root)),
      log_file_(std::move(log_file)),
      port_(PortOf(base_url_)) {
  std::error_code ignored;
  log_start_ = fs::file_size(log_file_, ignored);
  if (ignored) log_start_ = 0;
}

std::vector<RecordedRequest> TestServer::Requests(std::size_t at_least) const {
  return WaitForRequests([&] { return ReadText(log_file_, log_start_); }, at_least);
}

Result<std::unique_ptr<ExternalServers>> ExternalServers::FromEnvironment() {
  std::optional<std::string> description = Variable(kTestServersVariable);
  if (!description || description->empty()) {
    return Fail(
        std::string(kTestServersVariable) +
        " is not set: start the servers with tests/servers/start-test-servers (scripts/test "
        "windows does) and name their description file in it");
  }
  std::map<std::string, std::string> values;
  std::istringstream lines(ReadText(PathFromUtf8(*description)));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto equals = line.find('='); equals != std::string::npos) {
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  for (const char* key : {"nginx_url", "fault_url", "other_host_url", "untrusted_url", "root",
                          "nginx_log", "fault_log", "other_host_log", "untrusted_log", "ca_file"}) {
    if (values[key].empty()) return Fail(*description + ": no " + key);
  }
  std::unique_ptr<ExternalServers> servers(new ExternalServers());
  servers->root_ = PathFromUtf8(values["root"]);
  servers->pki_ = std::make_unique<TestPki>(PathFromUtf8(values["ca_file"]));
  auto make = [&]<typename Server>(std::unique_ptr<Server>& server, const std::string& name) {
    server = std::make_unique<Server>(values[name + "_url"], servers->root_,
                                      PathFromUtf8(values[name + "_log"]));
  };
  make(servers->nginx_, "nginx");
  make(servers->fault_, "fault");
  make(servers->other_host_, "other_host");
  make(servers->untrusted_, "untrusted");
  if (!values["launcher_url"].empty()) {
    for (const char* key : {"launcher_root", "launcher_log", "launcher_slow_file"}) {
      if (values[key].empty()) return Fail(*description + ": no " + key);
    }
    servers->launcher_ =
        std::make_unique<NginxServer>(values["launcher_url"], PathFromUtf8(values["launcher_root"]),
                                      PathFromUtf8(values["launcher_log"]));
    servers->launcher_slow_file_ = PathFromUtf8(values["launcher_slow_file"]);
  }
  return servers;
}

}  // namespace qvn::testing
