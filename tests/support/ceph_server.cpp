#include "tests/support/ceph_server.h"

#include <fstream>
#include <sstream>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/self.h"

namespace qvn::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<std::uint32_t> Run(std::vector<std::string> arguments, const fs::path& error_log,
                          std::vector<std::string> environment = qvn::Environment()) {
  ProcessOptions options;
  options.executable = PathFromUtf8(arguments.front());
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.standard_error_file = error_log;
  auto process = Process::Start(options, nullptr);
  if (!process) return Fail(process.error());
  return process->Wait(nullptr);
}

}  // namespace

Result<std::unique_ptr<CephServer>> CephServer::Start() {
  std::unique_ptr<CephServer> server(new CephServer());
  server->dir_ = server->parent_ / "ceph";
  const fs::path log = server->parent_ / "start.log";
  auto code = Run({QVN_CEPH_START_SCRIPT, PathToUtf8(server->dir_)}, log);
  if (!code) return Fail(code.error());
  if (*code != 0) {
    return Fail("tests/servers/start-ceph exited with " + std::to_string(*code) + ": " +
                ReadText(log));
  }
  std::istringstream description(ReadText(server->dir_ / "s3.txt"));
  for (std::string line; std::getline(description, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "s3_url") server->url_ = value;
    if (key == "region") server->region_ = value;
    if (key == "access_key") server->access_key_ = value;
    if (key == "secret_key") server->secret_key_ = value;
  }
  if (server->url_.empty() || server->access_key_.empty()) {
    return Fail("start-ceph wrote no usable s3.txt");
  }
  return server;
}

CephServer::~CephServer() {
  if (!dir_.empty()) {
    static_cast<void>(Run({QVN_CEPH_STOP_SCRIPT, PathToUtf8(dir_)}, parent_ / "stop.log"));
  }
}

int CephServer::port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

std::vector<std::string> CephServer::Environment() const {
  std::vector<std::string> environment = qvn::Environment();
  environment.push_back("AWS_ACCESS_KEY_ID=" + access_key_);
  environment.push_back("AWS_SECRET_ACCESS_KEY=" + secret_key_);
  environment.push_back("AWS_REGION=" + region_);
  return environment;
}

Result<S3Answer> CephServer::Request(const std::string& method, const std::string& path,
                                     const std::vector<std::string>& headers,
                                     const std::optional<std::string>& body, bool sign) const {
  const std::string stem = "request-" + std::to_string(requests_++);
  const fs::path header_file = parent_ / (stem + ".headers");
  const fs::path body_file = parent_ / (stem + ".body");
  const fs::path config_file = parent_ / (stem + ".config");
  std::vector<std::string> arguments = {
      "/usr/bin/curl",      "-sS", "-X", method, "-D", PathToUtf8(header_file), "-o",
      PathToUtf8(body_file)};
  if (method == "HEAD") arguments.push_back("-I");
  if (sign) {
    // The secret goes in a config file (mode 0600 by the folder), never on a command line.
    std::ofstream config(config_file, std::ios::binary);
    config << "user = \"" << access_key_ << ":" << secret_key_ << "\"\n";
    config.close();
    arguments.insert(arguments.end(),
                     {"-K", PathToUtf8(config_file), "--aws-sigv4", "aws:amz:" + region_ + ":s3",
                      "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"});
  }
  for (const std::string& header : headers) arguments.insert(arguments.end(), {"-H", header});
  if (body) {
    const fs::path upload = parent_ / (stem + ".upload");
    std::ofstream(upload, std::ios::binary) << *body;
    arguments.insert(arguments.end(), {"--data-binary", "@" + PathToUtf8(upload)});
  }
  arguments.push_back(url_ + path);
  auto code = Run(arguments, parent_ / (stem + ".log"));
  fs::remove(config_file);
  if (!code) return Fail(code.error());
  if (*code != 0) {
    return Fail("curl " + method + " " + path + " exited with " + std::to_string(*code) + ": " +
                ReadText(parent_ / (stem + ".log")));
  }
  S3Answer answer;
  std::istringstream lines(ReadText(header_file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      answer.headers.clear();
      answer.status = std::stoi(line.substr(line.find(' ') + 1));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  answer.body = ReadText(body_file);
  return answer;
}

Status CephServer::CreateBucket(const std::string& bucket, bool public_read) const {
  auto made = Request("PUT", "/" + bucket);
  if (!made) return Fail(made.error());
  if (made->status != 200) {
    return Fail("create bucket " + bucket + ": HTTP " + std::to_string(made->status) + " " +
                made->body);
  }
  if (!public_read) return {};
  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":"*",)"
      R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::)" +
      bucket + R"(/*"]}]})";
  auto set = Request("PUT", "/" + bucket + "?policy=", {"Content-Type: application/json"}, policy);
  if (!set) return Fail(set.error());
  if (set->status != 200 && set->status != 204) {
    return Fail("set the policy of " + bucket + ": HTTP " + std::to_string(set->status) + " " +
                set->body);
  }
  return {};
}

}  // namespace qvn::testing
